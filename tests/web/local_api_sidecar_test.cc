// The sidecar routes and the AI relay against a stand-in sidecar (tests/standin) started the
// way the app starts one, with the fake AI service as the account's AI proxy.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "accounts/auth_service.h"
#include "memory/memory_service.h"
#include "platform/child_process.h"
#include "settings/app_config.h"
#include "support/held_port.h"
#include "support/nested_json.h"
#include "util/files.h"
#include "web/api_fixture.h"
#include "web/local_api.h"
#include "web/static_files.h"
#include "web/web_server.h"

namespace engram::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSidecarToken = "sidecar-secret";
constexpr const char* kMailKey = "re_mail_key_of_the_app";

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Gone, or a zombie that nobody reaped yet (a container's first process may not reap).
bool ProcessGone(int pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = ReadFileBytes("/proc/" + std::to_string(pid) + "/stat").value_or("");
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class SidecarTest : public ApiTest {
 protected:
  static void SetUpTestSuite() {
    // A secret of ours that the sidecar must not inherit.
    ::setenv(Settings::kResendApiKeyVariable, kMailKey, 1);
  }
  static void TearDownTestSuite() { ::unsetenv(Settings::kResendApiKeyVariable); }

  void SetUp() override {
    ApiTest::SetUp();
    sidecar_dir_ = dir_.path() / "sidecar";
    fs::create_directories(sidecar_dir_);
    ReservePort();
    WriteConfig("ok");
    config_->Update([&](Settings& s) {
      s.KadrixEnabled = true;
      s.KadrixEndpoint = " http://127.0.0.1:" + std::to_string(sidecar_port_) + "/ ";
      s.KadrixAutoStart = true;
      s.KadrixPython = KADRIX_STANDIN_PATH;
      s.KadrixSidecarPath = (sidecar_dir_ / "config.json").string();
      s.KadrixToken = kSidecarToken;
      s.KadrixProvider = "provider-of-settings";
      s.KadrixModel = "model-of-settings";
      s.AiUseProxy = true;
      s.AiProxyBaseUrl = ai_.BaseUrl();
    });
    LocalApi::KadrixTimes times;
    times.health_timeout = 1s;
    times.health_interval = 50ms;
    times.health_attempts = 400;  // 20 s at the least for a healthy start on a busy machine
    RebuildApi(times);
  }

  void TearDown() override {
    if (api_) api_->StopKadrix();
    if (reserve_fd_ >= 0) ::close(reserve_fd_);
    ApiTest::TearDown();
  }

  // Holds a port for the stand-in: bound with SO_REUSEPORT and never listening, so no other
  // program takes it and every connection goes to the stand-in once it listens.
  void ReservePort() {
    HeldPort held = HoldLoopbackPort();
    reserve_fd_ = held.fd;
    ASSERT_GE(reserve_fd_, 0);
    sidecar_port_ = held.port;
  }

  void WriteConfig(const std::string& mode) {
    WriteFileAtomic(sidecar_dir_ / "config.json", R"({"port": )" + std::to_string(sidecar_port_) +
                                                      R"(, "mode": ")" + mode + R"("})");
  }

  void RebuildApi(const LocalApi::KadrixTimes& times) {
    server_->Dispose();
    server_.reset();
    api_.reset();
    LocalApi::Options options;
    options.config = config_;
    options.static_files =
        StaticFiles(std::vector<PackedWebFile>{{"index.html", "<!doctype html>"}});
    options.kadrix = times;
    api_ = std::make_unique<LocalApi>(memory_, search_, memory_->RepoPtr(), std::move(options));
    WebServer::Options server_options;
    server_options.head_check = [api = api_.get()](const HttpRequest& head) {
      return api->CheckHead(head);
    };
    server_ = std::make_unique<WebServer>(
        0, [api = api_.get()](const HttpRequest& r) { return api->HandleAsync(r); },
        server_options);
    api_->SetOrigin(server_->Origin());
  }

  std::vector<int> Starts() const {
    std::vector<int> pids;
    std::ifstream in(sidecar_dir_ / "starts.log");
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
  }
  int ChildPid() const {
    std::ifstream in(sidecar_dir_ / "child.pid");
    int pid = 0;
    in >> pid;
    return pid;
  }
  std::map<std::string, std::string> SidecarEnvironment() const {
    std::map<std::string, std::string> env;
    std::ifstream in(sidecar_dir_ / "standin.env");
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
  }

  ApiReply Relay(const std::string& method, const std::string& path, const std::string& headers,
                 const std::string& body = "") {
    return Send(method, path, HostHeader() + headers, body, /*no_defaults=*/true);
  }
  std::string Bearer(const std::string& token) const {
    return "Authorization: Bearer " + token + "\r\n";
  }

  fs::path sidecar_dir_;
  int sidecar_port_ = 0;
  int reserve_fd_ = -1;
};

TEST_F(SidecarTest, HealthWhileTurnedOffSendsNothing) {
  config_->Update([](Settings& s) { s.KadrixEnabled = false; });
  ApiReply health = Get("/api/kadrix/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true,"enabled":false,"sidecar":false})");
  ApiReply run = PostJson("/api/kadrix/run", R"({"task":"t"})");
  EXPECT_EQ(run.status, 400);
  EXPECT_EQ(run.json()["error"], LocalApi::kKadrixDisabledMessage);
  EXPECT_TRUE(Starts().empty());
}

// The whole road: the run route starts the sidecar, which asks the AI through the relay; the
// AI proxy sees the session token, the sidecar only a token of its own.
TEST_F(SidecarTest, RunStartsTheSidecarWhichReachesTheAiThroughTheRelay) {
  ai_.SetDefaultChat(FakeAiServer::Chat("relayed answer"));
  ApiReply run = PostJson("/api/kadrix/run",
                          R"({"task":"book a table","api_key":"from-the-page","provider":"mine"})");
  ASSERT_EQ(run.status, 200) << run.body;
  Json reply = run.json();
  Json received = reply["received"];
  EXPECT_EQ(received["task"], "book a table");
  EXPECT_FALSE(received.contains("api_key"));
  EXPECT_EQ(received["provider"], "mine");
  EXPECT_EQ(received["model"], "model-of-settings");
  EXPECT_EQ(reply["authorization"], std::string("Bearer ") + kSidecarToken);
  EXPECT_EQ(reply["relay_status"], 200);
  EXPECT_NE(reply["relay_body"].get<std::string>().find("relayed answer"), std::string::npos);

  auto chats = ai_.ChatRequests();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].Path(), "/v1/chat/completions");
  EXPECT_EQ(chats[0].Header("authorization"), "Bearer session-token");
  EXPECT_NE(chats[0].body.find("from the sidecar"), std::string::npos);

  auto env = SidecarEnvironment();
  EXPECT_EQ(env["OPENAI_API_KEY"], api_->Sidecar().RelayToken());
  EXPECT_NE(api_->Sidecar().RelayToken(), Token());
  EXPECT_EQ(env["OPENAI_BASE_URL"], "http://127.0.0.1:" + std::to_string(Port()) + "/kadrix-ai/v1");
  EXPECT_EQ(env["KADRIX_TOKEN"], kSidecarToken);
  EXPECT_EQ(env.count(Settings::kResendApiKeyVariable), 0u);
  for (const auto& [name, value] : env) {
    EXPECT_EQ(value.find("session-token"), std::string::npos) << name;
    EXPECT_EQ(value.find(Token()), std::string::npos) << name;
    EXPECT_EQ(value.find(kMailKey), std::string::npos) << name;
  }

  // Running now: health, the action and the status pages pass through; no second start.
  EXPECT_EQ(Get("/api/kadrix/health").body, R"({"ok":true})");
  EXPECT_EQ(PostJson("/api/kadrix/stop", "").body, R"({"stopped":true})");
  EXPECT_EQ(Get("/api/kadrix/runs/r-1").json()["target"], "/runs/r-1");
  EXPECT_EQ(Get("/api/kadrix/runs/a%20b%3Fc").json()["target"], "/runs/a%20b%3Fc");
  EXPECT_EQ(Get("/api/kadrix/runs/x/../../health").status, 400);
  ASSERT_EQ(PostJson("/api/kadrix/run", R"({"task":"again"})").status, 200);
  ASSERT_EQ(Starts().size(), 1u);

  // Stopping the app ends the sidecar and what it started.
  const int sidecar = Starts()[0];
  const int helper = ChildPid();
  ASSERT_GT(helper, 0);
  api_->StopKadrix();
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(sidecar) && ProcessGone(helper); }));
}

