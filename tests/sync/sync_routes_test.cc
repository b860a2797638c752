// The sync status and sync now routes over HTTP, against the real account server, and what a
// saved sync setting does to the sync service.

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "accounts/auth_service.h"
#include "doubles/http_double.h"
#include "memory/memory_service.h"
#include "settings/app_config.h"
#include "storage/item_repository.h"
#include "support/engram_server_process.h"
#include "sync/sync_api_port.h"
#include "sync/sync_service.h"
#include "sync/wire.h"
#include "util/http_client.h"
#include "web/api_fixture.h"
#include "web/local_api.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;

// Joins the local API of ApiTest to a real account server process through one SyncService behind a
// SyncApiPort, with a single account registered on the server and signed in here. Tests act
// through the local HTTP routes, or on the service directly, then read the result from the status
// JSON or ask the server itself with the account's token. The AuthServerUrl setting steers it: a
// test empties it or points it at a scripted double to change what the next run meets.
class SyncRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    server_ = std::make_unique<EngramServerProcess>((dir_.path() / "server").string());
    url_ = server_->WaitForUrl();
    ASSERT_FALSE(url_.empty()) << server_->Stderr();
    config_->Update([&](Settings& s) { s.AuthServerUrl = url_; });

    // A real account on the server, signed in here.
    const std::string email = "ann@example.com";
    const Json j = server_->Register("ann", email);
    token_ = GetString(j, "token").value_or("");
    user_ = GetString(j, "id").value_or("");
    ASSERT_FALSE(token_.empty());
    AuthService::AcceptCloudSession(token_, user_, "ann", email, std::nullopt);
    // The repository is scoped to the same id the session was accepted with, so that captured
    // records and the sync run belong to one account.
    memory_->Repo().SetScopeUserId(user_);

    sync_service_ = std::make_shared<SyncService>(memory_);
    api_->SetSync(std::make_shared<SyncApiPort>(sync_service_));
  }
  // Runs even when an assertion ended SetUp early, hence the null checks. The run in flight is
  // cancelled first, then the API lets go of its port, which shares the service. The server stops
  // last, so background account work can still finish against it.
  void TearDown() override {
    if (sync_service_) sync_service_->CancelAll();
    if (api_) api_->SetSync(nullptr);
    sync_service_.reset();
    ApiTest::TearDown();
    AuthService::WaitForBackgroundWork();
    if (server_) server_->Stop(SIGTERM);
  }

  HttpClientResponse ServerPost(const std::string& path, const Json& body,
                                const std::string& token = "") {
    HttpClientRequest r;
    r.method = "POST";
    r.url = url_ + path;
    r.body = DumpJson(body);
    r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    // With no token the header is left out altogether, not sent empty.
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    return client_.Send(r);
  }

  // Polls the status route until pred holds or a generous time has passed.
  template <typename Pred>
  Json WaitForStatus(Pred pred) {
    Json status;
    // 600 tries 50 ms apart allow at least 30 seconds. The last status is returned even if pred
    // never held, so callers must check it again.
    for (int i = 0; i < 600; ++i) {
      status = Get("/api/sync/status").json();
      if (pred(status)) break;
      std::this_thread::sleep_for(50ms);
    }
    return status;
  }

  std::unique_ptr<EngramServerProcess> server_;
  std::string url_;
  std::string token_;
  std::string user_;
  HttpClient client_;
  std::shared_ptr<SyncService> sync_service_;
};

