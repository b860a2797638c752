/*
 * Takes each request to the relay, the static files or an API route, and turns an exception into a
 * logged 500 reply. CheckHead makes the matching checks on the request head alone, and HandleAsync
 * then serves the request. API requests pass ApiGate on both paths, so a handler is not reached
 * unchecked even if CheckHead was not called. The constructor builds the context that the route
 * objects share, and Health reports on the settings and the AI client.
 */
#include "web/local_api.h"

#include <stdexcept>

#include "accounts/auth_service.h"
#include "ai/ai_service.h"
#include "memory/memory_log.h"
#include "memory/memory_service.h"
#include "settings/app_config.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/log.h"
#include "web/request_gate.h"

namespace engram {
namespace {

void LogRouteFailure(const HttpRequest& request, const std::string& type,
                     const std::string& message) {
  // The path only: the query may carry the local token.
  LogInfo("API request failed: " + request.Method + " " + request.Path + ": " + type + " " +
          message);
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list, so
// context_ has to be declared ahead of the route objects that receive it. The local token is drawn
// anew for each LocalApi, so one from an earlier run does not carry over.
LocalApi::LocalApi(std::shared_ptr<MemoryService> memory, std::shared_ptr<SearchService> search,
                   std::shared_ptr<ItemRepository> repo, Options options)
    : local_token_(RandomHex(32)),
      static_files_(options.static_files ? std::move(*options.static_files)
                                         : StaticFiles::FromPageAssets()),
      context_(std::move(memory), std::move(search), std::move(repo), std::move(options.config),
               std::move(options.clock), std::string(kDefaultOrigin)),
      accounts_(context_, std::move(options.opener), options.account_server_timeout),
      capture_(context_),
      records_(context_),
      search_(context_),
      feedback_(context_),
      chat_(context_),
      reminders_(context_),
      settings_(context_),
      review_(context_),
      greeting_(context_, options.proactive_ai_timeout),
      sidecar_(context_, options.kadrix),
      housekeeping_(
          context_.Memory(), [this] { return context_.Config(); }, context_.ClockPtr(),
          {options.housekeeping_first_delay, options.housekeeping_period, options.tidy_ai_timeout},
          std::move(options.housekeeping_scheduler)),
      router_(Routes()) {}

HttpResponse LocalApi::HandleAsync(const HttpRequest& request) const {
  try {
    // The sidecar's relay makes its own checks: it takes the relay token, never the local one.
    if (request.Path.starts_with(kKadrixAiRelayPrefix)) return sidecar_.AiRelayAsync(request);
    if (!request.Path.starts_with(kApiPrefix)) return static_files_.Serve(request);
    return RouteApiAsync(request);
  } catch (const std::exception& e) {
    LogRouteFailure(request, ErrorTypeName(e), e.what());
  } catch (...) {
    LogRouteFailure(request, "unknown", "no message");
  }
  return HttpResponse::Error(500, kServerFailureMessage);
}

// Nothing means the request may go on; a response is the refusal to send. The choice by prefix
// must stay in step with HandleAsync, or a request would be checked by one set of rules and served
// under another.
std::optional<HttpResponse> LocalApi::CheckHead(const HttpRequest& head) const {
  try {
    if (head.Path.starts_with(kKadrixAiRelayPrefix)) return sidecar_.RelayGate(head);
    if (!head.Path.starts_with(kApiPrefix)) return StaticFiles::CheckMethod(head);
    return ApiGate(head, RoutingPath(head.Path));
  } catch (const std::exception& e) {
    LogRouteFailure(head, ErrorTypeName(e), e.what());
  } catch (...) {
    LogRouteFailure(head, "unknown", "no message");
  }
  return HttpResponse::Error(500, kServerFailureMessage);
}

std::optional<HttpResponse> LocalApi::ApiGate(const HttpRequest& request,
                                              std::string_view path) const {
  const std::string origin = context_.Origin();
  const GateExpectation expected{local_token_, origin, context_.Port()};
  // Rules are looked up by path without the method, so a signed-out call to a signed-in path gets
  // 401 even if its method has no route there.
  const RouteRules rules = router_.RulesFor(path);
  if (auto refused = CheckRequestGate(request, expected, rules.body == RouteBody::kForm))
    return refused;
  // Comes after the request gate, so a caller that fails the gate gets that refusal and learns
  // nothing about whether a user is signed in.
  if (rules.access == RouteAccess::kSignedIn && !AuthService::IsAuthenticated()) {
    return HttpResponse::Error(401, kNotSignedInMessage);
  }
  return std::nullopt;
}

HttpResponse LocalApi::RouteApiAsync(const HttpRequest& request) const {
  // The same routing form of the path serves the gate and the router, so the rules checked belong
  // to the route that is run.
  const std::string path = RoutingPath(request.Path);
  if (auto refused = ApiGate(request, path)) return *refused;
  ApiRouter::Match match = router_.Find(request.Method, path);
  // An unknown path and a known path with the wrong method both end here as 404.
  if (!match.route) return HttpResponse::Error(404, kNotFoundMessage);
  return match.route->handler(ApiCall{request, path, match.param});
}

std::string_view LocalApi::AiMode(const Settings* settings) const {
  // The AI client's own rule: proxy mode needs a session token to send (and a proxy that offers
  // AI), direct mode a key.
  if (!settings || !context_.Memory().Ai().Enabled()) return kAiModeRules;
  return settings->AiUseProxy ? kAiModeProxy : kAiModeDirect;
}

std::optional<std::string_view> LocalApi::AiOffReason() const {
  switch (context_.Memory().Ai().WhyOff()) {
    case AiService::Off::kNoKey:
      return kAiOffNoKey;
    case AiService::Off::kSignedOut:
      return kAiOffSignedOut;
    case AiService::Off::kServerWithoutAi:
      return kAiOffServerWithoutAi;
    // Any other state, including AI being on, has no reason to report and shows up as null in
    // Health.
    default:
      return std::nullopt;
  }
}

HttpResponse LocalApi::Health(const ApiCall&) const {
  std::shared_ptr<AppConfig> config = context_.Config();
  Json reply = Json::object();
  reply["status"] = kHealthStatus;
  // One snapshot serves both fields below, so a settings change during the call cannot mix old and
  // new values. Without a config it is null, which gives ai_enabled false and the rules mode.
  std::shared_ptr<const Settings> settings = config ? config->Snapshot() : nullptr;
  reply["ai_enabled"] = settings && settings->AiEnabled();
  reply["ai_mode"] = AiMode(settings.get());
  auto reason = AiOffReason();
  reply["ai_off_reason"] = reason ? Json(std::string(*reason)) : Json(nullptr);
  // Whether a recording can be transcribed, as far as the account server has said.
  reply["speech_to_text"] = context_.Memory().Ai().SpeechToTextOffered();
  reply["app"] = kAppName;
  return HttpResponse::Json(reply);
}

}  // namespace engram
