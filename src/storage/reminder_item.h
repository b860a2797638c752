#pragma once
// The value records that carry reminders between the reminder service, the notifications and
// the API routes. Kept beside the record type so that every layer that shows reminders can
// name them without depending on the reminder service.

#include <optional>
#include <string>
#include <vector>

#include "storage/item.h"
#include "util/instant.h"

namespace engram {

// One open to-do and its reminder state. Without a state row: no NextAt, no Mode, count 0,
// no LastDecision. A paused reminder (the AI could not judge it) has no NextAt, and Paused says
// why in the words the page shows.
struct ReminderItem {
  engram::Item Item;
  std::optional<Instant> NextAt;
  std::optional<std::string> Mode;
  int RemindedCount = 0;
  std::optional<std::string> LastDecision;
  std::optional<std::string> Paused;
};

// The to-dos of one category, in event-date order.
struct ReminderGroup {
  std::string Category;
  std::vector<ReminderItem> Items;
};

}  // namespace engram
