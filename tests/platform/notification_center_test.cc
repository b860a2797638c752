/*
 * Exercises the headless notification center, the headless background task scheduler and the app
 * lifecycle object with no desktop or phone behind them. The fixture tests add requests against a
 * hand-moved clock, and a timed request shows only after Advance has passed its due time and
 * FireDue has run. Callbacks write into captured locals that are asserted right after the call, so
 * those tests rely on the headless classes answering before they return. The timer tests use real
 * time instead and poll or wait on a condition variable. The current center and the lifecycle
 * handlers are process-wide, so the tests that set them clear them again.
 */
#include "platform/notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "platform/background_tasks.h"
#include "support/wait_until.h"

namespace engram {
namespace {

using namespace std::chrono_literals;

// Builds a request that comes due the given number of seconds after it is added. The delay goes in
// unchecked, so tests can also pass zero, negative, NaN or infinite values.
NotificationRequest Timed(const std::string& id, double seconds) {
  NotificationRequest r;
  r.id = id;
  r.content.title = "title " + id;
  r.trigger_seconds = seconds;
  return r;
}

// Gives each test its own center on a clock that starts at 09:00 UTC and moves only through
// Advance, so due times are exact and nothing has to sleep.
class HeadlessCenterTest : public ::testing::Test {
 protected:
  // Must stay above center_: members initialize in declaration order and center_ takes this clock.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(FromCivilUtc({2026, 3, 1, 9, 0, 0}));
  std::shared_ptr<HeadlessNotificationCenter> center_ =
      std::make_shared<HeadlessNotificationCenter>(clock_);

  // Returns the ids in the order the center lists them. The callback fills a local by reference,
  // so GetPending has to call back before it returns.
  std::vector<std::string> PendingIds() {
    std::vector<std::string> ids;
    center_->GetPending([&](std::vector<NotificationRequest> list, std::optional<std::string>) {
      for (auto& r : list) ids.push_back(r.id);
    });
    return ids;
  }
};

TEST_F(HeadlessCenterTest, ImmediateRequestIsShownAndDelivered) {
  NotificationRequest r;
  r.id = "now-1";
  r.content.user_info["record"] = "abc";
  // Starts non-empty so that a callback that never ran cannot pass for success, which is nullopt.
  std::optional<std::string> result = "not called";
  center_->Add(r, [&](std::optional<std::string> error) { result = error; });
  EXPECT_EQ(result, std::nullopt);
  ASSERT_EQ(center_->Shown().size(), 1u);
  EXPECT_EQ(center_->Shown()[0].content.user_info.at("record"), "abc");
  std::size_t delivered = 0;
  center_->GetDelivered([&](auto list, auto) { delivered = list.size(); });
  EXPECT_EQ(delivered, 1u);
  EXPECT_TRUE(PendingIds().empty());
}

TEST_F(HeadlessCenterTest, TimedRequestsWaitForTheClockAndFireInTurn) {
  center_->Add(Timed("a", 60), {});
  center_->Add(Timed("b", 120), {});
  center_->FireDue();
  EXPECT_TRUE(center_->Shown().empty());
  EXPECT_EQ(PendingIds(), (std::vector<std::string>{"a", "b"}));

  // 61 s lies past the 60 s of "a" and short of the 120 s of "b", so one FireDue shows "a" alone.
  clock_->Advance(std::chrono::duration_cast<Ticks>(61s));
  center_->FireDue();
  ASSERT_EQ(center_->Shown().size(), 1u);
  EXPECT_EQ(center_->Shown()[0].id, "a");
  // Once shown, a timed request is recorded without its trigger.
  EXPECT_FALSE(center_->Shown()[0].trigger_seconds.has_value());
  EXPECT_EQ(PendingIds(), (std::vector<std::string>{"b"}));
}

TEST_F(HeadlessCenterTest, SameIdReplacesAndRemovalOnlyTakesNamedIds) {
  center_->Add(Timed("a", 60), {});
  center_->Add(Timed("b", 60), {});
  center_->Add(Timed("a", 300), {});
  EXPECT_EQ(PendingIds(), (std::vector<std::string>{"b", "a"}));
  // An id that is not pending is passed over and does not keep "b" from being removed.
  center_->RemovePending({"b", "missing"});
  EXPECT_EQ(PendingIds(), (std::vector<std::string>{"a"}));
  clock_->Advance(std::chrono::duration_cast<Ticks>(120s));
  center_->FireDue();
  EXPECT_TRUE(center_->Shown().empty());  // the replacement moved "a" to 300 s
}

TEST_F(HeadlessCenterTest, BadTriggersAndFailedShowsStillCallBack) {
  // Delays that give no usable due time. Each must come back as an error through the callback and
  // leave nothing queued.
  struct Case {
    double seconds;
  } cases[] = {{0},
               {-3},
               {std::numeric_limits<double>::quiet_NaN()},
               {std::numeric_limits<double>::infinity()}};
  for (const auto& c : cases) {
    std::optional<std::string> result;
    bool called = false;
    center_->Add(Timed("x", c.seconds), [&](std::optional<std::string> error) {
      called = true;
      result = error;
    });
    EXPECT_TRUE(called) << c.seconds;
    EXPECT_TRUE(result.has_value()) << c.seconds;
  }
  EXPECT_TRUE(PendingIds().empty());

  // From here on even a valid immediate request fails, and its callback gets this text.
  center_->FailAddsWith("no display");
  std::optional<std::string> result;
  NotificationRequest now;
  now.id = "n";
  center_->Add(now, [&](std::optional<std::string> error) { result = error; });
  EXPECT_EQ(result, "no display");
  // Starts at 9 so that 0 proves the callback ran and found nothing delivered.
  std::size_t delivered = 9;
  center_->GetDelivered([&](auto list, auto) { delivered = list.size(); });
  EXPECT_EQ(delivered, 0u);
}

TEST_F(HeadlessCenterTest, ResponsesReachTheHandlerWithTheRequest) {
  std::vector<std::pair<std::string, std::string>> seen;
  int completions = 0;
  // Pairs the action with the record stored in user_info, which shows that the original request
  // comes back with the answer. The count check avoids at() throwing when the key is absent.
  center_->SetResponseHandler([&](const NotificationResponse& r, std::function<void()> done) {
    seen.emplace_back(r.action, r.request.content.user_info.count("record")
                                    ? r.request.content.user_info.at("record")
                                    : "");
    done();
    // Counted after done() returns, so 2 means the handler ran to its end twice and the refused
    // responses never got here.
    ++completions;
  });
  NotificationRequest r;
  r.id = "n1";
  r.content.user_info["record"] = "rec-1";
  center_->Add(r, {});
  EXPECT_FALSE(center_->Respond("unknown", "done"));
  EXPECT_TRUE(center_->Respond("n1", "done"));
  // "done" left the request delivered, so it can be answered again; dismissing reaches the handler
  // too, but takes the request off the list.
  EXPECT_TRUE(center_->Respond("n1", NotificationResponse::kDismissAction));
  EXPECT_FALSE(center_->Respond("n1", "snooze"));  // dismissed: no longer delivered
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"done", "rec-1"},
                                                                    {"dismiss", "rec-1"}}));
  EXPECT_EQ(completions, 2);
}

