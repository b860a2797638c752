#include "web/sidecar_routes.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "accounts/auth_service.h"
#include "platform/child_process.h"
#include "settings/app_config.h"
#include "util/crypto.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "web/api_context.h"
#include "web/local_api.h"
#include "web/local_api_readers.h"
#include "web/request_gate.h"

namespace engram {

namespace fs = std::filesystem;

struct SidecarRoutes::State {
  KadrixTimes times;
  // The relay's bearer token, made once per launch; the sidecar gets it in its environment.
  std::string relay_token = RandomHex(32);
  std::mutex start_mutex;  // one start at a time
  std::mutex process_mutex;
  std::shared_ptr<ChildProcess> process;  // the sidecar this process started; under process_mutex
  CancellationSource stopping;            // Stop: ends a health wait at once
};

namespace {

// What the sidecar serves.
constexpr const char* kSidecarHealthPath = "/health";
constexpr const char* kSidecarRunPath = "/run";
constexpr const char* kSidecarActionPath = "/stop";
// The run body's member the page may never pass on, and the two it may leave to the settings.
constexpr const char* kRunRemovedKey = "api_key";
constexpr const char* kRunProviderKey = "provider";
constexpr const char* kRunModelKey = "model";

// The shipped sidecar's file name and the folders it may sit in beside the executable.
constexpr const char* kBundledName = "engram-kadrix";
constexpr const char* kBundledFolder = "kadrix";
constexpr const char* kBundledBinFolder = "bin";

// The relay's two paths (without the leading '/'), and what the AI client appends to a base.
constexpr std::string_view kRelayChatPath = "kadrix-ai/v1/chat/completions";
constexpr std::string_view kRelayEmbeddingsPath = "kadrix-ai/v1/embeddings";
constexpr std::string_view kRelayBasePath = "/kadrix-ai/v1";
constexpr std::string_view kAiChatPath = "/chat/completions";
constexpr std::string_view kAiEmbeddingsPath = "/embeddings";
constexpr std::string_view kBearerPrefix = "Bearer ";

// The sidecar's environment, beside what it inherits.
constexpr const char* kEnvSidecarToken = "KADRIX_TOKEN";
constexpr const char* kEnvHostApp = "KADRIX_HOST_APP";
constexpr const char* kEnvHostAppValue = "engram";
constexpr const char* kEnvUnbuffered = "PYTHONUNBUFFERED";
constexpr const char* kEnvUnbufferedValue = "1";
constexpr const char* kEnvAiBaseUrl = "OPENAI_BASE_URL";
constexpr const char* kEnvAiKey = "OPENAI_API_KEY";

const HttpClient& SidecarClient() {
  static const HttpClient* client =
      new HttpClient(std::chrono::seconds(20));  // used by pool tasks at exit
  return *client;
}

const HttpClient& RelayClient() {
  static const HttpClient* client = new HttpClient(std::chrono::seconds(300));
  return *client;
}

// Header values we pass on carry no line breaks of their own.
std::string WithoutLineBreaks(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

std::string WithoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The sidecar lives on this machine: "http://127.0.0.1:PORT" or "http://localhost:PORT", in
// any letter case, with an optional path. Text that only begins like that
// ("http://localhost.example", "http://127.0.0.1:1@example") is refused, so the sidecar token
// never leaves the machine.
bool IsAcceptedEndpoint(std::string_view base) {
  for (std::string_view prefix :
       {std::string_view("http://127.0.0.1:"), std::string_view("http://localhost:")}) {
    if (base.size() < prefix.size() || !EqualsIgnoreCase(base.substr(0, prefix.size()), prefix))
      continue;
    std::string_view rest = base.substr(prefix.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits > 5) return false;
    std::string_view path = rest.substr(digits);
    if (!path.empty() && path.front() != '/') return false;
    return path.find_first_of("@?#\\ ") == std::string_view::npos;
  }
  return false;
}

// A path the page asked for, written for a URL: unreserved characters and '/' as they are,
// everything else percent-encoded; nothing for a path with a "." or ".." segment.
std::optional<std::string> EncodeSidecarPath(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string ExecutableDirectory() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

}  // namespace

SidecarRoutes::SidecarRoutes(const ApiContext& context, KadrixTimes times)
    : context_(context), state_(std::make_unique<State>()) {
  state_->times = times;
}

SidecarRoutes::~SidecarRoutes() = default;

const std::string& SidecarRoutes::RelayToken() const { return state_->relay_token; }

std::optional<std::string> SidecarRoutes::FindBundled() {
  const std::string base = ExecutableDirectory();
  if (base.empty()) return std::nullopt;
  const fs::path candidates[] = {
      fs::path(base) / kBundledName,
      fs::path(base) / kBundledFolder / kBundledBinFolder / kBundledName,
      fs::path(base) / kBundledFolder / kBundledFolder / kBundledBinFolder / kBundledName,
  };
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && !ec) return fs::absolute(candidate, ec).string();
  }
  return std::nullopt;
}

HttpResponse SidecarRoutes::ProxyAsync(const std::string& method, const std::string& path,
                                       const Json* body,
                                       std::optional<std::chrono::milliseconds> timeout) const {
  auto settings = context_.Config()->Snapshot();
  if (!settings->KadrixEnabled) return HttpResponse::Error(400, LocalApi::kKadrixDisabledMessage);
  const std::string base = WithoutTrailingSlashes(Trim(settings->KadrixEndpoint));
  if (!IsAcceptedEndpoint(base)) return HttpResponse::Error(400, LocalApi::kKadrixEndpointMessage);
  HttpClientRequest out;
  out.method = method;
  out.url = base + path;
  out.timeout = timeout.value_or(state_->times.exchange_timeout);
  const std::string token = Trim(settings->KadrixToken);
  if (!token.empty()) out.headers.emplace_back("Authorization", std::string(kBearerPrefix) + token);
  if (body) {
    out.headers.emplace_back("Content-Type", std::string(kJsonContentType));
    out.body = DumpJson(*body);
  }
  try {
    HttpClientResponse reply = SidecarClient().Send(out);
    return HttpResponse::JsonRaw(std::move(reply.body), reply.status);
  } catch (const std::exception& e) {
    return HttpResponse::Error(502, std::string(LocalApi::kKadrixUnreachablePrefix) + e.what());
  }
}

HttpResponse SidecarRoutes::HealthAsync(const ApiCall&) const {
  if (!context_.Config()->Snapshot()->KadrixEnabled) {
    Json reply = Json::object();
    reply["ok"] = true;
    reply["enabled"] = false;
    reply["sidecar"] = false;
    return HttpResponse::Json(reply);
  }
  return ProxyAsync("GET", kSidecarHealthPath, nullptr, state_->times.health_timeout);
}

HttpResponse SidecarRoutes::ActionAsync(const ApiCall&) const {
  return ProxyAsync("POST", kSidecarActionPath, nullptr);
}

HttpResponse SidecarRoutes::StatusAsync(const ApiCall& call) const {
  std::string_view rest = call.path.substr(LocalApi::kKadrixRoutePrefix.size());
  auto encoded = EncodeSidecarPath(rest);
  if (!encoded) return HttpResponse::Error(400, LocalApi::kKadrixPathMessage);
  return ProxyAsync("GET", *encoded, nullptr);
}

SidecarRoutes::Start SidecarRoutes::EnsureCore() const {
  State& state = *state_;
  auto healthy = [&] {
    return ProxyAsync("GET", kSidecarHealthPath, nullptr, state.times.health_timeout).Status == 200;
  };
  if (healthy()) return Start::kReady;
  auto settings = context_.Config()->Snapshot();
  // Nothing to start: the caller's own request meets the sidecar as it is.
  if (!settings->KadrixEnabled || !settings->KadrixAutoStart) return Start::kReady;

  ChildProcessOptions launch;
  if (auto bundled = FindBundled()) {
    launch.program = *bundled;
  } else {
    const std::string python = Trim(settings->KadrixPython);
    const std::string script = Trim(settings->KadrixSidecarPath);
    if (python.empty() || script.empty()) return Start::kNotInstalled;
    std::error_code ec;
    if (!fs::is_regular_file(script, ec)) return Start::kNotInstalled;
    launch.program = python;
    launch.args = {script};
    fs::path folder = fs::path(script).parent_path();
    launch.working_directory = folder.empty() ? std::string(".") : folder.string();
  }
  // None of our secrets reaches the sidecar: its AI key is the relay's own token, and the
  // e-mail key that the environment may hold for us is removed.
  launch.remove_env = {Settings::kResendApiKeyVariable};
  launch.set_env = {
      {kEnvSidecarToken, settings->KadrixToken},
      {kEnvHostApp, kEnvHostAppValue},
      {kEnvUnbuffered, kEnvUnbufferedValue},
      {kEnvAiBaseUrl, WithoutTrailingSlashes(context_.Origin()) + std::string(kRelayBasePath)},
      {kEnvAiKey, state.relay_token},
  };

  std::lock_guard start(state.start_mutex);
  // A start that held the lock before us may have brought one up.
  if (healthy()) return Start::kReady;
  if (state.stopping.IsCancellationRequested()) return Start::kNotHealthy;
  {
    // One that we started earlier and that no longer answers goes first: never two.
    std::lock_guard lock(state.process_mutex);
    if (state.process) {
      state.process->Kill();
      state.process.reset();
    }
  }
  std::shared_ptr<ChildProcess> child = ChildProcess::Start(launch);
  LogInfo("Sidecar started: " + launch.program + ", pid " + std::to_string(child->Pid()));
  {
    std::lock_guard lock(state.process_mutex);
    state.process = child;
  }
  const CancellationToken stop = state.stopping.Token();
  for (int attempt = 0; attempt < state.times.health_attempts; ++attempt) {
    if (!stop.SleepFor(state.times.health_interval)) break;
    if (healthy()) return Start::kReady;
    if (child->HasExited()) break;
  }
  {
    std::lock_guard lock(state.process_mutex);
    child->Kill();
    if (state.process == child) state.process.reset();
  }
  LogInfo("Sidecar did not become healthy and was stopped");
  return Start::kNotHealthy;
}

bool SidecarRoutes::EnsureAsync() const { return EnsureCore() == Start::kReady; }

HttpResponse SidecarRoutes::RunAsync(const ApiCall& call) const {
  switch (EnsureCore()) {
    case Start::kReady:
      break;
    case Start::kNotInstalled:
      return HttpResponse::Error(503, LocalApi::kKadrixNotInstalledMessage);
    case Start::kNotHealthy:
      return HttpResponse::Error(503, LocalApi::kKadrixNotStartedMessage);
  }
  std::optional<Json> body = api::ParseJsonBody(call.request);
  if (!body || !body->is_object()) return HttpResponse::Error(400, LocalApi::kInvalidBodyMessage);
  Json run = *body;
  run.erase(kRunRemovedKey);
  auto settings = context_.Config()->Snapshot();
  if (!run.contains(kRunProviderKey) || run[kRunProviderKey].is_null())
    run[kRunProviderKey] = settings->KadrixProvider;
  if (!run.contains(kRunModelKey) || run[kRunModelKey].is_null())
    run[kRunModelKey] = settings->KadrixModel;
  return ProxyAsync("POST", kSidecarRunPath, &run);
}

void SidecarRoutes::Stop() const {
  state_->stopping.Cancel();
  std::shared_ptr<ChildProcess> process;
  {
    std::lock_guard lock(state_->process_mutex);
    process = state_->process;
  }
  if (process) process->Kill();
}

std::optional<HttpResponse> SidecarRoutes::RelayGate(const HttpRequest& request) const {
  auto host = request.Header("Host");
  if (!IsLoopbackHost(host ? std::optional<std::string_view>(*host) : std::nullopt,
                      context_.Port())) {
    return HttpResponse::Error(403, kForeignHostMessage);
  }
  // Only the relay's own token: the page's local token and the session token are refused.
  const std::string authorization = request.Header("Authorization").value_or(std::string());
  std::string token;
  if (authorization.size() >= kBearerPrefix.size() &&
      EqualsIgnoreCase(std::string_view(authorization).substr(0, kBearerPrefix.size()),
                       kBearerPrefix)) {
    token = Trim(std::string_view(authorization).substr(kBearerPrefix.size()));
  }
  if (token.empty() || !ConstantTimeEquals(token, state_->relay_token)) {
    return HttpResponse::Error(401, kMissingTokenMessage);
  }
  return std::nullopt;
}

HttpResponse SidecarRoutes::AiRelayAsync(const HttpRequest& request) const {
  if (auto refused = RelayGate(request)) return *refused;
  auto settings = context_.Config()->Snapshot();
  std::optional<std::string> session = AuthService::SyncToken();
  if (!settings->AiUseProxy || !session || IsBlank(*session)) {
    return HttpResponse::Error(503, LocalApi::kRelayUnavailableMessage);
  }
  if (request.Method != "POST") return HttpResponse::Error(405, LocalApi::kRelayMethodMessage);
  std::string_view path = request.Path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path != kRelayChatPath && path != kRelayEmbeddingsPath) {
    return HttpResponse::Error(404, LocalApi::kNotFoundMessage);
  }

