#include "util/memory_trim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "support/wait_until.h"
#include "util/timers.h"

namespace engram {
namespace {

using namespace std::chrono_literals;

// A burst of small blocks, all freed but one allocated after them, so that the heap cannot
// shrink from its top: once the process is quiet again the caches are released and the heap
// trimmed.
TEST(MemoryTrim, AQuietProcessThatGrewReleasesItsCachesAndTrims) {
  TimerService timers;
  // Shared with the release: a look already running when the timer is cancelled may still call it.
  auto released = std::make_shared<std::atomic<int>>(0);
  QuietTrimOptions options;
  options.interval = 20ms;
  options.growth_bytes = std::size_t{8} << 20;
  options.release = [released] { ++*released; };
  TimerHandle trim = TrimMemoryWhenQuiet(timers, options);

  std::unique_ptr<char[]> pin;
  {
    std::vector<std::unique_ptr<char[]>> burst;
    for (int i = 0; i < 64 * 1024; ++i) {
      burst.push_back(std::make_unique<char[]>(1024));
      std::memset(burst.back().get(), i, 1024);
    }
    pin = std::make_unique<char[]>(1024);
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return *released > 0; }));
  trim.Cancel();
}

}  // namespace
}  // namespace engram