TEST_F(SidecarTest, TwoRunsWhileTheSidecarIsDownStartOne) {
  ApiReply first, second;
  std::thread a([&] { first = PostJson("/api/kadrix/run", R"({"task":"one"})"); });
  std::thread b([&] { second = PostJson("/api/kadrix/run", R"({"task":"two"})"); });
  a.join();
  b.join();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(SidecarTest, ASidecarThatNeverAnswersIsGivenUpAndKilled) {
  WriteConfig("silent");
  LocalApi::KadrixTimes times;
  times.health_timeout = 200ms;
  times.health_interval = 20ms;
  times.health_attempts = 3;
  RebuildApi(times);

  // One started by somebody else, listening and silent: the health check gives up.
  ChildProcessOptions other;
  other.program = KADRIX_STANDIN_PATH;
  other.args = {(sidecar_dir_ / "config.json").string()};
  other.working_directory = sidecar_dir_.string();
  auto foreign = ChildProcess::Start(other);
  ASSERT_TRUE(WaitFor([&] { return Starts().size() == 1; }));
  ApiReply health = Get("/api/kadrix/health");
  EXPECT_EQ(health.status, 502);
  EXPECT_EQ(health.json()["error"].get<std::string>().rfind(LocalApi::kKadrixUnreachablePrefix, 0),
            0u)
      << health.body;

  ApiReply run = PostJson("/api/kadrix/run", R"({"task":"t"})");
  EXPECT_EQ(run.status, 503);
  EXPECT_EQ(run.json()["error"], LocalApi::kKadrixNotStartedMessage);
  // The one it started (named in the log: it may be killed before it writes anything) is gone.
  const std::string log = LogText();
  const std::string mark = "Sidecar started: " + std::string(KADRIX_STANDIN_PATH) + ", pid ";
  auto at = log.find(mark);
  ASSERT_NE(at, std::string::npos) << log;
  const int started = std::atoi(log.c_str() + at + mark.size());
  ASSERT_GT(started, 0);
  EXPECT_NE(started, foreign->Pid());
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(started); }));
  EXPECT_FALSE(ProcessGone(foreign->Pid()));  // not ours to stop
  EXPECT_NE(log.find("did not become healthy"), std::string::npos);
}

