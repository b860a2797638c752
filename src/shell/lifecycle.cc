/*
 * Connects application events to reminder notifications, sync and the background refresh task. One
 * process-wide notifications object sits behind a mutex; each event fetches it when needed and
 * does without it when none is installed. Becoming active, going to the background and a refresh
 * run all end up in the same re-planning step, and the last two also ask for the next refresh.
 * Failures are logged where they happen.
 */
#include "shell/lifecycle.h"

#include <mutex>

#include "platform/background_tasks.h"
#include "reminders/reminder_notifications.h"
#include "reminders/reminder_service.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "shell/boot.h"
#include "sync/sync_service.h"
#include "util/cancellation.h"
#include "util/executor.h"
#include "util/log.h"
#include "web/due_notices.h"

namespace engram {
namespace {

std::mutex& NotificationsMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<ReminderNotifications>& NotificationsSlot() {
  // Allocated once and never freed, so static destruction at exit cannot release the notifications
  // while another thread still uses them.
  static auto* slot = new std::shared_ptr<ReminderNotifications>();
  return *slot;
}

void Reconcile() {
  if (auto n = ShellLifecycle::Notifications()) n->Reconcile(App::Reminder().get());
}

}  // namespace

void ShellLifecycle::SetNotifications(std::shared_ptr<ReminderNotifications> notifications) {
  std::lock_guard lock(NotificationsMutex());
  NotificationsSlot() = std::move(notifications);
}

// Returns a copy taken under the mutex: the object stays alive through the caller's use even if
// SetNotifications replaces it meanwhile, and the mutex is not held during that use.
std::shared_ptr<ReminderNotifications> ShellLifecycle::Notifications() {
  std::lock_guard lock(NotificationsMutex());
  return NotificationsSlot();
}

void ShellLifecycle::WireReminders(ReminderService& service,
                                   std::shared_ptr<DueNotices> page_notices) {
  // What no desktop notification shows waits for the open page.
  auto to_page = [page_notices](const std::vector<ReminderGroup>& groups) {
    if (page_notices) page_notices->Add(groups, NowUtc());
  };
  // Looks the notifications up on each call rather than at wiring time, so an object installed or
  // replaced later is the one used. The captured shared pointer keeps the page notices alive as
  // long as the handlers.
  App::SetPresentReminder([to_page](ReminderService&, const std::vector<ReminderGroup>& groups) {
    if (auto n = Notifications()) n->ShowReminder(groups, to_page);
  });
  service.AddDueHandler([to_page](const std::vector<ReminderGroup>& groups) {
    try {
      if (auto n = Notifications()) {
        n->ShowReminder(groups, to_page);
        n->Reconcile(App::Reminder().get());
      }
    } catch (const std::exception& e) {
      LogInfo(std::string("Showing due reminders failed: ") + e.what());
    }
  });
}

void ShellLifecycle::OnForeground() {
  try {
    LogInfo("Became active");
    if (auto n = Notifications()) n->LogDelivered();
    Reconcile();
    if (auto sync = App::Sync(); sync && sync->Enabled()) sync->RequestSync(1500);
  } catch (const std::exception& e) {
    LogInfo(std::string("Becoming active failed: ") + e.what());
  }
}

void ShellLifecycle::OnBackground() {
  try {
    Boot::SaveSettings();
    LogInfo("Going to the background: settings saved");
  } catch (const std::exception& e) {
    LogInfo(std::string("Saving the settings failed: ") + e.what());
  }
  // A separate try, so that settings that cannot be saved do not cost the re-planning or the next
  // refresh.
  try {
    Reconcile();
  } catch (const std::exception& e) {
    LogInfo(std::string("Re-planning reminder notifications failed: ") + e.what());
  }
  ScheduleBackgroundRefresh();
}

void ShellLifecycle::RegisterBackgroundRefresh() {
  try {
    bool ok = BackgroundTaskScheduler::Current()->Register(
        kRefreshTaskId,
        [](std::shared_ptr<BackgroundTask> task) { HandleBackgroundRefresh(std::move(task)); });
    LogInfo(std::string("Background refresh: ") + (ok ? "registered" : "not registered"));
  } catch (const std::exception& e) {
    LogInfo(std::string("Background refresh registration failed: ") + e.what());
  }
}

void ShellLifecycle::ScheduleBackgroundRefresh() {
  try {
    auto error = BackgroundTaskScheduler::Current()->Submit(
        {kRefreshTaskId, NowUtc() + std::chrono::seconds(900)});
    LogInfo(error ? "Background refresh not scheduled: " + *error
                  : std::string("Background refresh scheduled"));
  } catch (const std::exception& e) {
    LogInfo(std::string("Background refresh not scheduled: ") + e.what());
  }
}

void ShellLifecycle::HandleBackgroundRefresh(std::shared_ptr<BackgroundTask> task,
                                             std::chrono::milliseconds grace) {
  LogInfo("Background refresh started");
  // Asked for before the work starts, so the chain of refreshes goes on even when this run fails
  // or expires.
  ScheduleBackgroundRefresh();
  // Shared by the expiration handler and the posted job, since either may outlive the other.
  auto source = std::make_shared<CancellationSource>();
  task->SetExpirationHandler([source] {
    LogInfo("Background refresh expired");
    source->Cancel();
  });
  Executor::Shared().Post([task, source, grace] {
    bool success = false;
    try {
      auto token = source->Token();
      if (auto sync = App::Sync(); sync && sync->Enabled()) {
        LogInfo("Background refresh: sync requested");
        sync->RequestSync(0);
        token.SleepFor(grace);
      }
      // An expiry during the wait ends the run here, before re-planning, and success stays false.
      // With sync off there is no wait and this is reached at once.
      token.ThrowIfCancelled();
      LogInfo("Background refresh: re-planning notifications");
      Reconcile();
      success = true;
      LogInfo("Background refresh done");
    } catch (const OperationCancelled&) {
      LogInfo("Background refresh cancelled");
    } catch (const std::exception& e) {
      LogInfo(std::string("Background refresh failed: ") + e.what());
    }
    // Stands after the catch blocks so that a cancelled or failed run is also reported as
    // finished, with false.
    task->SetTaskCompleted(success);
  });
}

}  // namespace engram
