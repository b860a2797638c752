#pragma once
// Due reminders waiting for the open page. When no desktop notification can show a reminder
// (headless, or the notification center failed), the reminder run's handler leaves it here and
// the page, which asks every few seconds, shows it with Done and Snooze. A notice stays until
// the user answers it (Done or Snooze, from the page or the review), its to-do is no longer
// open, or the reminder fires again (then it is replaced). Kept in memory, per user; any thread.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/reminder_item.h"
#include "util/instant.h"

namespace engram {

class DueNotices {
 public:
  struct Notice {
    std::string UserId;
    std::string Id;  // the record's
    std::string Title;
    std::optional<std::string> Todo;
    std::optional<std::string> EventDate;
    int Reminded = 0;
    Instant FiredAt = ZeroInstant();
  };

  // More than a person reads at once; the oldest go first.
  static constexpr std::size_t kMaxNotices = 200;

  // Each reminder of the groups, for its record's user, fired at `at`.
  void Add(const std::vector<ReminderGroup>& groups, Instant at);
  void Remove(const std::string& user_id, const std::vector<std::string>& ids);
  // The user's notices, the latest fired first.
  std::vector<Notice> For(const std::string& user_id) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Notice> notices_;  // oldest first
};

}  // namespace engram
