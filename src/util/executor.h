#pragma once
// The shared executor: a pool of threads that grows while every thread is busy (handlers may
// block on the network for minutes, and a request may call back into our own server) and
// shrinks back after idle time. No exception escapes a task.
//
// A pool may start only a few threads at once (a few per core) and queue what comes beyond
// them: a burst of short tasks then waits for a thread instead of starting one each, which
// would leave the process with as many stacks and allocator arenas as the burst had tasks. So
// that a task waiting for work queued behind it still gets a thread, the pool adds one more
// each time its queue has not moved for a while, up to its maximum.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

namespace engram {

// Work handed to the pool that the thread waiting for it may take back: Join runs the work on
// the calling thread when no pool thread has begun it, and otherwise waits for the one that
// has. Waiting for it therefore never depends on a free pool thread, so a task may fork work
// and join it without waiting on work queued behind itself in a bounded pool.
template <typename R>
class ForkedWork {
 public:
  ForkedWork() = default;
  ForkedWork(ForkedWork&&) noexcept = default;
  ForkedWork& operator=(ForkedWork&& other) noexcept {
    Settle();
    state_ = std::move(other.state_);
    return *this;
  }
  // Work not begun yet never runs; work running is waited for (it may refer to the caller's
  // frame).
  ~ForkedWork() { Settle(); }

  bool valid() const { return state_ && state_->result.valid(); }

  // The work's result, or its exception. Only once.
  R Join() {
    if (!state_->taken.exchange(true)) state_->work();
    return state_->result.get();
  }

 private:
  friend class Executor;
  struct State {
    std::atomic<bool> taken{false};
    std::packaged_task<R()> work;
    std::future<R> result;
  };

  void Settle() {
    if (!valid()) return;
    if (state_->taken.exchange(true)) state_->result.wait();
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

struct ExecutorLimits {
  std::size_t min_threads = 2;
  std::size_t max_threads = 512;
  // How long a thread beyond min_threads stays without a task before it leaves.
  std::chrono::milliseconds idle_timeout{30000};
  // Threads started at once while every thread is busy. Beyond them, up to max_threads, one
  // more is started each time a queued task has waited starvation_delay without any task
  // leaving the queue. Zero: max_threads.
  std::size_t prompt_threads = 0;
  std::chrono::milliseconds starvation_delay{250};

  // The app's pools: a couple of threads per core started at once; more only for a stalled
  // queue.
  static ExecutorLimits SizedByCores();
};

class Executor {
 public:
  // Sized by the cores (ExecutorLimits::SizedByCores). A pool for the process (see ForProcess).
  static Executor& Shared();
  // A pool that lives as long as the process: never destroyed, since its threads may be blocked
  // in the network at the exit; the end of the process waits for it instead
  // (WaitForProcessPools).
  static Executor& ForProcess(const ExecutorLimits& limits);
  // Waits until every pool made by ForProcess has no task queued or running; false when the
  // deadline came first.
  static bool WaitForProcessPools(std::chrono::steady_clock::time_point deadline);

  explicit Executor(std::size_t min_threads = 2, std::size_t max_threads = 512,
                    std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  explicit Executor(const ExecutorLimits& limits);
  ~Executor();  // waits for queued and running tasks
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void Post(std::function<void()> task);

  template <typename F>
  auto Submit(F f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto fut = task->get_future();
    Post([task] { (*task)(); });
    return fut;
  }

  // Starts f on the pool; the caller joins it when it needs the result (see ForkedWork).
  template <typename F>
  auto Fork(F f) -> ForkedWork<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    ForkedWork<R> forked;
    forked.state_ = std::make_shared<typename ForkedWork<R>::State>();
    forked.state_->work = std::packaged_task<R()>(std::move(f));
    forked.state_->result = forked.state_->work.get_future();
    try {
      Post([state = forked.state_] {
        if (!state->taken.exchange(true)) state->work();
      });
    } catch (...) {
      // No thread to run it: Join runs it.
    }
    return forked;
  }

  std::size_t ThreadCount() const;
  // Tasks posted and not finished yet, queued or running.
  std::size_t Pending() const;
  // Waits until no task is queued or running (tasks that the running ones post count too);
  // false when the deadline came first.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Tasks run on an executor at most `limit` at a time, in the order posted; the others wait in
// a queue, holding no thread. For background work that calls a slow outside service: a burst of
// it queues instead of taking every thread of the pool. A task must not wait for a task posted
// to the same lane after it. Tasks still queued when the lane is destroyed run all the same.
class BoundedLane {
 public:
  BoundedLane(Executor& executor, std::size_t limit);
  BoundedLane(const BoundedLane&) = delete;
  BoundedLane& operator=(const BoundedLane&) = delete;

  // Runs the task when fewer than `limit` tasks of this lane run. Throws only when the
  // executor cannot take a task at all; the task is then dropped.
  void Post(std::function<void()> task);
  std::size_t Running() const;
  std::size_t Waiting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Hook for tasks that throw; the default logs the message as a warning (LogWarning).
void SetUnhandledTaskErrorHook(std::function<void(const std::string&)> hook);

}  // namespace engram
