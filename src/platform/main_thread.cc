/*
 * Gives the process a main-thread dispatcher and, by default, a headless one that runs work on its
 * own thread. Post appends to a queue and Loop takes items from the front one at a time, so they
 * run in posting order. PostDelayed goes through the timer service and ends in Post, and RunSync
 * posts and then waits. mutex_ guards the queue and the stop flag.
 */
#include "platform/main_thread.h"

#include <exception>

#include "util/error.h"
#include "util/log.h"

namespace engram {
namespace {

std::mutex g_mutex;
std::shared_ptr<MainThreadDispatcher>& CurrentSlot() {
  static auto* slot = new std::shared_ptr<MainThreadDispatcher>();
  return *slot;
}

}  // namespace

std::shared_ptr<MainThreadDispatcher> MainThreadDispatcher::Current() {
  std::lock_guard lock(g_mutex);
  auto& slot = CurrentSlot();
  // Created on first use, so no thread starts if another dispatcher is installed earlier.
  // SetCurrent with null leads back here at the next call.
  if (!slot) slot = std::make_shared<HeadlessMainThreadDispatcher>();
  return slot;
}

void MainThreadDispatcher::SetCurrent(std::shared_ptr<MainThreadDispatcher> dispatcher) {
  std::lock_guard lock(g_mutex);
  CurrentSlot() = std::move(dispatcher);
}

HeadlessMainThreadDispatcher::HeadlessMainThreadDispatcher(TimerService& timers)
    : timers_(timers), thread_([this] { Loop(); }) {}

HeadlessMainThreadDispatcher::~HeadlessMainThreadDispatcher() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so Loop cannot miss it between testing its condition and going to sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the last owner let go from inside a work item
    } else {
      thread_.join();
    }
  }
}

void HeadlessMainThreadDispatcher::Post(std::function<void()> work) {
  if (!work) return;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void HeadlessMainThreadDispatcher::PostDelayed(std::chrono::milliseconds delay,
                                               std::function<void()> work) {
  std::weak_ptr<HeadlessMainThreadDispatcher> weak = weak_from_this();
  if (weak.expired())
    return;  // not owned by a shared_ptr: nobody could keep the timer's target alive
  timers_.Schedule(
      delay,
      [weak, work = std::move(work)]() mutable {
        // The weak pointer keeps a pending timer from prolonging the dispatcher's life; work that
        // falls due after its end is dropped.
        if (auto self = weak.lock()) self->Post(std::move(work));
      },
      false);
}

bool HeadlessMainThreadDispatcher::IsMainThread() const {
  return std::this_thread::get_id() == thread_.get_id();
}

void HeadlessMainThreadDispatcher::RunSync(const std::function<void()>& fn) {
  // Posting from this thread and waiting would block the one thread that could run the work.
  if (IsMainThread()) {
    fn();
    return;
  }
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  Post([&] {
    try {
      fn();
    } catch (...) {
      LogWarning("main-thread work failed: " + MessageOf(std::current_exception()));
    }
    // Notifying under the lock keeps the caller from returning, and destroying these locals,
    // before notify_all is done.
    std::lock_guard lock(done_mutex);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock lock(done_mutex);
  done_cv.wait(lock, [&] { return done; });
}

void HeadlessMainThreadDispatcher::Loop() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Work queued before the stop still runs: with two items left, both are executed before the
      // thread ends.
      if (queue_.empty()) return;  // stopping, and nothing left
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // An exception that left the thread function would terminate the process.
    try {
      work();
    } catch (...) {
      LogWarning("main-thread work failed: " + MessageOf(std::current_exception()));
    }
  }
}

}  // namespace engram
