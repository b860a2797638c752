#pragma once
// Gives back to the system the memory that malloc keeps for reuse after it was freed. Without
// it a process stays as large as its busiest moment: large blocks freed (a request body of
// megabytes) stay in malloc's pools, and so does every page freed in the middle of a heap,
// where the many small blocks of a burst lie (a vector file parsed, a thousand records read),
// spread over the arenas of every thread that allocated them.

#include <chrono>
#include <cstddef>
#include <functional>

#include "util/timers.h"

namespace engram {

class Executor;

// One malloc_trim on the executor, soon. Calls made while a trim runs fold into one more trim
// after it; one trim runs at a time in the process.
void TrimMemorySoon(Executor& executor);

struct QuietTrimOptions {
  // How often the process is looked at.
  std::chrono::milliseconds interval{5000};
  // The process is quiet over an interval in which it used less CPU time than this share of
  // one core.
  double quiet_share = 0.05;
  // Growth of the resident memory since the last trim (or since the lowest figure seen after
  // it) that makes a trim worth its cost.
  std::size_t growth_bytes = std::size_t{16} << 20;
  // Runs before each trim, on a pool thread: caches to drop so that their memory goes back too.
  std::function<void()> release;
};

// From now on, at every interval that finds the process quiet and grown, runs the release and
// a trim (as TrimMemorySoon's, one at a time in the process). Work under way is never slowed by
// a trim: a busy interval only waits for a quiet one. Cancel the handle to stop.
TimerHandle TrimMemoryWhenQuiet(TimerService& timers, QuietTrimOptions options = {});

// The resident memory of this process, in bytes; zero when it cannot be read.
std::size_t ResidentBytes();

}  // namespace engram
