#include "web/local_api.h"

#include <stdexcept>

#include "accounts/auth_service.h"
#include "ai/ai_service.h"
#include "memory/memory_log.h"
#include "memory/memory_service.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "settings/recording_control.h"
#include "storage/item_repository.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "web/local_api_readers.h"
#include "web/request_gate.h"
#include "web/request_parser.h"

namespace engram {
namespace {

// The port of "scheme://host:port/...".
std::optional<int> PortOfOrigin(std::string_view origin) {
  std::size_t scheme = origin.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t end = origin.find('/', start);
  std::string_view authority = origin.substr(start, end == std::string_view::npos ? origin.npos : end - start);
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.substr(colon).find(']') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view digits = authority.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto port = ParseInt32(digits);
  if (!port || *port <= 0 || *port > 65535) return std::nullopt;
  return port;
}

// The account routes work before anybody is signed in; "/api/auth" itself is one of them
// (it answers 404 like any unknown account route).
bool IsAccountRoute(std::string_view path) {
  return path.starts_with(LocalApi::kAccountPrefix) ||
         path == LocalApi::kAccountPrefix.substr(0, LocalApi::kAccountPrefix.size() - 1);
}

void LogRouteFailure(const HttpRequest& request, const std::string& type, const std::string& message) {
  // The path only: the query may carry the local token.
  LogInfo("API request failed: " + request.Method + " " + request.Path + ": " + type + " " + message);
}

}  // namespace

LocalApi::LocalApi(std::shared_ptr<MemoryService> memory, std::shared_ptr<SearchService> search,
                   std::shared_ptr<ItemRepository> repo, Options options)
    : memory_(std::move(memory)),
      search_(std::move(search)),
      repo_(std::move(repo)),
      config_(std::move(options.config)),
      static_files_(options.static_files ? std::move(*options.static_files) : StaticFiles::FromPageAssets()),
      opener_(std::move(options.opener)),
      account_server_timeout_(options.account_server_timeout),
      local_token_(RandomHex(32)),
      origin_(kDefaultOrigin),
      port_(*PortOfOrigin(kDefaultOrigin)) {
  if (!memory_ || !search_ || !repo_) throw std::invalid_argument("LocalApi needs the memory and search services");
  InitKadrix(options);
  InitReview(options);
}

LocalApi::~LocalApi() { StopHousekeeping(); }

std::string LocalApi::Origin() const {
  std::lock_guard lock(origin_mutex_);
  return origin_;
}

void LocalApi::SetOrigin(const std::string& origin) {
  auto port = PortOfOrigin(origin);
  if (!port) throw std::invalid_argument("origin without a port: " + origin);
  std::lock_guard lock(origin_mutex_);
  origin_ = origin;
  port_.store(*port);
}

RelationRepository LocalApi::Relations() const {
  RelationRepository relations;
  relations.SetScopeUserId(repo_->ScopeUserId());
  return relations;
}

HttpResponse LocalApi::HandleAsync(const HttpRequest& request) const {
  try {
    // The sidecar's relay makes its own checks: it takes the relay token, never the local one.
    if (request.Path.starts_with(kKadrixAiRelayPrefix)) return KadrixAiRelayAsync(request);
    if (!request.Path.starts_with(kApiPrefix)) return static_files_.Serve(request);
    return RouteApiAsync(request);
  } catch (const std::exception& e) {
    LogRouteFailure(request, ErrorTypeName(e), e.what());
  } catch (...) {
    LogRouteFailure(request, "unknown", "no message");
  }
  return HttpResponse::Error(500, kServerFailureMessage);
}

std::optional<HttpResponse> LocalApi::CheckHead(const HttpRequest& head) const {
  try {
    if (head.Path.starts_with(kKadrixAiRelayPrefix)) return RelayGate(head);
    if (!head.Path.starts_with(kApiPrefix)) return StaticFiles::CheckMethod(head);
    return ApiGate(head, RoutingPath(head.Path));
  } catch (const std::exception& e) {
    LogRouteFailure(head, ErrorTypeName(e), e.what());
  } catch (...) {
    LogRouteFailure(head, "unknown", "no message");
  }
  return HttpResponse::Error(500, kServerFailureMessage);
}

std::optional<HttpResponse> LocalApi::ApiGate(const HttpRequest& request, const std::string& path) const {
  const std::string origin = Origin();
  const GateExpectation expected{local_token_, origin, port_.load()};
  if (auto refused = CheckRequestGate(request, expected, path == kCapturePath)) return refused;
  if (path != kHealthPath && !IsAccountRoute(path) && !AuthService::IsAuthenticated()) {
    return HttpResponse::Error(401, kNotSignedInMessage);
  }
  return std::nullopt;
}

HttpResponse LocalApi::RouteApiAsync(const HttpRequest& request) const {
  const std::string path = RoutingPath(request.Path);
  const std::string& method = request.Method;
  if (auto refused = ApiGate(request, path)) return *refused;
  if (IsAccountRoute(path)) return AuthRouteAsync(request, path, method);
  if (path.starts_with(kMailPrefix)) return MailProxyAsync(request, path);

  // Rows are tried in order; a path whose method does not match falls through to 404.
  if (path == kHealthPath && method == "GET") return Health();
  if (path == kRecordListPath && method == "GET") return ListItems(request);
  if (path == kSearchPath && method == "POST") return SearchAsync(request);
  if (path == kTagsPath && method == "GET") return Tags();
  if (path == kCapturePath && method == "POST") return Ingest(request);
  if (path == kExportPath && method == "GET") return Export();
  if (path == kMergePath && method == "POST") return MergeAsync(request);
  if (path == kRelationsMetaPath && method == "GET") return RelationsMeta();
  if (path == kRemindersPath && method == "GET") return Reminders();
  if (path == kReminderDonePath && method == "POST") return ReminderDone(request);
  if (path == kReminderSnoozePath && method == "POST") return ReminderSnooze(request);
  if (path == kMeetingStatePath && method == "GET") return MeetingState();
  if (path == kMeetingStartPath && method == "POST") return MeetingCommand(RecordingControl::kStartCommand);
  if (path == kMeetingStopPath && method == "POST") return MeetingCommand(RecordingControl::kStopCommand);
  if (path == kChatPath && method == "POST") return ChatAsync(request);
  if (path == kChatHistoryPath && method == "GET") return ChatHistory();
  if (path == kChatClearPath && method == "POST") return ChatClear();
  if (path == kSearchFeedbackPath && method == "POST") return SearchFeedback(request);
  if (path == kSearchFeedbackSummaryPath && method == "GET") return SearchFeedbackSummary();
  if (path == kSettingsPath && method == "GET") return ReadSettings();
  if (path == kSettingsPath && method == "POST") return SaveSettings(request);
  if (path == kAiPingPath && method == "GET") return AiPingAsync();
  if (path == kSyncStatusPath && method == "GET") return SyncStatusRoute();
  if (path == kSyncNowPath && method == "POST") return SyncNowAsync();
  if (path == kDigestPath && method == "GET") return Digest();
  if (path == kReviewTodoPath && method == "POST") return ReviewTodo(request);
  if (path == kReviewReportPath && method == "POST") return ReviewReportAsync();
  if (path == kGreetingPath && method == "GET") return Greeting();
  if (path == kProactivePath && method == "GET") return ProactiveAsync();
  if (path == kKadrixHealthPath && method == "GET") return KadrixHealthAsync();
  if (path == kKadrixRunPath && method == "POST") return KadrixRunAsync(request);
  if (path == kKadrixActionPath && method == "POST") return KadrixActionAsync();
  if (path.starts_with(kKadrixStatusPrefix) && method == "GET") return KadrixStatusAsync(path);
  if (path.starts_with(kRelationPrefix)) return RelationRoute(request, path);
  if (path.starts_with(kRecordPrefix) || path.starts_with(kSecondRecordPrefix)) return ItemRouteAsync(request, path);
  return HttpResponse::Error(404, kNotFoundMessage);
}

std::string_view LocalApi::AiMode(const Settings* settings) const {
  // The AI client's own rule: proxy mode needs a session token to send (and a proxy that offers
  // AI), direct mode a key.
  if (!settings || !memory_->Ai().Enabled()) return kAiModeRules;
  return settings->AiUseProxy ? kAiModeProxy : kAiModeDirect;
}

std::optional<std::string_view> LocalApi::AiOffReason() const {
  switch (memory_->Ai().WhyOff()) {
    case AiService::Off::kNoKey:
      return kAiOffNoKey;
    case AiService::Off::kSignedOut:
      return kAiOffSignedOut;
    case AiService::Off::kServerWithoutAi:
      return kAiOffServerWithoutAi;
    default:
      return std::nullopt;
  }
}

HttpResponse LocalApi::Health() const {
  std::shared_ptr<AppConfig> config = config_ ? config_ : App::Config();
  Json reply = Json::object();
  reply["status"] = kHealthStatus;
  std::shared_ptr<const Settings> settings = config ? config->Snapshot() : nullptr;
  reply["ai_enabled"] = settings && settings->AiEnabled();
  reply["ai_mode"] = AiMode(settings.get());
  auto reason = AiOffReason();
  reply["ai_off_reason"] = reason ? Json(std::string(*reason)) : Json(nullptr);
  // Whether a recording can be transcribed, as far as the account server has said.
  reply["speech_to_text"] = memory_->Ai().SpeechToTextOffered();
  reply["app"] = kAppName;
  return HttpResponse::Json(reply);
}

}  // namespace engram
