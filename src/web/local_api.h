#pragma once
// The page's JSON API behind the loopback server. HandleAsync is the server's handler: paths
// outside the API prefix are the page's own files (no gate), the sidecar's AI relay makes its
// own checks, and every API path passes the gate (local token header, Host with our port,
// Origin exactly ours, then what the route table asks of the path: a JSON body for POST and
// PATCH, a signed-in user) before the table's first matching row answers it. The table
// (local_api_routes.cc) is the one list of routes; their handlers live in one class per area.
// A route that fails is logged (method, path, failure type and message) and answered 500;
// the server goes on.
//
// Start-up builds one LocalApi after the memory and search services, starts the WebServer
// with HandleAsync as its handler and CheckHead as its head check, and then calls
// SetOrigin(server.Origin()), which also fixes the origin and port that the gate demands.
// HandleAsync keeps no per-request state: it runs on every connection's pool task at once.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/housekeeping_loop.h"
#include "memory/public_item.h"
#include "util/instant.h"
#include "web/account_routes.h"
#include "web/api_context.h"
#include "web/api_router.h"
#include "web/capture_route.h"
#include "web/chat_routes.h"
#include "web/feedback_routes.h"
#include "web/greeting_routes.h"
#include "web/http_request.h"
#include "web/http_response.h"
#include "web/meeting_routes.h"
#include "web/record_routes.h"
#include "web/reminder_routes.h"
#include "web/review_routes.h"
#include "web/search_routes.h"
#include "web/settings_routes.h"
#include "web/sidecar_routes.h"
#include "web/static_files.h"

namespace engram {

class AppConfig;
class ExternalOpener;
struct Settings;
class ItemRepository;
class MemoryService;
class ReminderPort;
class SearchService;
class SyncPort;

class LocalApi {
 public:
  // The API's paths, which the route table (local_api_routes.cc) reads, and below them the
  // texts its routes answer with. Routing compares the request path without trailing
  // slashes, ordinally and with case.
  static constexpr std::string_view kApiPrefix = "/api/";
  static constexpr std::string_view kAccountPrefix = "/api/auth/";
  // Forwarded to the account server under the same path with the session token.
  static constexpr std::string_view kMailPrefix = "/api/mail/";
  static constexpr std::string_view kHealthPath = "/api/health";
  static constexpr std::string_view kCapturePath = "/api/capture";
  static constexpr std::string_view kRecordListPath = "/api/records";
  // The count of record writes that the page watches for changes made elsewhere.
  static constexpr std::string_view kChangesPath = "/api/changes";
  static constexpr std::string_view kSearchPath = "/api/search";
  static constexpr std::string_view kTagsPath = "/api/tags";
  static constexpr std::string_view kExportPath = "/api/export";
  static constexpr std::string_view kMergePath = "/api/merge";
  static constexpr std::string_view kRelationsMetaPath = "/api/relations/meta";
  static constexpr std::string_view kRelationPrefix = "/api/relations/";
  // A record's routes; the second prefix is another spelling of the first. kRecordPrefix +
  // id + kAttachmentSuffix is also every record's file address (PublicItem::FileUrl).
  static constexpr std::string_view kRecordPrefix = kRecordAddressPrefix;
  static constexpr std::string_view kSecondRecordPrefix = "/api/items/";
  static constexpr std::string_view kContextSuffix = "/context";
  static constexpr std::string_view kRelationsSuffix = "/relations";
  static constexpr std::string_view kAttachmentSuffix = kRecordFileSuffix;
  // Reminders of the signed-in user: the list, done and snooze.
  static constexpr std::string_view kRemindersPath = "/api/reminders";
  static constexpr std::string_view kReminderDonePath = "/api/reminders/done";
  static constexpr std::string_view kReminderSnoozePath = "/api/reminders/snooze";
  static constexpr std::string_view kReminderDuePath = "/api/reminders/due";
  // The list's "mode": who plans reminders now. The AI does while it is set up (its rules step
  // in for what it does not answer); without it, fixed rules do.
  static constexpr std::string_view kReminderModeAi = "ai";
  static constexpr std::string_view kReminderModeRules = "rules";
  static constexpr std::string_view kReminderMissingIdMessage = "Missing id.";
  static constexpr std::string_view kReminderMissingIdsMessage = "Missing ids.";
  static constexpr int kDefaultSnoozeMinutes = 30;
  // Meeting recording (App::Recording): the state the recording pushes, start and stop.
  static constexpr std::string_view kMeetingStatePath = "/api/meeting/state";
  static constexpr std::string_view kMeetingStartPath = "/api/meeting/start";
  static constexpr std::string_view kMeetingStopPath = "/api/meeting/stop";
  static constexpr std::string_view kMeetingUnavailableMessage =
      "Meeting recording is not available.";
  // Chat over the records and the signed-in user's chat history.
  static constexpr std::string_view kChatPath = "/api/chat";
  static constexpr std::string_view kChatHistoryPath = "/api/chat/history";
  static constexpr std::string_view kChatClearPath = "/api/chat/clear";
  // Verdicts on search results and their summary.
  static constexpr std::string_view kSearchFeedbackPath = "/api/search/feedback";
  static constexpr std::string_view kSearchFeedbackSummaryPath = "/api/search/feedback/summary";
  static constexpr std::string_view kFeedbackGood = "good";
  static constexpr std::string_view kFeedbackWrong = "wrong";
  // Settings, the AI connection test and sync.
  static constexpr std::string_view kSettingsPath = "/api/settings";
  static constexpr std::string_view kAiPingPath = "/api/ai/ping";
  static constexpr std::string_view kSyncStatusPath = "/api/sync/status";
  static constexpr std::string_view kSyncNowPath = "/api/sync/now";
  static constexpr int kMinSyncIntervalMinutes = 1;
  static constexpr int kMaxSyncIntervalMinutes = 1440;
  // A sync loop switched on from the settings runs its first round this much later, as at start-up.
  static constexpr int kSyncStartDelayMs = 2000;
  static constexpr std::string_view kSettingsSaveFailedPrefix = "The settings could not be saved: ";
  // The sync status's reason and sync now's 400 when start-up handed no sync service over.
  static constexpr std::string_view kNoSyncMessage = "Sync is not available.";
  static constexpr std::string_view kSyncNotPossibleMessage =
      "Sync needs an account on an account server: sign in to sync.";
  static constexpr std::string_view kSyncBusyMessage = "A sync is already running.";
  static constexpr std::string_view kSyncFailedMessage = "The sync did not finish.";

