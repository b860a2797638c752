#include "util/memory_trim.h"

#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "util/executor.h"

namespace engram {
namespace {

std::atomic<bool> running{false};
std::atomic<bool> again{false};

// Called by whoever set `running`.
void TrimWhileAsked() {
  while (true) {
    while (again.exchange(false)) ::malloc_trim(0);
    running = false;
    // A request that came after the last trim but saw it still running is served here.
    if (!again || running.exchange(true)) return;
  }
}

// A trim on the calling thread, or one more by the trim already running.
void TrimHere() {
  again = true;
  if (running.exchange(true)) return;
  TrimWhileAsked();
}

std::chrono::nanoseconds ProcessCpuTime() {
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

struct QuietTrim {
  QuietTrimOptions options;
  std::mutex mutex;  // one look at a time, should a look outlast the interval
  std::chrono::nanoseconds last_cpu = ProcessCpuTime();
  std::size_t baseline = ResidentBytes();

  void Look() {
    std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const auto cpu = ProcessCpuTime();
    const auto used = cpu - last_cpu;
    last_cpu = cpu;
    const auto quiet_limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
        options.interval * options.quiet_share);
    if (used >= quiet_limit) return;
    const std::size_t resident = ResidentBytes();
    if (resident == 0) return;
    if (resident < baseline) baseline = resident;  // given back meanwhile (large blocks unmapped)
    if (resident - baseline < options.growth_bytes) return;
    if (options.release) options.release();
    TrimHere();
    baseline = ResidentBytes();
    // The trim's own time does not make the next interval look busy.
    last_cpu = ProcessCpuTime();
  }
};

}  // namespace

void TrimMemorySoon(Executor& executor) {
  again = true;
  if (running.exchange(true)) return;
  try {
    executor.Post(TrimWhileAsked);
  } catch (...) {
    running = false;  // the executor is stopping: nothing is worth trimming for
  }
}

TimerHandle TrimMemoryWhenQuiet(TimerService& timers, QuietTrimOptions options) {
  auto state = std::make_shared<QuietTrim>();
  state->options = std::move(options);
  const auto interval = state->options.interval;
  return timers.SchedulePeriodic(interval, interval, [state] { state->Look(); });
}

std::size_t ResidentBytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // "size resident shared ...", in pages.
  char* end = nullptr;
  std::strtoull(text, &end, 10);
  const unsigned long long pages = std::strtoull(end, nullptr, 10);
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace engram
