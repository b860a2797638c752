#include "util/memory_trim.h"

#include <malloc.h>

#include <atomic>

#include "util/executor.h"

namespace engram {
namespace {

std::atomic<bool> running{false};
std::atomic<bool> again{false};

}  // namespace

void TrimMemorySoon(Executor& executor) {
  again = true;
  if (running.exchange(true)) return;
  try {
    executor.Post([] {
      while (true) {
        while (again.exchange(false)) ::malloc_trim(0);
        running = false;
        // A request that came after the last trim but saw it still running is served here.
        if (!again || running.exchange(true)) return;
      }
    });
  } catch (...) {
    running = false;  // the executor is stopping: nothing is worth trimming for
  }
}

}  // namespace engram
