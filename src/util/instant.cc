/*
 * Turns 100 ns UTC tick counts into civil readings and back with integer day arithmetic, and asks
 * ICU only for the local zone's offset. Local conversions shift an instant by that offset and then
 * reuse the UTC routines; parsing runs the same path backwards. The zone is one process-wide
 * object, created at first use and replaceable, and is touched only under its mutex.
 */
#include "util/instant.h"

#include <unicode/basictz.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>

namespace engram {
namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerDay = kTicksPerSecond * 86400;

std::mutex& ZoneMutex() {
  static std::mutex m;
  return m;
}

// Hands out the pointer by reference so that a caller can replace it. The slot owns its zone, and
// callers hold ZoneMutex().
icu::BasicTimeZone*& ZoneSlot() {
  static icu::BasicTimeZone* zone = nullptr;
  return zone;
}

// Call with ZoneMutex() held; it does not lock by itself because std::mutex is not recursive. The
// pointer is good only until the lock is released, since SetLocalTimeZone deletes the old zone.
icu::BasicTimeZone* ZoneLocked() {
  auto*& zone = ZoneSlot();
  if (!zone) {
    icu::TimeZone* tz = icu::TimeZone::detectHostTimeZone();
    zone = dynamic_cast<icu::BasicTimeZone*>(tz);
    if (!zone) {
      delete tz;
      // ICU owns the object behind getGMT(), so the slot takes a clone that it may delete later.
      zone = dynamic_cast<icu::BasicTimeZone*>(icu::TimeZone::getGMT()->clone());
    }
  }
  return zone;
}

double ToUDate(Instant t) {
  // Floors rather than truncates, so instants before 1970 also round down: tick -1 becomes -1 ms,
  // not 0.
  return static_cast<double>(
      std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

class SystemClock final : public Clock {
 public:
  Instant Now() const override {
    return std::chrono::time_point_cast<Ticks>(std::chrono::system_clock::now());
  }
};

// Wants exactly count digits. On failure p and out may already have moved, so the caller has to
// give up the parse.
bool ReadDigits(const char*& p, const char* end, int count, int& out) {
  out = 0;
  for (int i = 0; i < count; ++i) {
    if (p >= end || *p < '0' || *p > '9') return false;
    out = out * 10 + (*p - '0');
    ++p;
  }
  return true;
}

}  // namespace

Instant ZeroInstant() { return Instant{Ticks{DaysFromCivil(1, 1, 1) * kTicksPerDay}}; }

// One tick before year 10000, hence 9999-12-31T23:59:59.9999999.
Instant MaxInstant() { return Instant{Ticks{DaysFromCivil(10000, 1, 1) * kTicksPerDay - 1}}; }

std::shared_ptr<Clock> Clock::System() {
  static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(Instant start) : ticks_(start.time_since_epoch().count()) {}
Instant ManualClock::Now() const { return Instant{Ticks{ticks_.load()}}; }
void ManualClock::Set(Instant t) { ticks_.store(t.time_since_epoch().count()); }
// An atomic add, so advances made by several threads at once add up.
void ManualClock::Advance(Ticks d) { ticks_.fetch_add(d.count()); }

Instant NowUtc() { return Clock::System()->Now(); }

Ticks ElapsedSinceBoot() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::duration_cast<Ticks>(std::chrono::seconds(ts.tv_sec) +
                                           std::chrono::nanoseconds(ts.tv_nsec));
}

const std::string& BootId() {
  // Read once per process; a failed read is kept too, as an empty string.
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
  }();
  return id;
}

Instant FloorToMicros(Instant t) {
  std::int64_t ticks = t.time_since_epoch().count();
  std::int64_t r = ticks % 10;
  // C++ remainders take the dividend's sign. For tick -3 the remainder -3 becomes 7 and the result
  // is -10; without this step it would be 0, which is later than the input.
  if (r < 0) r += 10;
  return Instant{Ticks{ticks - r}};
}

std::int64_t DaysFromCivil(int y, int m, int d) {
  // Counts years from March, so a leap day falls at the end of its year. 1970-01-01 becomes year
  // 1969, era 4, year of era 369, day of year 306 and day of era 135080; 4 * 146097 + 135080 -
  // 719468 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilTime ToCivilUtc(Instant t) {
  std::int64_t ticks = t.time_since_epoch().count();
  std::int64_t days = ticks / kTicksPerDay;
  std::int64_t rem = ticks % kTicksPerDay;
  // Makes the time of day non-negative before 1970: tick -1 becomes day -1 with 863999999999
  // ticks, the last tick of 1969-12-31.
  if (rem < 0) {
    rem += kTicksPerDay;
    --days;
  }
  CivilTime c;
  // civil_from_days
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. Day 1460, the leap day closing the fourth
  // year, gives 1459 / 365 = 3 and so stays in that year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0. Day of year 306 gives mp 10 and day 1, which the next lines turn
  // into 1 January; January and February then belong to the following civil year.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<int>(y + (m <= 2));
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  std::int64_t secs = rem / kTicksPerSecond;
  c.ticks = rem % kTicksPerSecond;
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>((secs / 60) % 60);
  c.second = static_cast<int>(secs % 60);
  std::int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  if (wd < 0) wd += 7;
  c.day_of_week = static_cast<int>(wd);
  return c;
}

// Checks no ranges and ignores day_of_week. Excess time carries over: hour 24 is the next
// midnight.
Instant FromCivilUtc(const CivilTime& c) {
  std::int64_t ticks =
      DaysFromCivil(c.year, c.month, c.day) * kTicksPerDay +
      (static_cast<std::int64_t>(c.hour) * 3600 + c.minute * 60 + c.second) * kTicksPerSecond +
      c.ticks;
  return Instant{Ticks{ticks}};
}

void SetLocalTimeZone(const std::string& iana_id) {
  icu::TimeZone* tz = icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(iana_id));
  auto* basic = dynamic_cast<icu::BasicTimeZone*>(tz);
  if (!basic) {
    delete tz;
    return;
  }
  // Readers use the zone under this same lock, so none can still hold the old one when it is
  // deleted. The slot takes ownership of the new zone.
  std::lock_guard lock(ZoneMutex());
  delete ZoneSlot();
  ZoneSlot() = basic;
}