TEST_F(SidecarTest, ASidecarThatDiesAtOnceEndsTheWait) {
  WriteConfig("die");
  ApiReply run = PostJson("/api/kadrix/run", R"({"task":"t"})");
  EXPECT_EQ(run.status, 503);
  EXPECT_EQ(run.json()["error"], LocalApi::kKadrixNotStartedMessage);
  EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(SidecarTest, NoSidecarInstalledIsSaidPlainly) {
  for (const std::string& script : {std::string(), (sidecar_dir_ / "missing.py").string()}) {
    config_->Update([&](Settings& s) { s.KadrixSidecarPath = script; });
    ApiReply run = PostJson("/api/kadrix/run", R"({"task":"t"})");
    EXPECT_EQ(run.status, 503) << script;
    EXPECT_EQ(run.json()["error"], LocalApi::kKadrixNotInstalledMessage) << script;
  }
  config_->Update([](Settings& s) { s.KadrixAutoStart = false; });
  ApiReply run = PostJson("/api/kadrix/run", R"({"task":"t"})");
  EXPECT_EQ(run.status, 502);
  EXPECT_EQ(run.json()["error"].get<std::string>().rfind(LocalApi::kKadrixUnreachablePrefix, 0), 0u)
      << run.body;
  EXPECT_TRUE(Starts().empty());
}

TEST_F(SidecarTest, RunBodyMustBeAnObject) {
  const std::string deep = R"({"task":)" + NestedArrays(100000) + "}";
  for (const std::string& body :
       {std::string("[1,2]"), std::string("\"text\""), std::string("{broken"), deep}) {
    ApiReply run = PostJson("/api/kadrix/run", body);
    EXPECT_EQ(run.status, 400) << body.substr(0, 80);
    EXPECT_EQ(run.json()["error"], LocalApi::kInvalidBodyMessage) << body.substr(0, 80);
  }
}

TEST_F(SidecarTest, EndpointsOffThisMachineAreRefused) {
  for (const char* endpoint :
       {"http://localhost.example.com:8765", "http://127.0.0.1:8765@example.com",
        "https://127.0.0.1:8765", "http://10.0.0.1:8765", "http://127.0.0.1", ""}) {
    config_->Update([&](Settings& s) { s.KadrixEndpoint = endpoint; });
    ApiReply health = Get("/api/kadrix/health");
    EXPECT_EQ(health.status, 400) << endpoint;
    EXPECT_EQ(health.json()["error"], LocalApi::kKadrixEndpointMessage) << endpoint;
  }
}

TEST_F(SidecarTest, RelayTakesOnlyItsOwnToken) {
  const std::string chat = "/kadrix-ai/v1/chat/completions";
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    const char* what;
    std::string method, path, headers;
    int status;
  } cases[] = {
      {"no token", "POST", chat, json, 401},
      {"the local token as bearer", "POST", chat, Bearer(Token()) + json, 401},
      {"the local token header", "POST", chat, "X-Engram-Token: " + Token() + "\r\n" + json, 401},
      {"the session token", "POST", chat, Bearer("session-token") + json, 401},
      {"GET without a token", "GET", chat, "", 401},
      {"GET with the token", "GET", chat, Bearer(api_->Sidecar().RelayToken()), 405},
      {"another path", "POST", "/kadrix-ai/v1/models", Bearer(api_->Sidecar().RelayToken()) + json,
       404},
  };
  for (const Case& c : cases) {
    ApiReply reply = Relay(c.method, c.path, c.headers, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
  }
  // A foreign Host is refused first.
  ApiReply foreign =
      Send("POST", chat, "Host: example.com\r\n" + Bearer(api_->Sidecar().RelayToken()) + json,
           "{}", true);
  EXPECT_EQ(foreign.status, 403);
  // The relay token opens nothing of the API.
  ApiReply api =
      Send("GET", "/api/records",
           HostHeader() + "X-Engram-Token: " + api_->Sidecar().RelayToken() + "\r\n", "", true);
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(ai_.Requests().size(), 0u);
}

TEST_F(SidecarTest, RelayNeedsTheProxyAndASession) {
  const std::string headers =
      Bearer(api_->Sidecar().RelayToken()) + "Content-Type: application/json\r\n";
  config_->Update([](Settings& s) { s.AiUseProxy = false; });
  EXPECT_EQ(Relay("POST", "/kadrix-ai/v1/chat/completions", headers, "{}").status, 503);
  config_->Update([](Settings& s) { s.AiUseProxy = true; });
  AuthService::ClearSyncToken();
  EXPECT_EQ(Relay("POST", "/kadrix-ai/v1/chat/completions", headers, "{}").status, 503);
  EXPECT_EQ(ai_.Requests().size(), 0u);
}

TEST_F(SidecarTest, RelayPassesRequestAndAnswerThroughUnchanged) {
  const std::string body = R"({"model":"e","input":["one text"]})";
  ApiReply embed = Relay("POST", "/kadrix-ai/v1/embeddings",
                         "authorization: bearer " + api_->Sidecar().RelayToken() +
                             "\r\nContent-Type: application/json\r\n",
                         body);
  ASSERT_EQ(embed.status, 200) << embed.body;
  auto embeddings = ai_.EmbeddingRequests();
  ASSERT_EQ(embeddings.size(), 1u);
  EXPECT_EQ(embeddings[0].Path(), "/v1/embeddings");
  EXPECT_EQ(embeddings[0].body, body);
  EXPECT_EQ(embeddings[0].Header("authorization"), "Bearer session-token");

  const std::string refusal = R"({"error":{"message":"slow down"}})";
  ai_.EnqueueChat(FakeAiServer::Raw(429, refusal));
  ApiReply limited = Relay("POST", "/kadrix-ai/v1/chat/completions",
                           Bearer(api_->Sidecar().RelayToken()), R"({"messages":[]})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, refusal);
  auto chats = ai_.ChatRequests();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].Header("content-type"), "application/json; charset=utf-8");  // the default
}

TEST_F(SidecarTest, RelayWithTheAiUnreachableAnswers502WithoutDetail) {
  config_->Update([](Settings& s) { s.AiProxyBaseUrl = "http://127.0.0.1:1/v1"; });
  ApiReply reply =
      Relay("POST", "/kadrix-ai/v1/chat/completions", Bearer(api_->Sidecar().RelayToken()), "{}");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.json()["error"], LocalApi::kRelayFailedMessage);
  EXPECT_NE(LogText().find("AI relay failed"), std::string::npos);
}

}  // namespace
}  // namespace engram::testing
