/*
 * Sorts a question into a kind by its wording and derives search filters from that kind. Detect
 * tries its patterns in a fixed order and the first match wins. AutoFilters sets a flag for to-do
 * questions and a date range for time questions, and leaves the filters empty for other kinds.
 * Ranges are computed in whole local day numbers and become instants only at the end.
 */
#include "search/search_intent.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "util/regex.h"
#include "util/text.h"

namespace engram {
namespace {

// English wording is matched without regard to letter case: "Today" at the start of a
// sentence asks the same as "today".
const Regex& SummaryPattern() {
  static const Regex r(R"(\b(summari[sz]e|summary|recap|overview|digest)\b)", true);
  return r;
}
const Regex& TodoPattern() {
  static const Regex r(
      R"(\b(to-?dos?|to do|tasks?|reminders?|remind me|deadlines?|unfinished|open items)\b)", true);
  return r;
}
// A match does not promise a date range: "when did we meet" is a time question, yet AutoFilters
// finds no period in it and leaves both bounds unset.
const Regex& TimePattern() {
  static const Regex r(
      R"(\b(today|yesterday|two days ago|this week|current week|last week|this month|current month|)"
      R"(last month|recently|lately|(past|last) [0-9]+|[0-9]+ (days?|weeks?) ago|when)\b)",
      true);
  return r;
}
const Regex& RelationPattern() {
  static const Regex r(
      R"(\b(related|relations?|relationship|connected|linked|associated|similar)\b)", true);
  return r;
}
const Regex& ListingPattern() {
  static const Regex r(R"(\b(list|show me|everything|all (my|the))\b)", true);
  return r;
}
// A question mark counts anywhere, a question word only at the start of the trimmed query.
const Regex& QuestionPattern() {
  static const Regex r(
      R"(\?|^(what|who|whom|whose|where|why|how|which|did|do|does|is|are|was|were|can|could|should)\b)",
      true);
  return r;
}

// The count pattern: group 1 the count, group 2 the unit.
const Regex& CountPattern() {
  // The plural s lies outside group 2, so "last 2 weeks" gives "2" and "week", and the unit can be
  // compared with the singular word alone.
  static const Regex r(R"(\b(?:last|past)\s+([0-9]+)\s*(day|week)s?\b)", true);
  return r;
}

constexpr const char* kDayBeforeYesterday = "two days ago";
constexpr const char* kThisWeek[] = {"this week", "current week"};
constexpr const char* kLastWeek = "last week";
constexpr const char* kThisMonth[] = {"this month", "current month"};
constexpr const char* kLastMonth = "last month";
constexpr const char* kRecent[] = {"recently", "lately"};
constexpr const char* kWeekWord = "week";

constexpr std::int64_t kTicksPerDay = 864'000'000'000;

struct Date {
  int year, month, day;
};

std::int64_t DayNumber(const Date& d) { return DaysFromCivil(d.year, d.month, d.day); }

// The inverse of DayNumber. It goes through UTC so that no time zone offset can shift the date.
Date FromDayNumber(std::int64_t n) {
  CivilTime c = ToCivilUtc(Instant{Ticks{n * kTicksPerDay}});
  return {c.year, c.month, c.day};
}

// Converts the calendar date rather than adding multiples of 24 hours, because days on which the
// clocks change are longer or shorter and the result would miss midnight.
Instant LocalMidnight(std::int64_t day_number) {
  Date d = FromDayNumber(day_number);
  CivilTime c;
  c.year = d.year;
  c.month = d.month;
  c.day = d.day;
  return FromLocal(c);
}

bool Has(const std::string& q, const char* keyword) { return ContainsIgnoreCase(q, keyword); }

}  // namespace

QueryKind SearchIntent::Detect(const std::optional<std::string>& query) {
  std::string q = Trim(query.value_or(std::string()));
  if (q.empty()) return QueryKind::kGeneral;
  if (SummaryPattern().IsMatch(q)) return QueryKind::kSummary;
  if (TodoPattern().IsMatch(q)) return QueryKind::kTodo;
  if (TimePattern().IsMatch(q)) return QueryKind::kTime;
  if (RelationPattern().IsMatch(q)) return QueryKind::kRelation;
  if (ListingPattern().IsMatch(q)) return QueryKind::kSummary;
  if (QuestionPattern().IsMatch(q)) return QueryKind::kQuestion;
  return QueryKind::kGeneral;
}

SearchFilters SearchIntent::AutoFilters(QueryKind kind, const std::string& query) {
  return AutoFilters(kind, query, NowUtc());
}

SearchFilters SearchIntent::AutoFilters(QueryKind kind, const std::string& query, Instant now) {
  SearchFilters filters;
  if (kind == QueryKind::kTodo) {
    filters.TodoOnly = true;
    return filters;
  }
  if (kind != QueryKind::kTime) return filters;

  CivilTime local = ToLocal(now);
  const std::int64_t today = DayNumber({local.year, local.month, local.day});
  // With Sunday as 0, Wednesday (3) goes back (3 + 6) % 7 = 2 days and Sunday goes back 6, so a
  // week runs from Monday to Sunday.
  const std::int64_t monday = today - (local.day_of_week + 6) % 7;
  const std::int64_t month_start = DaysFromCivil(local.year, local.month, 1);
  // The year changes by hand at both ends: the month after December is January of the next year,
  // and the month before January is December of the previous one.
  const std::int64_t next_month_start = local.month == 12
                                            ? DaysFromCivil(local.year + 1, 1, 1)
                                            : DaysFromCivil(local.year, local.month + 1, 1);
  const std::int64_t previous_month_start = local.month == 1
                                                ? DaysFromCivil(local.year - 1, 12, 1)
                                                : DaysFromCivil(local.year, local.month - 1, 1);

  std::optional<std::int64_t> start, end;
  // The end is the day after the last one covered, so yesterday runs from its own midnight to
  // today's. Both bounds are set together or not at all.
  auto set = [&](std::int64_t s, std::int64_t e) {
    start = s;
    end = e;
  };
  // The first phrase found wins, so a query naming both today and yesterday gets today. "last 2
  // weeks" does not contain "last week" and falls through to the count.
  if (Has(query, kToday)) {
    set(today, today + 1);
  } else if (Has(query, kYesterday)) {
    set(today - 1, today);
  } else if (Has(query, kDayBeforeYesterday)) {
    set(today - 2, today - 1);
  } else if (Has(query, kThisWeek[0]) || Has(query, kThisWeek[1])) {
    set(monday, monday + 7);
  } else if (Has(query, kLastWeek)) {
    set(monday - 7, monday);
  } else if (Has(query, kThisMonth[0]) || Has(query, kThisMonth[1])) {
    set(month_start, next_month_start);
  } else if (Has(query, kLastMonth)) {
    set(previous_month_start, month_start);
  } else {
    bool counted = false;
    if (auto m = CountPattern().Find(query)) {
      std::string digits = m->Group(1);
      std::int32_t n = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // A count too large for 32 bits is reported as an error rather than thrown. It then sets no
      // range, just like a count of 0.
      if (ec == std::errc() && ptr == digits.data() + digits.size() && n > 0) {
        const std::int64_t unit = ToLowerInvariant(m->Group(2)) == kWeekWord ? 7 : 1;
        // Multiplied in 64 bits so that weeks cannot overflow, then capped. "last 2 weeks" gives
        // 14 days: from today - 14 up to the end of today.
        const std::int64_t days =
            std::min<std::int64_t>(static_cast<std::int64_t>(n) * unit, kMaxRangeDays);
        set(today - days, today + 1);
        counted = true;
      }
    }
    // Used only when no valid count was found, so "recently, in the last 3 days" covers 3 days and
    // not 30.
    if (!counted && (Has(query, kRecent[0]) || Has(query, kRecent[1]))) set(today - 30, today + 1);
  }
  if (start) filters.From = LocalMidnight(*start);
  if (end) filters.To = LocalMidnight(*end);
  return filters;
}

}  // namespace engram
