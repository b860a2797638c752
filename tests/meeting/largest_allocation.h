#pragma once
// The largest single block asked of operator new since the last reset, across all threads, so
// a test can tell that work read a large file a piece at a time instead of whole. Counted only
// where this binary's own operator new is in use (not under a sanitizer, whose allocator
// replaces it).

#include <cstddef>

#include "support/allocator.h"

namespace engram::testing {

void ResetLargestAllocation();
std::size_t LargestAllocation();

}  // namespace engram::testing
