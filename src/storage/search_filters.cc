/*
 * Decides whether a search's filters restrict anything, counting blank text as absent, and turns
 * each query kind into its fixed name.
 */
#include "storage/search_filters.h"

#include "util/text.h"

namespace engram {
namespace {
bool Blank(const std::optional<std::string>& s) { return !s || IsBlank(*s); }
}  // namespace

bool SearchFilters::IsEmpty() const {
  return !From && !To && Blank(ContentType) && Blank(SourceType) && Blank(Tag) && !TodoOnly &&
         Blank(ProjectId) && Blank(EventId);
}

const char* QueryKindName(QueryKind kind) {
  switch (kind) {
    case QueryKind::kGeneral:
      return "general";
    case QueryKind::kQuestion:
      return "question";
    case QueryKind::kTime:
      return "time";
    case QueryKind::kRelation:
      return "relation";
    case QueryKind::kTodo:
      return "todo";
    case QueryKind::kSummary:
      return "summary";
  }
  // Reached only by a value outside the enum, such as one cast from a number.
  return "general";
}

}  // namespace engram
