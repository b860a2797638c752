#pragma once
// The zones that time tests run their cases through, and local wall-clock readings in the zone
// that SetLocalTimeZone has pinned.

#include <string>

#include "util/instant.h"

namespace engram::testing {

// UTC; New York (behind UTC, with DST); Kolkata (a half-hour offset); Chatham (+12:45, with
// DST); Kiritimati (+14); Berlin (with DST).
inline constexpr const char* kTestZones[] = {
    "UTC",          "America/New_York", "Asia/Kolkata", "Pacific/Chatham", "Pacific/Kiritimati",
    "Europe/Berlin"};

// The instant at which a UTC clock reads this date and time.
inline Instant UtcAt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0,
                     std::int64_t ticks = 0) {
  return FromCivilUtc(CivilTime{y, mo, d, h, mi, s, ticks});
}

// The instant at which the pinned zone's clock reads this date and time (its first occurrence
// in a repeated hour).
inline Instant LocalAt(int y, int mo, int d, int h = 0, int mi = 0) {
  return FromLocal(CivilTime{y, mo, d, h, mi});
}

// Pins the zone for one scope and puts the previous one back at its end.
class ZoneScope {
 public:
  explicit ZoneScope(const std::string& zone) : previous_(LocalTimeZoneId()) {
    SetLocalTimeZone(zone);
  }
  ~ZoneScope() { SetLocalTimeZone(previous_); }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::string previous_;
};

}  // namespace engram::testing
