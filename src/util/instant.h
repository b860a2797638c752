#pragma once
// Time points used throughout Engram: UTC instants in 100 ns ticks, an injectable
// clock, and conversions between UTC and the device's local wall-clock time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace engram {

using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
// A UTC instant. Covers year 1 to 9999 with room to spare.
using Instant = std::chrono::sys_time<Ticks>;

// The zero instant (0001-01-01T00:00:00Z), the value of a date-time that was never set.
Instant ZeroInstant();
inline bool IsZero(Instant t) { return t == ZeroInstant(); }
// The last instant of year 9999 in UTC. ZeroInstant() to MaxInstant() is the range that the ISO
// text forms can write and read back.
Instant MaxInstant();
inline bool InIsoRange(Instant t) { return t >= ZeroInstant() && t <= MaxInstant(); }

// A wall-clock reading without zone.
struct CivilTime {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int64_t ticks = 0;  // sub-second part in 100 ns ticks
  int day_of_week = 0;     // 0 = Sunday; filled by ToLocal
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant Now() const = 0;
  // The process clock: the system's real time.
  static std::shared_ptr<Clock> System();
};

// A clock that only moves when told to; for tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start);
  Instant Now() const override;
  void Set(Instant t);
  void Advance(Ticks d);

 private:
  std::atomic<std::int64_t> ticks_;
};

Instant NowUtc();  // Clock::System()->Now()

// The time since the machine booted, sleep included (CLOCK_BOOTTIME): it only moves forward,
// whatever is done to the wall clock. Readings compare within one boot only.
Ticks ElapsedSinceBoot();
// The kernel's id of the current boot; empty when it cannot be read.
const std::string& BootId();

// Floors to whole microseconds.
Instant FloorToMicros(Instant t);

// The device's time zone. Defaults to the zone of the environment (TZ or /etc/localtime);
// tests pin it with SetLocalTimeZone("Europe/Berlin").
void SetLocalTimeZone(const std::string& iana_id);
std::string LocalTimeZoneId();
// Offset of local time from UTC at the given instant.
std::chrono::seconds LocalOffsetAt(Instant t);
CivilTime ToLocal(Instant t);
CivilTime ToCivilUtc(Instant t);
// Interprets a wall-clock reading as local time (the zone's rules for that date, DST
// included); a reading in a DST gap or overlap takes the earlier offset.
Instant FromLocal(const CivilTime& c);
// As FromLocal, but a reading in the hour that a fall-back repeats is its second occurrence.
Instant FromLocalLater(const CivilTime& c);
// The local calendar date of an instant as days since 1970-01-01, and the instant at which a
// local calendar day begins (its first existing moment when a DST change skips midnight).
std::int64_t LocalDayNumber(Instant t);
Instant LocalDayStart(std::int64_t day_number);
// "+05:30", "-05:00", "+00:00": the local zone's offset from UTC at t.
std::string FormatUtcOffset(Instant t);
Instant FromCivilUtc(const CivilTime& c);
// Days since 1970-01-01 for a civil date, and back; proleptic Gregorian.
std::int64_t DaysFromCivil(int y, int m, int d);

// "yyyy-MM-ddTHH:mm:ss.ffffffZ", floored to microseconds. An instant outside the ISO range is
// written as the nearer end of it, so the text always parses back.
std::string FormatIsoUtc(Instant t);
// Local time as "yyyy-MM-dd HH:mm:ss".
std::string FormatLocal(Instant t, const char* pattern = "%Y-%m-%d %H:%M:%S");
// The English name of a day of the week, 0 = Sunday (CivilTime::day_of_week); any other
// number is Sunday too. The AI prompts, written in English, name the weekday with it.
std::string WeekdayName(int day_of_week);
// Parses ISO-8601 date or date-time text. A trailing Z or offset is honoured; text
// without a zone is local time. Returns UTC, or nothing for blank or unparsable text and for
// a time that lies outside years 1 to 9999 once converted to UTC.
std::optional<Instant> ParseIsoToUtc(const std::string& text);
// ParseIsoToUtc that also tells a well-formed time outside the ISO range (a year of 0000, or
// an offset that carries the time past either end) from text that is no time at all.
struct IsoParse {
  std::optional<Instant> value;
  bool out_of_range = false;
  bool zoned = false;  // the text named its zone (Z or an offset); else it was local time
};
// With date_is_day_end, a date without a time of day reads as the end of that day (the start
// of the next one, in the same zone): what a range "to" that date means. The last day of year
// 9999 then ends at MaxInstant().
IsoParse ParseIsoChecked(const std::string& text, bool date_is_day_end = false);

}  // namespace engram
