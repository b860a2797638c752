#include "shell/lifecycle.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/background_tasks.h"
#include "platform/notification_center.h"
#include "reminders/reminder_notifications.h"
#include "settings/app.h"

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

  std::shared_ptr<HeadlessBackgroundTaskScheduler> scheduler_ = std::make_shared<HeadlessBackgroundTaskScheduler>(1h, 1h);
  std::shared_ptr<HeadlessNotificationCenter> center_ = std::make_shared<HeadlessNotificationCenter>();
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
  for (int i = 0; i < 4000 && scheduler_->Completions().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(scheduler_->Completions(), (std::vector<bool>{true}));
  EXPECT_EQ(scheduler_->Submitted().size(), 1u);  // the next run is asked for first
  EXPECT_EQ(Pending(), 0u);
}

}  // namespace
}  // namespace engram
