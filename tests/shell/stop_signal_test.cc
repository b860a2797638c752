// SIGINT and SIGTERM end the real executable with the normal stop status at any moment of
// start-up: exit handlers must never run under a start-up task that is still working.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "engram_process.h"
#include "support/temp_dir.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;

// True once main has taken the stop signals over: it blocks them on its own thread (every
// thread started later inherits the mask) and catches them on the threads that libraries
// started before it, so that none of them takes the default action. Before that the
// system's default action applies, as for any program.
bool WaitForStopSignalsTaken(pid_t pid, std::chrono::milliseconds timeout) {
  const unsigned long long wanted = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream status(status_path);
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if ((mask & wanted) == wanted) return true;
    }
    std::this_thread::sleep_for(100us);
  }
  return false;
}

TEST(StopSignal, DuringStartUpEndsWithNormalStatus) {
  TempDir dir;
  // Delays spread over the whole start-up, on fresh and on existing data folders; the last
  // ones land after the page is served.
  for (int run = 0; run < 24; ++run) {
    const std::string data_dir = (dir.path() / ("data" + std::to_string(run / 2))).string();
    const int signal = run % 3 == 0 ? SIGINT : SIGTERM;
    const auto delay = std::chrono::microseconds(run * run * 250);
    EngramProcess engram(data_dir);
    ASSERT_TRUE(WaitForStopSignalsTaken(engram.Pid(), 60s))
        << "run " << run << ": " << engram.Stderr();
    std::this_thread::sleep_for(delay);
    int status = engram.Stop(signal, 20s);
    EXPECT_EQ(status, 0) << "run " << run << ", signal " << signal << " after " << delay.count()
                         << " us: " << engram.Stderr();
  }
}

}  // namespace
}  // namespace engram::testing