  // The computer-use sidecar: its health, a run, its one action, and its run status pages
  // (kKadrixStatusPrefix; the path after kKadrixRoutePrefix is what the sidecar serves).
  static constexpr std::string_view kKadrixHealthPath = "/api/kadrix/health";
  static constexpr std::string_view kKadrixRunPath = "/api/kadrix/run";
  static constexpr std::string_view kKadrixActionPath = "/api/kadrix/stop";
  static constexpr std::string_view kKadrixStatusPrefix = "/api/kadrix/runs/";
  static constexpr std::string_view kKadrixRoutePrefix = "/api/kadrix";
  // The sidecar's AI relay, outside the API and its gate: it takes only the relay token.
  static constexpr std::string_view kKadrixAiRelayPrefix = "/kadrix-ai/";
  static constexpr std::string_view kKadrixDisabledMessage =
      "The sidecar is turned off in the settings.";
  static constexpr std::string_view kKadrixEndpointMessage =
      "The sidecar endpoint must be http://127.0.0.1:PORT or http://localhost:PORT.";
  static constexpr std::string_view kKadrixUnreachablePrefix = "The sidecar could not be reached: ";
  static constexpr std::string_view kKadrixNotInstalledMessage =
      "No sidecar program is installed (Engram ships without one): set its interpreter and script "
      "in the settings.";
  static constexpr std::string_view kKadrixNotStartedMessage =
      "The sidecar was started but did not answer.";
  static constexpr std::string_view kKadrixPathMessage = "Invalid sidecar path.";
  static constexpr std::string_view kRelayUnavailableMessage =
      "The AI relay needs the AI proxy and a signed-in account.";
  static constexpr std::string_view kRelayMethodMessage = "Method not allowed.";
  static constexpr std::string_view kRelayFailedMessage = "The AI service could not be reached.";

