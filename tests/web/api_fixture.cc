/*
 * Gives each API test a freshly reset process state, a full server over a temporary directory and
 * a plain-text HTTP client to call it with. SetUp resets the shared singletons, signs a user in
 * and fills the settings, then leaves the wiring of memory, search, API and server to
 * BuildServices, which a test may call again. Send writes a request as raw text and hands the
 * bytes that come back to ParseReply; CaptureText builds on it and waits for background work.
 * TearDown stops the server first and resets the database last.
 */
#include "web/api_fixture.h"

#include "accounts/auth_service.h"
#include "accounts/keychain.h"
#include "ai/ai_service.h"
#include "memory/memory_service.h"
#include "search/search_service.h"
#include "settings/app_config.h"
#include "settings/app_events.h"
#include "settings/credential_store.h"
#include "storage/db.h"
#include "storage/item_repository.h"
#include "util/files.h"
#include "util/log.h"
#include "web/local_api.h"
#include "web/socket_client.h"
#include "web/static_files.h"
#include "web/web_server.h"

namespace engram::testing {

using namespace std::chrono_literals;

Json ApiReply::json() const {
  // A body that doesn't parse fails the test without stopping it; the caller goes on with a
  // default Json.
  auto parsed = TryParseJson(body);
  EXPECT_TRUE(parsed) << "not JSON: " << body;
  return parsed.value_or(Json());
}

std::optional<std::string> ApiReply::Header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

ApiReply ParseReply(const std::string& wire) {
  ApiReply reply;
  std::size_t head_end = wire.find("\r\n\r\n");
  // Anything without a complete head keeps status 0. In "HTTP/1.1 202 Accepted" the prefix takes
  // nine characters, so the three at offset 9 give 202.
  if (head_end == std::string::npos || wire.compare(0, 9, "HTTP/1.1 ") != 0) return reply;
  reply.status = std::stoi(wire.substr(9, 3));
  std::size_t line = wire.find("\r\n") + 2;
  // The last field ends at head_end, which moves line to head_end + 2 and ends the loop. A head
  // with no fields starts there, so the loop never runs.
  while (line < head_end) {
    std::size_t end = wire.find("\r\n", line);
    std::string field = wire.substr(line, end - line);
    std::size_t colon = field.find(':');
    if (colon != std::string::npos) {
      std::size_t value = field.find_first_not_of(' ', colon + 1);
      reply.headers.emplace(field.substr(0, colon),
                            value == std::string::npos ? "" : field.substr(value));
    }
    line = end + 2;
  }
  // The body is taken as it came: Content-Length isn't compared and no transfer coding is undone.
  reply.body = wire.substr(head_end + 4);
  return reply;
}

std::string CaptureBody(const std::optional<std::string>& content,
                        const std::optional<std::pair<std::string, std::string>>& file) {
  std::string body;
  // nullopt leaves the part out, while an empty string still sends a part with no content.
  if (content) {
    body += std::string("--") + kBoundary +
            "\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\n" + *content + "\r\n";
  }
  if (file) {
    body += std::string("--") + kBoundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file->first +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file->second + "\r\n";
  }
  body += std::string("--") + kBoundary + "--\r\n";
  return body;
}

// Defined here because the header only forward-declares LocalApi and WebServer, and destroying
// their unique_ptr members needs the complete types.
ApiTest::ApiTest() = default;
ApiTest::~ApiTest() = default;

void ApiTest::SetUp() {
  App::ResetForTesting();
  Db::ResetForTesting();
  AuthService::ResetForTesting();
  CredentialStore::ResetForTesting();
  Keychain::ResetForTesting();
  AppEvents::ResetForTesting();
  AiService::SetProxyTokenProvider(nullptr);
  SetLocalTimeZone("UTC");

  const std::string dir = dir_.str();
  App::SetDataDir(dir);
  SetLogPath((dir_.path() / kLogFileName).string());
  Db::Initialize(dir);
  AuthService::Initialize(dir);
  // The same user id scopes the repository in BuildServices, so the session and the stored records
  // belong together.
  AuthService::AcceptCloudSession("session-token", kApiUser, "ann", std::string("ann@example.com"),
                                  std::nullopt);

  config_ = std::make_shared<AppConfig>();
  config_->Update([&](Settings& s) {
    s.AiUseProxy = false;
    s.ApiKey = "sk-test";
    s.BaseUrl = ai_.Origin();
    s.Model = "chat-model";
    s.VisionModel = "vision-model";
    s.EmbeddingModel = "embed-model";
  });
  App::SetConfig(config_);
  ai_.SetDefaultChat(FakeAiServer::Chat("The answer from your notes."));

  MemoryServiceOptions options;
  options.text_ai_budget = 2000ms;
  options.image_ai_budget = 2000ms;
  options.first_vectorize_budget = 2000ms;
  options.retry_budget = 1000ms;
  options.retry_pause = 20ms;
  options.second_retry_budget = 1000ms;
  options.upgrade_ai_budget = 1000ms;
  options.upgrade_vectorize_budget = 1000ms;
  // Created here and not in BuildServices, so a rebuild keeps the requests recorded so far.
  sync_ = std::make_shared<SyncRecorder>();
  App::SetSync(nullptr, sync_);
  BuildServices(std::move(options));
}

void ApiTest::BuildServices(MemoryServiceOptions options) {
  // The server's callbacks hold a raw pointer to the API, so the server must be gone before api_
  // is.
  if (server_) server_->Dispose();
  server_.reset();
  api_.reset();
  // Replaces any current_user the caller set in options.
  options.current_user = [] { return AuthService::CurrentUserId(); };
  memory_ = std::make_shared<MemoryService>(dir_.str(), config_, std::move(options));
  memory_->Repo().SetScopeUserId(std::string(kApiUser));

  SearchServiceOptions search_options;
  search_options.config = config_;
  search_options.workspace_id = [m = memory_.get()] { return m->WorkspaceId(); };
  search_ = std::make_shared<SearchService>(memory_->RepoPtr(), memory_->VectorsPtr(),
                                            memory_->AiPtr(), search_options);
  App::SetMemory(memory_);
  App::SetSearch(search_, search_);

  LocalApi::Options api_options;
  api_options.config = config_;
  api_options.static_files =
      StaticFiles(std::vector<PackedWebFile>{{"index.html", "<!doctype html>"}});
  api_ = std::make_unique<LocalApi>(memory_, search_, memory_->RepoPtr(), std::move(api_options));
  WebServer::Options server_options;
  server_options.head_check = [api = api_.get()](const HttpRequest& head) {
    return api->CheckHead(head);
  };
  server_ = std::make_unique<WebServer>(
      0, [api = api_.get()](const HttpRequest& r) { return api->HandleAsync(r); }, server_options);
  // Port 0 lets the system pick the port, so the origin is known only once the server exists.
  api_->SetOrigin(server_->Origin());
}

void ApiTest::TearDown() {
  // With the server stopped first, no new request can add work during the wait below.
  if (server_) server_->Dispose();
  if (memory_) {
    EXPECT_TRUE(memory_->WaitForBackgroundWork(30s));
  }
  server_.reset();
  api_.reset();
  search_.reset();
  // App was handed the same services, so it is reset before memory_ is released.
  App::ResetForTesting();
  memory_.reset();
  AuthService::ResetForTesting();
  CredentialStore::ResetForTesting();
  Keychain::ResetForTesting();
  AppEvents::ResetForTesting();
  Db::ResetForTesting();
}

int ApiTest::Port() const { return server_->Port(); }
const std::string& ApiTest::Token() const { return api_->LocalToken(); }
std::string ApiTest::HostHeader() const {
  return "Host: 127.0.0.1:" + std::to_string(Port()) + "\r\n";
}
std::string ApiTest::TokenHeader() const { return "X-Engram-Token: " + Token() + "\r\n"; }
std::string ApiTest::LogText() const { return ReadFileBytes(LogPath()).value_or(""); }

ApiReply ApiTest::Send(const std::string& method, const std::string& target,
                       const std::string& extra, const std::string& body, bool no_defaults) {
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  // extra is added after these defaults and doesn't replace them; a test that needs another Host
  // or token must set no_defaults.
  if (!no_defaults) request += HostHeader() + TokenHeader();
  request += extra;
  // An empty POST or PATCH sends "Content-Length: 0", an empty GET sends no length. This applies
  // with no_defaults too.
  if (!body.empty() || method == "POST" || method == "PATCH") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  // Generous: under a sanitizer and the load test an answer may take many seconds.
  SocketClient client(Port());
  client.Send(request);
  return ParseReply(client.ReadAll(std::chrono::seconds(120)));
}

bool ApiTest::WaitForBackground() { return memory_->WaitForBackgroundWork(30s); }

std::string ApiTest::CaptureText(const std::string& text) {
  ApiReply reply = Capture(CaptureBody(text));
  EXPECT_EQ(reply.status, 202) << reply.body;
  EXPECT_TRUE(WaitForBackground());
  // A refused capture gives an empty id, as does an answer without one.
  return reply.status == 202 ? reply.json().value("id", "") : "";
}

}  // namespace engram::testing
