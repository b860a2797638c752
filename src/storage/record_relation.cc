/*
 * Checks a relation type against kAll by exact, case-sensitive comparison, refusing blank text
 * first.
 */
#include "storage/record_relation.h"

#include "util/text.h"

namespace engram {

bool RelationTypes::IsValid(const std::string& type) {
  if (IsBlank(type)) return false;
  for (const char* name : kAll) {
    if (type == name) return true;
  }
  return false;
}

}  // namespace engram