  // Before start-up publishes the bound one.
  static constexpr std::string_view kDefaultOrigin = "http://127.0.0.1:5174/";

  // Messages shared by several routes.
  static constexpr std::string_view kNotFoundMessage = "Not found.";
  static constexpr std::string_view kNotSignedInMessage = "Not signed in.";
  static constexpr std::string_view kInvalidBodyMessage = "Invalid JSON body.";
  static constexpr std::string_view kRecordNotFoundMessage = "Record not found.";

  // health: {"status": kHealthStatus, "ai_enabled": ..., "ai_mode": ..., "ai_off_reason": ...,
  // "speech_to_text": ..., "app": kAppName}.
  static constexpr std::string_view kHealthStatus = "ok";
  // ai_mode: what processing will really use now. Direct: the AI service with the API key;
  // proxy: the account server's AI proxy with the signed-in session; rules: neither, so
  // records get rule-based titles and tags and are found by their text only.
  static constexpr std::string_view kAiModeDirect = "direct";
  static constexpr std::string_view kAiModeProxy = "proxy";
  static constexpr std::string_view kAiModeRules = "rules";
  // ai_off_reason, with rules only (null otherwise): no API key in direct mode, nobody signed in
  // for the proxy, or an account server whose proxy offers no AI.
  static constexpr std::string_view kAiOffNoKey = "no_key";
  static constexpr std::string_view kAiOffSignedOut = "signed_out";
  static constexpr std::string_view kAiOffServerWithoutAi = "server_without_ai";
  static constexpr std::string_view kAppName = "engram";

  // Review, written report, greeting, proactive message.
  static constexpr std::string_view kDigestPath = "/api/review/digest";
  static constexpr std::string_view kReviewTodoPath = "/api/review/todo";
  static constexpr std::string_view kReviewReportPath = "/api/review/report";
  static constexpr std::string_view kGreetingPath = "/api/greeting";
  static constexpr std::string_view kProactivePath = "/api/proactive";
  static constexpr const char* kReportOrigin = WeeklyReview::kReportOrigin;
  // The review to-do route's body keys and actions (done and snooze are the reminder texts).
  static constexpr std::string_view kReviewActionKey = "action";
  static constexpr std::string_view kReviewRatingKey = "rating";
  static constexpr std::string_view kUnknownActionMessage = "Unknown action: ";

  using HousekeepingScheduler = HousekeepingLoop::Scheduler;
  using KadrixTimes = engram::KadrixTimes;
  using ReminderSettingsFn = ApiContext::ReminderSettingsFn;

  struct Options {
    // "Now" of the review, the report, the proactive message and housekeeping; null: the
    // system clock.
    std::shared_ptr<Clock> clock;
    // Housekeeping: a first pass after the first delay, then one every period; null
    // scheduler: the shared timer service.
    std::chrono::milliseconds housekeeping_first_delay = std::chrono::minutes(3);
    std::chrono::milliseconds housekeeping_period = std::chrono::hours(6);
    HousekeepingScheduler housekeeping_scheduler;
    // Bounds of one AI call of a tidy pass and of a proactive message.
    std::chrono::milliseconds tidy_ai_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds proactive_ai_timeout = std::chrono::seconds(20);
    // Settings read by the routes; null: App::Config() at each call.
    std::shared_ptr<AppConfig> config;
    // The page's files; nothing: the page packed into the binary.
    std::optional<StaticFiles> static_files;
    // Opens the link of the account server's link route; null: ExternalOpener::Current().
    std::shared_ptr<ExternalOpener> opener;
    // Per request to the account server: the pass-through routes and the mail proxy.
    std::chrono::milliseconds account_server_timeout = std::chrono::seconds(60);
    KadrixTimes kadrix;
  };

  // repo is the memory service's item repository; the routes scope everything by it.
  LocalApi(std::shared_ptr<MemoryService> memory, std::shared_ptr<SearchService> search,
           std::shared_ptr<ItemRepository> repo, Options options);
  LocalApi(std::shared_ptr<MemoryService> memory, std::shared_ptr<SearchService> search,
           std::shared_ptr<ItemRepository> repo)
      : LocalApi(std::move(memory), std::move(search), std::move(repo), Options()) {}
  LocalApi(const LocalApi&) = delete;
  LocalApi& operator=(const LocalApi&) = delete;