TEST_F(HeadlessCenterTest, AThrowingHandlerDoesNotReachTheCaller) {
  // Throws without calling done, so the center has to contain the exception itself.
  center_->SetResponseHandler(
      [](const NotificationResponse&, std::function<void()>) { throw std::runtime_error("x"); });
  NotificationRequest r;
  r.id = "n1";
  center_->Add(r, {});
  EXPECT_NO_THROW(center_->Respond("n1", "done"));
}

TEST(HeadlessCenterTimerTest, OurTimerShowsATimedRequestWhenItsTimeComes) {
  // Built without a clock argument, this center shows the request from its own timer in real time,
  // so the test polls and never calls FireDue.
  auto center = std::make_shared<HeadlessNotificationCenter>();
  center->Add(Timed("soon", 0.02), {});
  ASSERT_TRUE(testing::WaitUntil([&] { return !center->Shown().empty(); }));
  ASSERT_EQ(center->Shown().size(), 1u);
  EXPECT_EQ(center->Shown()[0].id, "soon");
}

TEST(HeadlessCenterTimerTest, ACenterGoneBeforeItsTimerIsNotTouched) {
  auto gone = std::make_shared<HeadlessNotificationCenter>();
  gone->Add(Timed("late", 0.01), {});
  // Gives up the test's reference while the 10 ms request is normally still waiting.
  gone.reset();
  // A center that lives on, whose request comes due after the gone one's: once it shows, the
  // gone center's time has passed too, its request was shown nowhere and nothing used the
  // freed center (a sanitizer build stops at such a use).
  auto center = std::make_shared<HeadlessNotificationCenter>();
  center->Add(Timed("later", 0.02), {});
  ASSERT_TRUE(testing::WaitUntil([&] { return !center->Shown().empty(); }));
  ASSERT_EQ(center->Shown().size(), 1u);
  EXPECT_EQ(center->Shown()[0].id, "later");
}