std::string LocalTimeZoneId() {
  std::lock_guard lock(ZoneMutex());
  icu::UnicodeString id;
  ZoneLocked()->getID(id);
  std::string out;
  id.toUTF8String(out);
  return out;
}

std::chrono::seconds LocalOffsetAt(Instant t) {
  std::lock_guard lock(ZoneMutex());
  int32_t raw = 0, dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  // The false says that the time given is UTC. ICU reports the standard offset and the DST part
  // separately in milliseconds: Berlin in summer is 3600000 + 3600000, so 7200 seconds.
  ZoneLocked()->getOffset(ToUDate(t), false, raw, dst, status);
  if (U_FAILURE(status)) return std::chrono::seconds{0};
  return std::chrono::seconds{(raw + dst) / 1000};
}

CivilTime ToLocal(Instant t) {
  return ToCivilUtc(t + std::chrono::duration_cast<Ticks>(LocalOffsetAt(t)));
}

namespace {

// A reading skipped by a DST change takes the offset before it: 02:30 in Berlin on the spring
// change uses +01:00, giving 01:30Z, which shows as 03:30. The duplicated option decides only for
// repeated readings. If ICU fails, the reading counts as UTC.
Instant FromLocalAs(const CivilTime& c, UTimeZoneLocalOption duplicated) {
  Instant wall = FromCivilUtc(c);  // the wall-clock reading as if it were UTC
  int32_t raw = 0, dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  {
    std::lock_guard lock(ZoneMutex());
    ZoneLocked()->getOffsetFromLocal(ToUDate(wall), UCAL_TZ_LOCAL_FORMER, duplicated, raw, dst,
                                     status);
  }
  if (U_FAILURE(status)) return wall;
  return wall - std::chrono::duration_cast<Ticks>(std::chrono::milliseconds{raw + dst});
}

}  // namespace

Instant FromLocal(const CivilTime& c) { return FromLocalAs(c, UCAL_TZ_LOCAL_FORMER); }

// In Berlin's autumn change 02:30 occurs twice: FromLocal gives 00:30Z, this gives 01:30Z.
Instant FromLocalLater(const CivilTime& c) { return FromLocalAs(c, UCAL_TZ_LOCAL_LATTER); }

std::int64_t LocalDayNumber(Instant t) {
  CivilTime c = ToLocal(t);
  return DaysFromCivil(c.year, c.month, c.day);
}

// The UTC conversion serves only to turn the day number into a date. When midnight is skipped, the
// earlier offset makes 00:00 land on the moment of the change itself.
Instant LocalDayStart(std::int64_t day_number) {
  CivilTime c = ToCivilUtc(Instant{Ticks{day_number * kTicksPerDay}});
  c.hour = c.minute = c.second = 0;
  c.ticks = 0;
  return FromLocal(c);
}

std::string FormatUtcOffset(Instant t) {
  const auto total = LocalOffsetAt(t).count();
  // Splits the magnitude and writes the sign apart: -12600 seconds become 210 minutes and
  // "-03:30".
  const long long minutes = (total < 0 ? -total : total) / 60;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", total < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return buf;
}

std::string FormatIsoUtc(Instant t) {
  // Clamping keeps the year at four digits, so these fixed-width texts sort in time order.
  CivilTime c = ToCivilUtc(FloorToMicros(std::clamp(t, ZeroInstant(), MaxInstant())));
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", c.year, c.month, c.day,
                c.hour, c.minute, c.second, static_cast<long long>(c.ticks / 10));
  return buf;
}