  // The WebServer handler. Never throws.
  HttpResponse HandleAsync(const HttpRequest& request) const;
  // The WebServer head check: what HandleAsync would refuse from the request head alone (the
  // gate of an API path, the relay's checks, a static path's method), answered before any of
  // the body is read; nothing when the body may follow. HandleAsync runs the same checks again.
  std::optional<HttpResponse> CheckHead(const HttpRequest& head) const;

  // 64 lower-case hex characters from 32 random bytes, made once per object.
  const std::string& LocalToken() const { return local_token_; }
  // The origin the page is served from: kDefaultOrigin until start-up sets the server's.
  std::string Origin() const { return context_.Origin(); }
  // Sets the origin ("http://127.0.0.1:<port>/") and with it the one port a request's Host
  // may name. Throws std::invalid_argument when the text carries no port.
  void SetOrigin(const std::string& origin) { context_.SetOrigin(origin); }
  int Port() const { return context_.Port(); }

  // What start-up sets once the later services exist. Until then the reminder routes answer as
  // if reminders were off and the sync routes that sync is not available.
  void SetReminders(std::shared_ptr<ReminderPort> reminders) {
    context_.SetReminders(std::move(reminders));
  }
  // What a saved settings change does to the reminder service (its Configure).
  void SetReminderSettings(ReminderSettingsFn configure) {
    context_.SetReminderSettings(std::move(configure));
  }
  // Run after every saved settings change, which may change what the AI can do (asks the
  // account server what it offers). The saved change itself also tells the memory service
  // (MemoryService::AiAvailabilityChanged).
  void SetAiSettingsSaved(std::function<void()> saved) {
    context_.SetAiSettingsSaved(std::move(saved));
  }
  void SetSync(std::shared_ptr<SyncPort> sync) { context_.SetSync(std::move(sync)); }
  // Where the reminder runs leave the due reminders that no desktop notification showed.
  std::shared_ptr<DueNotices> DueReminderNotices() const { return context_.NoticesPtr(); }

  // Housekeeping (HousekeepingLoop): start-up starts it; stopping is idempotent and also done
  // by the destructor.
  void StartHousekeeping() { housekeeping_.Start(); }
  void StopHousekeeping() { housekeeping_.Stop(); }
  // Kills the sidecar this object started; called when the app stops.
  void StopKadrix() const { sidecar_.Stop(); }
  // A sidecar program shipped beside the executable, or nothing (Engram ships none).
  static std::optional<std::string> FindBundledKadrix() { return SidecarRoutes::FindBundled(); }

  // The areas whose work start-up, tests and benchmarks reach beside the routes.
  const ChatRoutes& Chat() const { return chat_; }
  const WeeklyReview& Review() const { return context_.Review(); }
  const HousekeepingLoop& Housekeeping() const { return housekeeping_; }
  const SidecarRoutes& Sidecar() const { return sidecar_; }

 private:
  // The route table, in the order the rows are tried.
  std::vector<ApiRoute> Routes() const;
  HttpResponse RouteApiAsync(const HttpRequest& request) const;
  // The gate of an API request with this routing path; nothing when it passes.
  std::optional<HttpResponse> ApiGate(const HttpRequest& request, std::string_view path) const;
  HttpResponse Health(const ApiCall& call) const;
  std::string_view AiMode(const Settings* settings) const;
  std::optional<std::string_view> AiOffReason() const;

  std::string local_token_;
  StaticFiles static_files_;
  ApiContext context_;
  AccountRoutes accounts_;
  CaptureRoute capture_;
  RecordRoutes records_;
  SearchRoutes search_;
  FeedbackRoutes feedback_;
  ChatRoutes chat_;
  ReminderRoutes reminders_;
  MeetingRoutes meeting_;
  SettingsRoutes settings_;
  ReviewRoutes review_;
  GreetingRoutes greeting_;
  SidecarRoutes sidecar_;
  HousekeepingLoop housekeeping_;
  ApiRouter router_;
};

}  // namespace engram