TEST(CurrentCenterTest, DefaultsToHeadlessAndKeepsWhatIsInstalled) {
  auto mine = std::make_shared<HeadlessNotificationCenter>();
  NotificationCenter::SetCurrent(mine);
  EXPECT_EQ(NotificationCenter::Current(), mine);
  // Clearing the installed center makes Current fall back to another one and keeps this test's
  // center from leaking into later tests.
  NotificationCenter::SetCurrent(nullptr);
  EXPECT_NE(NotificationCenter::Current(), nullptr);
  EXPECT_NE(NotificationCenter::Current(), mine);
  EXPECT_NE(NotificationCenter::Create(true), nullptr);
}

TEST(HeadlessBackgroundTasksTest, LaunchRunsTheHandlerAndRecordsCompletion) {
  // An hour for both the period and the run limit keeps either timer out of this test, so Launch
  // alone starts a run.
  auto scheduler = std::make_shared<HeadlessBackgroundTaskScheduler>(1h, 1h);
  EXPECT_TRUE(scheduler->Register("refresh", [](std::shared_ptr<BackgroundTask> task) {
    task->SetTaskCompleted(true);
    task->SetTaskCompleted(false);  // a second report is ignored
  }));
  // A name takes one handler: the second is refused and the first stays, as the recorded
  // completion below shows.
  EXPECT_FALSE(scheduler->Register("refresh", [](std::shared_ptr<BackgroundTask>) {}));
  EXPECT_EQ(scheduler->Launch("other"), nullptr);
  ASSERT_NE(scheduler->Launch("refresh"), nullptr);
  EXPECT_EQ(scheduler->Completions(), (std::vector<bool>{true}));
  EXPECT_EQ(scheduler->Submit({"refresh", {}}), std::nullopt);
  EXPECT_EQ(scheduler->Submit({"refresh", {}}), std::nullopt);
  EXPECT_EQ(scheduler->Submitted().size(), 2u);
}

TEST(HeadlessBackgroundTasksTest, ARunThatOutlastsItsLimitIsExpired) {
  // The 10 ms run limit does the work here, because the handler never reports completion itself.
  auto scheduler = std::make_shared<HeadlessBackgroundTaskScheduler>(1h, 10ms);
  std::mutex m;
  std::condition_variable cv;
  bool expired = false;
  std::shared_ptr<BackgroundTask> held;
  scheduler->Register("refresh", [&](std::shared_ptr<BackgroundTask> task) {
    // Keeps the task alive after the handler returns, so the raw pointer below stays valid when
    // the limit strikes.
    held = task;
    // Takes a raw pointer because a shared_ptr stored in the task's own expiration handler would
    // make the task keep itself alive.
    task->SetExpirationHandler([&, raw = task.get()] {
      // Reported before expired is set, so the completion is already recorded when the waiting
      // test wakes.
      raw->SetTaskCompleted(false);
      std::lock_guard l(m);
      expired = true;
      cv.notify_all();
    });
  });
  scheduler->Launch("refresh");
  std::unique_lock l(m);
  ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return expired; }));
  l.unlock();
  EXPECT_EQ(scheduler->Completions(), (std::vector<bool>{false}));
  held.reset();
}

TEST(HeadlessBackgroundTasksTest, ThePeriodicTimerLaunchesEveryRegisteredTask) {
  auto scheduler = std::make_shared<HeadlessBackgroundTaskScheduler>(5ms, 1h);
  auto runs = std::make_shared<std::atomic<int>>(0);  // a late tick may outlive the test's frame
  scheduler->Register("refresh", [runs](std::shared_ptr<BackgroundTask> task) {
    ++*runs;
    task->SetTaskCompleted(true);
  });
  scheduler->Start();
  scheduler->Start();
  // Two runs rather than one show that the timer repeats.
  EXPECT_TRUE(testing::WaitUntil([&] { return runs->load() >= 2; }));
  scheduler.reset();
}

TEST(AppLifecycleTest, ReportsReachTheInstalledHandlers) {
  std::vector<std::string> seen;
  // The handlers go by position: became active, will resign, entered background. The reports come
  // in another order so that a mix-up would show.
  AppLifecycle::Shared().SetHandlers({[&] { seen.push_back("active"); },
                                      [&] { seen.push_back("resign"); },
                                      [&] { seen.push_back("background"); }});
  AppLifecycle::Shared().ReportWillResignActive();
  AppLifecycle::Shared().ReportEnteredBackground();
  AppLifecycle::Shared().ReportBecameActive();
  // Replaces all three with empty handlers, so the next report adds nothing and no lambda is left
  // pointing at the local seen.
  AppLifecycle::Shared().SetHandlers({});
  AppLifecycle::Shared().ReportBecameActive();
  EXPECT_EQ(seen, (std::vector<std::string>{"resign", "background", "active"}));
}

}  // namespace
}  // namespace engram
