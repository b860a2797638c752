#pragma once
// The structured filters of a search, shared by the API (built from a request), the search
// service (derived from the question) and the item queries (one filtered statement).

#include <optional>
#include <string>

#include "util/instant.h"

namespace engram {

struct SearchFilters {
  std::optional<Instant> From;  // UTC; see ItemRepository::SearchStructured for the bound
  std::optional<Instant> To;
  std::optional<std::string> ContentType;
  std::optional<std::string> SourceType;
  std::optional<std::string> Tag;
  bool TodoOnly = false;
  std::optional<std::string> ProjectId;
  std::optional<std::string> EventId;

  // True when no field restricts anything: both bounds absent, texts blank, TodoOnly false.
  bool IsEmpty() const;
  bool operator==(const SearchFilters&) const = default;
};

// What kind of question a search was given (SearchIntent::Detect). The values are fixed;
// QueryKindName gives the lower-case text reported to the page.
enum class QueryKind {
  kGeneral = 0,   // nothing matched, or an empty question
  kQuestion = 1,  // a plain question
  kTime = 2,      // about a time span: a date range is derived
  kRelation = 3,  // about related records: retrieval follows relations
  kTodo = 4,      // about to-dos: only records with a to-do
  kSummary = 5,   // asks for an overview or a listing
};

const char* QueryKindName(QueryKind kind);

}  // namespace engram
