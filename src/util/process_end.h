#pragma once
// The end of a process. Its services first stop their own work (cancel what waits on the
// network, disarm their timers); then EndBackgroundWork makes sure that nothing of ours runs
// any more before the exit handlers destroy the process's static state (the database's
// connections, the log), which a task still running would use after it is gone.

#include <chrono>

namespace engram {

// From now on no timer hands work to the pool; then waits until the process-wide pools have
// run every task they were given, those the running ones post included. False when work was
// still running after `limit`.
bool EndBackgroundWork(std::chrono::milliseconds limit);

}  // namespace engram
