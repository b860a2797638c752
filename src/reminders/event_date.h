#pragma once
// Reads the free text of a record's event date (written by the AI, the rules, the user or
// another device) as a point in time, so that reminders can be ordered and planned by it.

#include <optional>
#include <string_view>

#include "util/instant.h"

namespace engram {

struct EventDate {
  Instant at{};           // a date alone is the start of that local day
  bool has_time = false;  // the text named a time of day
};

// The date at the start of text, in one of these shapes, with an optional time "HH:mm" or
// "HH:mm:ss" after it (and, for the ISO shape, a zone): 2026-12-20, 2026/12/20, 2026.12.20,
// 2026年12月20日, 20/12/2026 and 20.12.2026 (day first; 12/20/2026 is read month first
// because 20 cannot be a month), Dec 20, 20 December 2026, December 20th, 2026. A date
// without a year is the occurrence nearest to now. Anything after the date and time is
// ignored. Nothing for text that starts with no such date or names an impossible one.
std::optional<EventDate> ParseEventDate(std::string_view text, Instant now);

}  // namespace engram
