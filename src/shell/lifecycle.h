#pragma once
// What the application does when it becomes active or goes to the background, the background
// refresh task, and how reminders reach the notification center.

#include <chrono>
#include <memory>
#include <string>

namespace engram {

class BackgroundTask;
class DueNotices;
class ReminderNotifications;
class ReminderService;

class ShellLifecycle {
 public:
  static constexpr const char* kRefreshTaskId = "app.engram.refresh";

  // Installs the notifications used by everything below; start-up calls it before the
  // reminder service is configured.
  static void SetNotifications(std::shared_ptr<ReminderNotifications> notifications);
  static std::shared_ptr<ReminderNotifications> Notifications();
  // App::PresentReminder shows due reminders; the service's Due shows them and re-plans. What
  // no desktop notification can show goes to page_notices (may be null), for the open page.
  static void WireReminders(ReminderService& service,
                            std::shared_ptr<DueNotices> page_notices = nullptr);

  // Logs what was delivered, re-plans, and asks sync for a round 1500 ms later.
  static void OnForeground();
  // Saves the settings, re-plans and asks for the next background refresh. Never throws.
  static void OnBackground();

  // Registers the refresh task with the current background scheduler.
  static void RegisterBackgroundRefresh();
  static void ScheduleBackgroundRefresh();
  // One run: schedules the next, asks sync for a round and gives it `grace`, then re-plans.
  static void HandleBackgroundRefresh(std::shared_ptr<BackgroundTask> task,
                                      std::chrono::milliseconds grace = std::chrono::seconds(20));
};

}  // namespace engram
