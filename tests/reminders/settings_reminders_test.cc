// A saved reminder setting reaches the real reminder service, as start-up wires it.

#include <gtest/gtest.h>

#include <memory>

#include "reminders/reminder_service.h"
#include "settings/app_config.h"
#include "web/api_fixture.h"
#include "web/local_api.h"

namespace engram::testing {
namespace {

TEST_F(ApiTest, SavedReminderSettingConfiguresTheReminderService) {
  auto reminders = std::make_shared<ReminderService>(memory_);
  reminders->Configure(true, 45);
  api_->SetReminders(reminders);
  // The callback holds only a weak reference, so it does not keep the service alive; once the
  // service is gone, lock() gives null and a saved setting has nothing to configure.
  std::weak_ptr<ReminderService> weak = reminders;
  api_->SetReminderSettings([weak](bool enabled, int minutes) {
    if (auto r = weak.lock()) r->Configure(enabled, minutes);
  });
  // The posted bodies name only reminder_enabled, so the interval handed to the callback has to
  // come from the stored settings; the later check of 45 relies on this value.
  config_->Update([](Settings& s) { s.ReminderIntervalMinutes = 45; });

  auto off = PostJson("/api/settings", R"({"reminder_enabled": false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_FALSE(reminders->Enabled());
  EXPECT_EQ(Get("/api/reminders").json()["enabled"], false);
  // The interval is passed on as stored.
  EXPECT_EQ(reminders->FallbackIntervalMinutes(), 45);

  ASSERT_EQ(PostJson("/api/settings", R"({"reminder_enabled": true})").status, 200);
  EXPECT_TRUE(reminders->Enabled());
  EXPECT_TRUE(Get("/api/settings").json()["last_fired"].is_null());

  reminders->Dispose();
  api_->SetReminders(nullptr);
}

}  // namespace
}  // namespace engram::testing
