#pragma once
// The reminders' side of the notification center: due reminders as one grouped notification,
// one timed notification per upcoming reminder (replaced as a whole by Reconcile) where the
// center delivers them while Engram is closed, and the "done" and "snooze" answers turned into
// reminder operations. "Done" and a plain click ("Open") bring Engram's window forward, the
// click with the to-do it names on show (App::ShowWindow).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "memory/reminder_port.h"
#include "platform/notification_center.h"
#include "settings/callback_list.h"
#include "storage/reminder_item.h"
#include "util/instant.h"
#include "util/timers.h"

namespace engram {

class ReminderService;

class ReminderNotifications {
 public:
  static constexpr const char* kCategory = "engram.reminder";
  static constexpr const char* kDoneAction = ReminderPort::kDoneAction;
  static constexpr const char* kSnoozeAction = "snooze";
  static constexpr const char* kThread = "engram.reminders";
  static constexpr const char* kRecordKey = "record_id";
  static constexpr const char* kImmediatePrefix = "engram.now.";
  static constexpr const char* kScheduledPrefix = "engram.at.";
  static constexpr int kMaxScheduled = 60;
  static constexpr int kBodyLines = 6;
  static constexpr int kSnoozeMinutes = 10;

  struct Entry {
    std::string record_id;
    std::string line;
    std::string detail;
    Instant fire_at{};
  };

  explicit ReminderNotifications(std::shared_ptr<NotificationCenter> center,
                                 std::shared_ptr<Clock> clock = Clock::System());
  ~ReminderNotifications();

  // Registers the category with its two actions and the handler of the answers.
  void Bootstrap();
  // Asks for permission once per instance; the answer reaches the status handlers.
  void RequestAuthorization();
  // Called with the authorization status after the permission request, on the center's thread.
  SubscriptionId AddStatusHandler(std::function<void(NotificationAuthorization)> handler) {
    return status_changed_.Add(std::move(handler));
  }
  void RemoveStatusHandler(SubscriptionId id) { status_changed_.Remove(id); }

  // One notification for every due reminder that has a record; nothing without one. When it
  // cannot reach the screen (a center that shows nothing, or one that failed), not_shown gets
  // the groups, on the center's thread.
  void ShowReminder(const std::vector<ReminderGroup>& groups,
                    std::function<void(const std::vector<ReminderGroup>&)> not_shown = {});
  // Replaces the timed notifications by the first kMaxScheduled entries more than 1 s ahead;
  // dropped while another replacement waits for the center.
  void ReplaceScheduled(const std::vector<Entry>& entries);
  void CancelAllScheduled();
  void LogDelivered();

  // Re-plans the timed notifications from the open reminders; removes them all when there is
  // no service, reminders are off, nobody is signed in, or the center would show them only
  // while Engram runs (the reminder runs show each due reminder then, so a timed one would
  // show it a second time).
  void Reconcile(ReminderService* service);

  // The answers: done completes the record's reminder, snooze puts every open one off.
  void MarkReminderDone(ReminderService* service, const std::string& id);
  void SnoozeAllReminders(ReminderService* service, int minutes);

  // Bullet lines of the first six to-dos, and a tail with the number of the rest.
  static std::string BuildBody(const std::vector<ReminderItem>& items);
  // One line: tabs and newlines become spaces, trimmed, cut to max code points plus "…".
  static std::string Trim(const std::optional<std::string>& text, std::size_t max);
  // The entries of the open reminders due more than 1 s after now, earliest first.
  static std::vector<Entry> EntriesFor(const std::vector<ReminderItem>& items, Instant now);

  // Re-plans on the timer service: first after `first`, then every `every`; a second Start
  // replaces the timer. The instance outlives its timer (start-up keeps it for the life of
  // the process; the destructor stops the timer). Failures of a tick are logged and the next tick
  // tries again.
  void Start(std::chrono::steady_clock::duration first = std::chrono::seconds(5),
             std::chrono::steady_clock::duration every = std::chrono::seconds(15));
  void SafeReconcile();

  bool ReplacingForTesting() const { return replacing_.load(); }

 private:
  std::shared_ptr<NotificationCenter> center_;
  std::shared_ptr<Clock> clock_;
  std::atomic<bool> asked_{false};
  std::atomic<bool> replacing_{false};
  CallbackList<NotificationAuthorization> status_changed_;
  std::mutex timer_mutex_;  // guards timer_
  TimerHandle timer_;
};

}  // namespace engram