TEST_F(SyncRoutesTest, SyncNowPushesToTheServerAndAnswersTheStatus) {
  auto before = Get("/api/sync/status");
  ASSERT_EQ(before.status, 200) << before.body;
  Json b = before.json();
  EXPECT_EQ(b["enabled"], true);
  EXPECT_EQ(b["syncing"], false);
  EXPECT_TRUE(b["last_sync"].is_null());
  EXPECT_EQ(b["server"], url_);

  const std::string id = CaptureText("Buy stamps at the post office");
  ASSERT_FALSE(id.empty());
  auto now = PostJson("/api/sync/now", "{}");
  ASSERT_EQ(now.status, 200) << now.body;
  Json j = now.json();
  EXPECT_EQ(j["ok"], true);
  Json status = j["status"];
  EXPECT_EQ(status["syncing"], false);
  EXPECT_TRUE(status["last_sync"].is_string());
  EXPECT_TRUE(status["last_error"].is_null());
  EXPECT_GE(status["pushed"].get<int>(), 1);
  EXPECT_EQ(DumpJson(Get("/api/sync/status").json()["last_sync"]), DumpJson(status["last_sync"]));

  // The server holds the record now.
  auto pulled =
      ServerPost("/api/sync", TryParseJson(SerializeWireRequest(WireRequest{})).value(), token_);
  // The request carried no entries, so what comes back was already on the server.
  ASSERT_EQ(pulled.status, 200) << pulled.body;
  auto answer = ParseWireResponse(pulled.body);
  ASSERT_TRUE(answer);
  bool found = false;
  for (const auto& item : answer->Items) found = found || item.Id == id;
  EXPECT_TRUE(found) << pulled.body.substr(0, 400);
}

TEST_F(SyncRoutesTest, SyncNowRefusesWhenThisAccountCannotSync) {
  // The session stays signed in; the empty address alone makes sync impossible.
  config_->Update([](Settings& s) { s.AuthServerUrl = ""; });
  auto now = PostJson("/api/sync/now", "{}");
  EXPECT_EQ(now.status, 400);
  EXPECT_EQ(now.json()["error"], std::string(LocalApi::kSyncNotPossibleMessage));
  auto status = Get("/api/sync/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.json()["enabled"], false);
}

// A run already in progress, and a run that fails: both 502, each with its own reason.
TEST_F(SyncRoutesTest, SyncNowWhileARunIsInProgressOrFailing) {
  HttpDouble slow;
  // Holds the double's replies until the test releases them. Once the value is set, later requests
  // pass straight through, so the second run below fails at once with the 503.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  slow.SetHandler([released](const RecordedRequest&) {
    released.wait();
    ScriptedReply r;
    r.status = 503;
    r.body = R"({"error":"down for maintenance"})";
    return r;
  });
  config_->Update([&](Settings& s) { s.AuthServerUrl = slow.BaseUrl(); });

  auto first = std::async(std::launch::async, [this] { return sync_service_->SyncOnceAsync(); });
  // The request's arrival proves the first run is under way; without this wait the post below
  // could start a run of its own.
  ASSERT_TRUE(slow.WaitForRequests(1, 60s));
  EXPECT_EQ(Get("/api/sync/status").json()["syncing"], true);
  auto busy = PostJson("/api/sync/now", "{}");
  EXPECT_EQ(busy.status, 502) << busy.body;
  EXPECT_EQ(busy.json()["error"], std::string(LocalApi::kSyncBusyMessage));
  release.set_value();
  // Must follow the release, since the run cannot end while its reply is held.
  EXPECT_FALSE(first.get());

  auto failed = PostJson("/api/sync/now", "{}");
  EXPECT_EQ(failed.status, 502) << failed.body;
  std::string error = failed.json()["error"].get<std::string>();
  // rfind from position 0 matches only at the start, so this checks the prefix.
  EXPECT_EQ(error.rfind(SyncService::kStatusPrefix, 0), 0u) << error;
  EXPECT_NE(error.find("503"), std::string::npos) << error;
}

// A saved interval reaches the sync service; switching sync on starts a round soon, as start-up
// does.
TEST_F(SyncRoutesTest, SavedSyncSettingsReachTheSyncService) {
  // Sync is switched off in the same save, so the new interval starts no round and last_sync stays
  // null.
  ASSERT_EQ(
      PostJson("/api/settings", R"({"sync_enabled": false, "sync_interval_minutes": 12})").status,
      200);
  EXPECT_EQ(Get("/api/sync/status").json()["interval_minutes"], 12);
  EXPECT_TRUE(Get("/api/sync/status").json()["last_sync"].is_null());

  ASSERT_EQ(PostJson("/api/settings", R"({"sync_enabled": true})").status, 200);
  // Nothing here calls the sync now route: the round must come from the saved setting alone, at a
  // moment the test can only poll for.
  Json status = WaitForStatus([](const Json& s) { return s["last_sync"].is_string(); });
  EXPECT_TRUE(status["last_sync"].is_string()) << status;
  EXPECT_TRUE(status["last_error"].is_null()) << status;
}

}  // namespace
}  // namespace engram::testing
