#pragma once
// Query intent: what kind of question a search was given, and the filters its wording
// implies when the caller gave none. Pure functions of their arguments and the clock.

#include <optional>
#include <string>

#include "storage/search_filters.h"
#include "util/instant.h"

namespace engram {

class SearchIntent {
 public:
  // The first of six fixed patterns that matches the trimmed question decides; blank gives
  // General. Letter case is ignored.
  static QueryKind Detect(const std::optional<std::string>& query);
  static QueryKind Detect(const std::string& query) {
    return Detect(std::optional<std::string>(query));
  }
  static QueryKind Detect(const char* query) { return Detect(std::optional<std::string>(query)); }

  // Todo gives TodoOnly; Time gives a range of local calendar days (today, yesterday, two
  // days ago, this/last week, this/last month, the last N days or weeks, recently) as UTC
  // instants; anything else gives empty filters. `now` is read once.
  static SearchFilters AutoFilters(QueryKind kind, const std::string& query);
  static SearchFilters AutoFilters(QueryKind kind, const std::string& query, Instant now);

  // The words for today and yesterday (also the greeting's words for a record's age).
  static constexpr const char* kToday = "today";
  static constexpr const char* kYesterday = "yesterday";

  // Longest range the count pattern yields.
  static constexpr int kMaxRangeDays = 3650;
};

}  // namespace engram
