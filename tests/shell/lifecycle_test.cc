#include "shell/lifecycle.h"

#include <gtest/gtest.h>

#include <thread>

#include "accounts/auth_service.h"
#include "accounts/keychain.h"
#include "doubles/http_double.h"
#include "memory/memory_service.h"
#include "platform/background_tasks.h"
#include "platform/notification_center.h"
#include "platform/secret_store.h"
#include "reminders/reminder_notifications.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "settings/credential_store.h"
#include "storage/db.h"
#include "storage/item_repository.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "sync/sync_service.h"
#include "util/files.h"
#include "util/log.h"

namespace engram {
namespace {

using namespace std::chrono_literals;

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App::ResetForTesting();
    BackgroundTaskScheduler::SetCurrent(scheduler_);
    ShellLifecycle::SetNotifications(notes_);
    // One scheduled reminder notification that a re-planning without reminders removes.
    notes_->ReplaceScheduled({{"r1", "line", "detail", NowUtc() + 1h}});
  }
  void TearDown() override {
    ShellLifecycle::SetNotifications(nullptr);
    BackgroundTaskScheduler::SetCurrent(nullptr);
  }

  std::size_t Pending() {
    std::size_t n = 0;
    center_->GetPending([&](auto list, auto) { n = list.size(); });
    return n;
  }

  std::shared_ptr<HeadlessBackgroundTaskScheduler> scheduler_ =
      std::make_shared<HeadlessBackgroundTaskScheduler>(1h, 1h);
  std::shared_ptr<HeadlessNotificationCenter> center_ =
      std::make_shared<HeadlessNotificationCenter>();
  std::shared_ptr<ReminderNotifications> notes_ = std::make_shared<ReminderNotifications>(center_);
};

TEST_F(LifecycleTest, GoingToTheBackgroundTwiceReplansAndAsksForTwoRefreshes) {
  ASSERT_EQ(Pending(), 1u);
  ShellLifecycle::OnBackground();
  ShellLifecycle::OnBackground();
  EXPECT_EQ(Pending(), 0u);  // nobody signed in: every scheduled reminder goes
  auto submitted = scheduler_->Submitted();
  ASSERT_EQ(submitted.size(), 2u);
  EXPECT_EQ(submitted[0].identifier, ShellLifecycle::kRefreshTaskId);
}

TEST_F(LifecycleTest, BecomingActiveWithNobodySignedInReplans) {
  ShellLifecycle::OnForeground();
  EXPECT_EQ(Pending(), 0u);
  EXPECT_TRUE(scheduler_->Submitted().empty());
}

TEST_F(LifecycleTest, ARefreshWithoutSyncReplansAtOnceAndSucceeds) {
  ShellLifecycle::RegisterBackgroundRefresh();
  ASSERT_NE(scheduler_->Launch(ShellLifecycle::kRefreshTaskId), nullptr);
  testing::WaitUntil([&] { return !scheduler_->Completions().empty(); });
  EXPECT_EQ(scheduler_->Completions(), (std::vector<bool>{true}));
  EXPECT_EQ(scheduler_->Submitted().size(), 1u);  // the next run is asked for first
  EXPECT_EQ(Pending(), 0u);
}

// A signed-in account whose account server answers slowly: the refresh asks for a sync and
// waits, and the system takes the run's time away before the grace period ends.
TEST_F(LifecycleTest, ARefreshThatExpiresWhileWaitingForSyncEndsUnsuccessfulWithoutReplanning) {
  testing::TempDir dir;
  const std::string data_dir = (dir.path() / "data").string();
  EnsurePrivateDirectory(data_dir);
  const std::string log = (dir.path() / "test.log").string();
  SetLogPath(log);
  App::SetDataDir(data_dir);
  testing::HttpDouble server;
  server.SetHandler([](const testing::RecordedRequest&) {
    testing::ScriptedReply reply;
    reply.status = 503;
    reply.body = R"({"error":"busy"})";
    reply.delay = 1500ms;
    return reply;
  });
  auto config = std::make_shared<AppConfig>();
  config->Update([&](Settings& s) { s.AuthServerUrl = server.BaseUrl(); });
  App::SetConfig(config);
  Keychain::SetStore(SecretStore::Headless());
  Keychain::InstallKeyHooks();
  Db::Initialize(data_dir);
  AuthService::Initialize(data_dir);
  AuthService::AcceptCloudSession("session-token-1", "user-1", "Tester", std::nullopt,
                                  std::nullopt);
  MemoryServiceOptions options;
  options.current_user = [] { return AuthService::CurrentUserId(); };
  auto memory = std::make_shared<MemoryService>(data_dir, config, options);
  memory->Repo().SetScopeUserId(AuthService::CurrentUserId());
  auto sync = std::make_shared<SyncService>(memory);
  ASSERT_TRUE(sync->Enabled());
  App::SetSync(sync, sync);

  // The system's run limit ends the run long before the 20 s grace period would.
  auto scheduler = std::make_shared<HeadlessBackgroundTaskScheduler>(1h, 100ms);
  BackgroundTaskScheduler::SetCurrent(scheduler);
  ShellLifecycle::RegisterBackgroundRefresh();
  ASSERT_NE(scheduler->Launch(ShellLifecycle::kRefreshTaskId), nullptr);
  testing::WaitUntil([&] { return !scheduler->Completions().empty(); });

  EXPECT_EQ(scheduler->Completions(), (std::vector<bool>{false}));
  EXPECT_EQ(scheduler->Submitted().size(), 1u);  // the next run was asked for before the wait
  EXPECT_EQ(Pending(), 1u);                      // no re-planning after an expiry
  // The sync it asked for went out and goes on by itself.
  const bool sent = server.WaitForRequests(1, 30s);
  std::string text = ReadFileBytes(log).value_or("");
  EXPECT_TRUE(sent) << text;
  auto count = [&](std::string_view line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Background refresh: sync requested"), 1u) << text;
  EXPECT_EQ(count("Background refresh expired"), 1u) << text;
  EXPECT_EQ(count("Background refresh cancelled"), 1u) << text;
  EXPECT_EQ(count("Background refresh done"), 0u) << text;

  // The sync run ends on its own once the server answers; nothing is left running.
  testing::WaitUntil([&] { return server.RequestCount() > 0 && !sync->IsSyncing(); });
  EXPECT_FALSE(sync->IsSyncing());
  sync->CancelAll();
  App::SetSync(nullptr, nullptr);
  sync.reset();
  memory->StopBackground();
  EXPECT_TRUE(memory->WaitForBackgroundWork(20s));
  memory.reset();
  AuthService::WaitForBackgroundWork();
  AuthService::ResetForTesting();
  CredentialStore::ResetForTesting();
  Keychain::ResetForTesting();
  Db::ResetForTesting();
}

}  // namespace
}  // namespace engram