std::string FormatLocal(Instant t, const char* pattern) {
  CivilTime c = ToLocal(t);
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_wday = c.day_of_week;
  char buf[128];
  // strftime returns 0 when the result does not fit the buffer, so an overlong pattern gives an
  // empty string.
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::optional<Instant> ParseIsoToUtc(const std::string& text) {
  return ParseIsoChecked(text).value;
}

IsoParse ParseIsoChecked(const std::string& text, bool date_is_day_end) {
  // Trim ASCII and common white space.
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = text.find_last_not_of(" \t\r\n");
  const char* p = text.data() + b;
  const char* end = text.data() + e + 1;

  CivilTime c;
  if (!ReadDigits(p, end, 4, c.year)) return {};
  if (p >= end || (*p != '-' && *p != '/')) return {};
  // The second separator must match the first: 2024/05/01 passes, 2024-05/01 does not.
  char date_sep = *p++;
  if (!ReadDigits(p, end, 2, c.month)) return {};
  if (p >= end || *p != date_sep) return {};
  ++p;
  if (!ReadDigits(p, end, 2, c.day)) return {};
  bool has_zone = false;
  bool date_only = true;
  std::int64_t offset_minutes = 0;
  if (p < end && (*p == 'T' || *p == ' ')) {
    date_only = false;
    ++p;
    if (!ReadDigits(p, end, 2, c.hour)) return {};
    if (p >= end || *p != ':') return {};
    ++p;
    if (!ReadDigits(p, end, 2, c.minute)) return {};
    if (p < end && *p == ':') {
      ++p;
      if (!ReadDigits(p, end, 2, c.second)) return {};
      if (p < end && (*p == '.' || *p == ',')) {
        ++p;
        int digits = 0;
        std::int64_t frac = 0;
        while (p < end && *p >= '0' && *p <= '9') {
          // Digits past the seventh are consumed but dropped, not rounded.
          if (digits < 7) {
            frac = frac * 10 + (*p - '0');
            ++digits;
          }
          ++p;
        }
        if (digits == 0) return {};
        // Scales a short fraction to ticks: ".25" is read as 25 and becomes 2500000.
        for (int i = digits; i < 7; ++i) frac *= 10;
        c.ticks = frac;
      }
    }
  }
  // Also reached straight after a bare date, so "2024-05-01Z" is midnight UTC.
  if (p < end) {
    if (*p == 'Z' || *p == 'z') {
      has_zone = true;
      ++p;
    } else if (*p == '+' || *p == '-') {
      int sign = *p == '-' ? -1 : 1;
      ++p;
      int hh = 0, mm = 0;
      if (!ReadDigits(p, end, 2, hh)) return {};
      // Colon and minutes are optional: +05:30, +0530 and +05 are all read.
      if (p < end && *p == ':') ++p;
      if (p < end && !ReadDigits(p, end, 2, mm)) return {};
      if (hh > 14 || mm > 59) return {};
      has_zone = true;
      offset_minutes = sign * (hh * 60 + mm);
    }
  }
  if (p != end) return {};
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.hour > 23 || c.minute > 59 || c.second > 59)
    return {};
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
  int max_day = kDays[c.month - 1] + (c.month == 2 && leap ? 1 : 0);
  if (c.day > max_day) return {};
  // A time past either end would be stored as text that no parse reads back.
  if (c.year < 1) return {std::nullopt, true, has_zone};
  if (date_only && date_is_day_end) {
    // The next day would start one tick past MaxInstant() and be refused as out of range.
    if (c.year == 9999 && c.month == 12 && c.day == 31) return {MaxInstant(), false, has_zone};
    // Stepping by day number carries over month and year ends. Moving the date before the zone is
    // applied keeps local days of 23 or 25 hours right, which adding 24 hours to the instant would
    // not.
    const CivilTime next =
        ToCivilUtc(Instant{std::chrono::days{DaysFromCivil(c.year, c.month, c.day) + 1}});
    c.year = next.year;
    c.month = next.month;
    c.day = next.day;
  }
  Instant utc = has_zone ? FromCivilUtc(c) : FromLocal(c);
  // Local time is UTC plus the offset, so it is subtracted: 10:00+02:00 is 08:00Z.
  if (has_zone) utc -= std::chrono::duration_cast<Ticks>(std::chrono::minutes{offset_minutes});
  // Tested after the conversion because the offset can cross an end: 0001-01-01T00:00+01:00 falls
  // before ZeroInstant().
  if (!InIsoRange(utc)) return {std::nullopt, true, has_zone};
  return {utc, false, has_zone};
}

std::string WeekdayName(int day_of_week) {
  static const char* const kNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                       "Thursday", "Friday", "Saturday"};
  return kNames[day_of_week >= 0 && day_of_week <= 6 ? day_of_week : 0];
}

}  // namespace engram
