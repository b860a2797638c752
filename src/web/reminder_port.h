#pragma once
// What the reminder routes ask of the reminder service. The service lives above the web layer;
// start-up hands it to LocalApi::SetReminders. Every member may run on any thread, at the same
// time as a reminder run.

#include <optional>
#include <string>
#include <vector>

#include "storage/reminder_item.h"
#include "util/instant.h"

namespace engram {

class ReminderPort {
 public:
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
};

}  // namespace engram
