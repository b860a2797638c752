/*
 * Checks a record id's length, then each character against explicit ASCII ranges, which no locale
 * can widen.
 */
#include "storage/record_id.h"

#include <algorithm>

namespace engram {

bool IsValidRecordId(std::string_view id) {
  return !id.empty() && id.size() <= kMaxRecordIdLength &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

}  // namespace engram
