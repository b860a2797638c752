#pragma once
// JSON text nested far past what the readers accept, as a hostile page or peer sends it.

#include <string>

namespace engram::testing {

// `depth` arrays, one inside the other: "[[[...]]]".
inline std::string NestedArrays(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace engram::testing
