// The status pill's controller on the headless pill: one install, captured titles and sync
// states shown in turn, and the pill hidden again after the last show's duration.

#include "shell/pill_controller.h"

#include <gtest/gtest.h>

#include <thread>

#include "settings/app.h"
#include "settings/app_events.h"

namespace engram {
namespace {

using namespace std::chrono_literals;

class PillControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App::ResetForTesting();
    PillController::ResetForTesting();
  }
  void TearDown() override { PillController::ResetForTesting(); }

  void Install(PillOptions options) {
    dispatcher_->RunSync(
        [&] { PillController::Install([this] { return pill_; }, options, dispatcher_); });
  }

  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return pred();
  }

  std::shared_ptr<HeadlessMainThreadDispatcher> dispatcher_ =
      std::make_shared<HeadlessMainThreadDispatcher>();
  std::shared_ptr<HeadlessOverlayPill> pill_ = std::make_shared<HeadlessOverlayPill>();
};

TEST_F(PillControllerTest, InstallGreetsOnceAndHidesAfterTheGreeting) {
  Install({.greeting = 30ms});
  Install({.greeting = 30ms});
  ASSERT_EQ(pill_->History().size(), 1u);
  EXPECT_EQ(pill_->Title(), PillController::kGreetingTitle);
  EXPECT_TRUE(pill_->Visible());
  EXPECT_TRUE(WaitFor([&] { return !pill_->Visible(); }));
}

TEST_F(PillControllerTest, ACaptureShowsItsTitleAndTheLastShowDecidesWhenThePillHides) {
  // Long enough that the second capture lands before the first one's hide would come.
  Install({.greeting = 10ms, .capture = 400ms});
  ASSERT_TRUE(WaitFor([&] { return !pill_->Visible(); }));
  AppEvents::RaiseItemIngested("Buy milk", "id-1");
  ASSERT_TRUE(WaitFor([&] { return pill_->Visible() && pill_->Detail() == "Buy milk"; }));
  EXPECT_EQ(pill_->Title(), PillController::kCaptureHeader);
  auto second_at = std::chrono::steady_clock::now();
  AppEvents::RaiseItemIngested("", "id-2");  // a record without a title: header and empty detail
  ASSERT_TRUE(WaitFor([&] { return pill_->History().size() == 3; }));
  EXPECT_EQ(pill_->Detail(), "");
  ASSERT_TRUE(WaitFor([&] { return !pill_->Visible(); }));
  // The first capture's hide did not cut the second one short.
  EXPECT_GE(std::chrono::steady_clock::now() - second_at, 400ms);
}

TEST_F(PillControllerTest, SyncStatesShowWithTheirHeaders) {
  Install({.greeting = 10ms, .sync_busy = 10s, .sync_idle = 20ms});
  struct Case {
    SyncState state;
    const char* detail;
    const char* header;
  } cases[] = {
      {SyncState::kBusy, "Sending 3 records", PillController::kSyncBusyHeader},
      {SyncState::kDone, "Up to date", PillController::kSyncIdleHeader},
      {SyncState::kFailed, "The account server answered 502 | down",
       PillController::kSyncFailedHeader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    AppEvents::RaiseSyncState(c.state, c.detail);
    ASSERT_TRUE(WaitFor([&] { return pill_->Detail() == c.detail; }));
    EXPECT_EQ(pill_->Title(), c.header);
  }
  EXPECT_TRUE(WaitFor([&] { return !pill_->Visible(); }));
}

TEST_F(PillControllerTest, AFailedInstallLeavesNoPillAndALaterOneTriesAgain) {
  dispatcher_->RunSync([&] { PillController::Install([] { return nullptr; }, {}, dispatcher_); });
  EXPECT_EQ(PillController::Instance(), nullptr);
  Install({.greeting = 10ms});
  EXPECT_NE(PillController::Instance(), nullptr);
}

}  // namespace
}  // namespace engram