  HttpClientRequest out;
  out.method = "POST";
  out.url = settings->NormalizedAiProxyBaseUrl() +
            std::string(path.ends_with(kAiEmbeddingsPath) ? kAiEmbeddingsPath : kAiChatPath);
  out.timeout = state_->times.relay_timeout;
  // An AI answer is a few KiB, a batch of embeddings a few MiB: a larger one is not read.
  out.max_body_bytes = 32 * 1024 * 1024;
  out.headers.emplace_back("Authorization", std::string(kBearerPrefix) + *session);
  auto type = request.ContentType();
  out.headers.emplace_back("Content-Type", type && !type->empty() ? WithoutLineBreaks(*type)
                                                                  : std::string(kJsonContentType));
  out.body = request.Body;
  try {
    HttpClientResponse reply = RelayClient().Send(out);
    std::string reply_type = WithoutLineBreaks(reply.Header("Content-Type"));
    if (reply_type.empty()) reply_type = std::string(kJsonContentType);
    return HttpResponse::Bytes(std::move(reply.body), std::move(reply_type), reply.status);
  } catch (const std::exception& e) {
    LogInfo(std::string("AI relay failed: ") + e.what());
    return HttpResponse::Error(502, LocalApi::kRelayFailedMessage);
  }
}

}  // namespace engram
