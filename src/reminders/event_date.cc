#include "reminders/event_date.h"

#include <charconv>
#include <string>

#include "util/regex.h"
#include "util/text.h"

namespace engram {
namespace {

// A time of day after the date; its groups are hour, minute and second.
constexpr std::string_view kTime = R"((?:(?:\s*[T,]\s*|\s+)(\d{1,2}):(\d{2})(?::(\d{2}))?(?!\d))?)";
// A month's name or its first three letters; the group is those three letters.
constexpr std::string_view kMonth = R"((jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\.?)";

const Regex& Compiled(const std::string& pattern) {
  return *new Regex(pattern, /*ignore_case=*/true);  // used by pool threads until the process ends
}

// year, month, day, time
const Regex& YearFirst() {
  static const Regex& r = Compiled(
      std::string(
          R"(^(\d{4})\s*(?:[-/.]|年)\s*(\d{1,2})\s*(?:[-/.]|月)\s*(\d{1,2})(?!\d)(?:日|号)?)") +
      std::string(kTime));
  return r;
}
// day or month, separator, month or day, year, time
const Regex& YearLast() {
  static const Regex& r =
      Compiled(std::string(R"(^(\d{1,2})([/.])(\d{1,2})\2(\d{4})(?!\d))") + std::string(kTime));
  return r;
}
// month name, day, year, time
const Regex& MonthFirst() {
  static const Regex& r =
      Compiled("^" + std::string(kMonth) +
               R"(\s+(\d{1,2})(?:st|nd|rd|th)?(?!\d)(?:,?\s+(\d{4})(?!\d))?)" + std::string(kTime));
  return r;
}
// day, month name, year, time
const Regex& DayFirst() {
  static const Regex& r = Compiled(R"(^(\d{1,2})(?:st|nd|rd|th)?\s+)" + std::string(kMonth) +
                                   R"((?:,?\s+(\d{4})(?!\d))?)" + std::string(kTime));
  return r;
}

int Number(const std::string& digits) {
  int value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

int MonthOfName(const std::string& name) {
  static constexpr const char* kNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                           "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string lower = ToLowerInvariant(name);
  for (int i = 0; i < 12; ++i)
    if (lower == kNames[i]) return i + 1;
  return 0;
}

bool ValidDate(int year, int month, int day) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1])
    return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month != 2 || day != 29 || leap;
}

// Reads the date parts and the optional time that starts at group `time`; year 0: none given.
std::optional<EventDate> Make(int year, int month, int day, const Regex::Match& m, std::size_t time,
                              Instant now) {
  CivilTime c;
  c.month = month;
  c.day = day;
  EventDate out;
  if (m.groups.size() > time && m.groups[time]) {
    c.hour = Number(m.Group(time));
    c.minute = Number(m.Group(time + 1));
    c.second = Number(m.Group(time + 2));
    if (c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
    out.has_time = true;
  }
  if (year != 0) {
    if (!ValidDate(year, month, day)) return std::nullopt;
    c.year = year;
    out.at = FromLocal(c);
    return out;
  }
  // No year: the nearest of last year's, this year's and next year's date.
  const int this_year = ToLocal(now).year;
  std::optional<Instant> best;
  for (int y : {this_year - 1, this_year, this_year + 1}) {
    if (!ValidDate(y, month, day)) continue;
    c.year = y;
    const Instant at = FromLocal(c);
    const auto distance = at > now ? at - now : now - at;
    if (!best || distance < (*best > now ? *best - now : now - *best)) best = at;
  }
  if (!best) return std::nullopt;
  out.at = *best;
  return out;
}

}  // namespace

std::optional<EventDate> ParseEventDate(std::string_view raw, Instant now) {
  const std::string text = Trim(raw);
  if (text.empty()) return std::nullopt;
  // The whole text as ISO 8601 first: it alone may carry a zone.
  if (auto iso = ParseIsoToUtc(text)) return EventDate{*iso, text.size() > 10};
  if (auto m = YearFirst().Find(text)) {
    return Make(Number(m->Group(1)), Number(m->Group(2)), Number(m->Group(3)), *m, 4, now);
  }
  if (auto m = YearLast().Find(text)) {
    int first = Number(m->Group(1));
    int second = Number(m->Group(3));
    // Day first, as most of the world writes it; month first only when the second number
    // cannot be a month (12/20/2026).
    const bool month_first = second > 12 && first <= 12;
    return month_first ? Make(Number(m->Group(4)), first, second, *m, 5, now)
                       : Make(Number(m->Group(4)), second, first, *m, 5, now);
  }
  if (auto m = MonthFirst().Find(text)) {
    const std::string year = m->Group(3);
    return Make(year.empty() ? 0 : Number(year), MonthOfName(m->Group(1)), Number(m->Group(2)), *m,
                4, now);
  }
  if (auto m = DayFirst().Find(text)) {
    const std::string year = m->Group(3);
    return Make(year.empty() ? 0 : Number(year), MonthOfName(m->Group(2)), Number(m->Group(1)), *m,
                4, now);
  }
  return std::nullopt;
}

}  // namespace engram
