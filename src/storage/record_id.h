#pragma once
// What a record id may hold. Ids made here are GUIDs or hex digests; an id that arrives from
// elsewhere (a sync round, the account server's intake) is held to the same rule, so that it is
// one URL path segment as it stands, never "." or "..", and needs no escaping in a path, a file
// name or a log line.

#include <cstddef>
#include <string_view>

namespace engram {

inline constexpr std::size_t kMaxRecordIdLength = 200;

// True for 1 to 200 ASCII letters, digits, '-' and '_'.
bool IsValidRecordId(std::string_view id);

}  // namespace engram
