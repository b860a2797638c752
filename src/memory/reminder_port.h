#pragma once
// What the reminder routes, the weekly review and the snoozed to-dos ask of the reminder
// service. The service lives above the layers that ask; start-up hands it to
// LocalApi::SetReminders. Every member may run on any thread, at the same
// time as a reminder run.

#include <optional>
#include <string>
#include <vector>

#include "storage/reminder_item.h"
#include "util/instant.h"

namespace engram {

class ReminderPort {
 public:
  // Texts the reminder service shares with the review routes.
  static constexpr const char* kModeHabit = "habit";
  static constexpr const char* kDecisionContinue = "snooze";
  static constexpr const char* kDefaultCategory = "Other";
  static constexpr const char* kRatingLater = "later";
  // Seven characters that the review's done list strips from a rating decision.
  static constexpr const char* kRatingPrefix = "rated: ";
  // The notifications' done action; the review's done action is the same text.
  static constexpr const char* kDoneAction = "done";

  // A closed reminder as the review lists it.
  struct DoneReminder {
    std::string ItemId;
    std::string Text;
    Instant DoneAt = ZeroInstant();
    std::optional<std::string> How;
  };

  virtual ~ReminderPort() = default;
  virtual bool Enabled() const = 0;
  virtual std::optional<Instant> LastFiredUtc() const = 0;
  // The signed-in user's open to-dos, grouped; include_all also lists those not yet due.
  // Throws when the to-dos cannot be read.
  virtual std::vector<ReminderGroup> Collect(bool include_all) = 0;
  // Closes the reminder and clears the record's to-do; logs and swallows failures.
  virtual void Complete(const std::string& id) = 0;
  // Holds the reminders back for minutes (below 1 counts as 1); logs and swallows failures.
  virtual void Snooze(const std::vector<std::string>& ids, int minutes) = 0;
  // The open to-dos with their state: include_all lists every one that is neither closed nor
  // snoozed now. Empty while nobody is signed in.
  virtual std::vector<ReminderItem> Active(bool include_all) = 0;
  // The signed-in user's reminders closed at or after since, newest first; empty on failure.
  virtual std::vector<DoneReminder> DoneSince(Instant since) = 0;
  // Reschedules after a rating; logs and swallows failures.
  virtual void Rate(const std::string& id, const std::string& rating) = 0;
};

}  // namespace engram
