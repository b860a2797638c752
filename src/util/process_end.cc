/*
 * Stops the shared timers before draining the pools, so that no timer adds tasks during the wait.
 */
#include "util/process_end.h"

#include "util/executor.h"
#include "util/timers.h"

namespace engram {

bool EndBackgroundWork(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  TimerService::Shared().StopWork();
  return Executor::WaitForProcessPools(deadline);
}

}  // namespace engram
