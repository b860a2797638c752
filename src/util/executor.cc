#include "util/executor.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/log.h"

namespace engram {
namespace {
std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}
std::function<void(const std::string&)>& Hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}
void ReportTaskError(const std::string& message) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(HookMutex());
    hook = Hook();
  }
  if (hook) {
    try {
      hook(message);
      return;
    } catch (...) {
      // A hook that fails itself: the task's failure still reaches the log below.
    }
  }
  LogWarning("background task failed: " + message);
}

// Runs the task, reports what it throws, and lets go of it (and what it holds) at once.
void RunTask(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    ReportTaskError(e.what());
  } catch (...) {
    ReportTaskError("unknown error");
  }
  task = nullptr;
}
}  // namespace

void SetUnhandledTaskErrorHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(HookMutex());
  Hook() = std::move(hook);
}

// A task goes straight to the thread that went idle last (its stack and caches are the
// warmest; the threads at the bottom of the idle stack time out when load falls) and wakes
// that thread alone. Only when no thread is idle does a task wait in the queue, for a new
// thread or for the next thread that finishes its task. Past the prompt threads, a watcher
// (one thread, only while tasks queue) adds a worker each time the queue stalls.
struct Executor::Impl {
  struct Worker {
    std::mutex mutex;
    std::condition_variable cv;
    bool handed = false;         // set by whoever took this worker off the idle stack
    std::function<void()> task;  // the task handed over; empty when the pool is stopping
  };

  ExecutorLimits limits;
  mutable std::mutex mutex;
  mutable std::condition_variable all_done;  // a thread left, or the last pending task ended
  std::condition_variable watcher_wake;
  std::deque<std::function<void()>> queue;
  std::uint64_t dequeued = 0;  // tasks taken from the queue so far
  bool watching = false;       // the watcher thread runs
  // Each waits for a handed task; the last one went idle last. Shared so that the hand-over
  // can notify after releasing the worker's lock (a worker woken while that lock is still held
  // would at once block on it again) without the worker, finished and gone, taking its
  // condition variable with it.
  std::vector<std::shared_ptr<Worker>> idle;
  std::size_t threads = 0;
  std::size_t pending = 0;  // posted and not finished: queued, handed over or running
  bool stopping = false;

  // Only for a worker just taken off the idle stack.
  static void Hand(const std::shared_ptr<Worker>& worker, std::function<void()> task) {
    {
      std::lock_guard lock(worker->mutex);
      worker->task = std::move(task);
      worker->handed = true;
    }
    worker->cv.notify_one();
  }

  static void Run(std::function<void()>& task) { RunTask(task); }

  // Called with the pool lock held and the queue empty. Returns with the lock held; false when
  // the thread timed out idle and is to leave (it is then off the idle stack).
  bool WaitForTask(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Worker>& worker,
                   std::function<void()>& task) {
    Worker& self = *worker;
    idle.push_back(worker);
    lock.unlock();
    std::unique_lock self_lock(self.mutex);
    while (!self.cv.wait_for(self_lock, limits.idle_timeout, [&] { return self.handed; })) {
      self_lock.unlock();
      lock.lock();
      auto it = std::find(idle.begin(), idle.end(), worker);
      if (it != idle.end() && threads > limits.min_threads) {
        idle.erase(it);
        return false;
      }
      // Still needed, or a task is on its way: wait on.
      lock.unlock();
      self_lock.lock();
    }
    self.handed = false;
    task = std::move(self.task);
    self_lock.unlock();
    lock.lock();
    return true;
  }

  void Loop() {
    auto self = std::make_shared<Worker>();
    std::unique_lock lock(mutex);
    while (true) {
      std::function<void()> task;
      if (!queue.empty()) {
        task = std::move(queue.front());
        queue.pop_front();
        ++dequeued;
      } else if (stopping) {
        break;
      } else if (!WaitForTask(lock, self, task)) {
        if (queue.empty()) break;
        continue;
      } else if (!task) {
        continue;  // the pool is stopping: finish the queue, then leave
      }
      lock.unlock();
      Run(task);
      lock.lock();
      if (--pending == 0) all_done.notify_all();
    }
    --threads;
    all_done.notify_all();
  }

  // With the lock held. Throws what starting a thread throws, with the count unchanged.
  void StartWorker() {
    ++threads;
    try {
      std::thread([this] { Loop(); }).detach();
    } catch (...) {
      --threads;
      throw;
    }
  }

  // With the lock held, a task just queued and no thread idle.
  void Grow() {
    const std::size_t prompt =
        limits.prompt_threads == 0 ? limits.max_threads : limits.prompt_threads;
    if (threads < std::min(prompt, limits.max_threads)) {
      try {
        StartWorker();
      } catch (...) {
        // With no thread at all nobody would ever run the task: take it back and fail.
        if (threads == 0) {
          queue.pop_back();
          --pending;
          throw;
        }
      }
      return;
    }
    if (watching || threads >= limits.max_threads) return;
    watching = true;
    try {
      std::thread([this] { Watch(); }).detach();
    } catch (...) {
      watching = false;  // the queued tasks still run as threads finish theirs
    }
  }

  // Adds a worker each time the queue has not moved for starvation_delay; ends once it is
  // empty, the pool is full or stopping.
  void Watch() {
    std::unique_lock lock(mutex);
    while (!stopping && !queue.empty() && threads < limits.max_threads) {
      const std::uint64_t seen = dequeued;
      const auto deadline = std::chrono::steady_clock::now() + limits.starvation_delay;
      watcher_wake.wait_until(lock, deadline, [this] { return stopping; });
      if (stopping || queue.empty() || dequeued != seen) continue;
      try {
        StartWorker();
      } catch (...) {
        break;  // no thread to be had now: the queue moves as the busy threads finish
      }
    }
    watching = false;
    all_done.notify_all();
  }
};

ExecutorLimits ExecutorLimits::SizedByCores() {
  ExecutorLimits limits;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  limits.prompt_threads = std::clamp<std::size_t>(2 * cores, 8, 64);
  return limits;
}

namespace {
struct ProcessPools {
  std::mutex mutex;
  std::vector<Executor*> pools;
};
ProcessPools& Pools() {
  static auto* pools = new ProcessPools();  // read by the exit, after static destructors begin
  return *pools;
}
}  // namespace

Executor& Executor::Shared() {
  static Executor& executor = ForProcess(ExecutorLimits::SizedByCores());
  return executor;
}

Executor& Executor::ForProcess(const ExecutorLimits& limits) {
  auto* executor = new Executor(limits);
  std::lock_guard lock(Pools().mutex);
  Pools().pools.push_back(executor);
  return *executor;
}

bool Executor::WaitForProcessPools(std::chrono::steady_clock::time_point deadline) {
  std::vector<Executor*> pools;
  {
    std::lock_guard lock(Pools().mutex);
    pools = Pools().pools;
  }
  // A task of one pool may post to another: idle only when every pool is idle at once.
  for (int pass = 0; pass < 100; ++pass) {
    bool waited = false;
    for (Executor* pool : pools) {
      if (pool->Pending() == 0) continue;
      waited = true;
      if (!pool->WaitIdle(deadline)) return false;
    }
    if (!waited) return true;
  }
  return std::all_of(pools.begin(), pools.end(), [](Executor* p) { return p->Pending() == 0; });
}

Executor::Executor(std::size_t min_threads, std::size_t max_threads,
                   std::chrono::milliseconds idle_timeout)
    : Executor(ExecutorLimits{min_threads, max_threads, idle_timeout}) {}

Executor::Executor(const ExecutorLimits& limits) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->limits.max_threads = std::max<std::size_t>(limits.max_threads, 1);
}

Executor::~Executor() {
  // Threads finish what is queued, then leave.
  std::unique_lock lock(impl_->mutex);
  impl_->stopping = true;
  for (const auto& worker : impl_->idle) Impl::Hand(worker, nullptr);
  impl_->idle.clear();
  impl_->watcher_wake.notify_all();
  impl_->all_done.wait(lock, [this] { return impl_->threads == 0 && !impl_->watching; });
}

void Executor::Post(std::function<void()> task) {
  std::unique_lock lock(impl_->mutex);
  ++impl_->pending;
  if (!impl_->idle.empty()) {
    std::shared_ptr<Impl::Worker> worker = std::move(impl_->idle.back());
    impl_->idle.pop_back();
    lock.unlock();
    Impl::Hand(worker, std::move(task));
    return;
  }
  impl_->queue.push_back(std::move(task));
  impl_->Grow();
}

std::size_t Executor::ThreadCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->threads;
}

std::size_t Executor::Pending() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pending;
}

bool Executor::WaitIdle(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->all_done.wait_until(lock, deadline, [this] { return impl_->pending == 0; });
}

// Shared with the tasks in flight, which may outlive the lane.
struct BoundedLane::State : std::enable_shared_from_this<State> {
  Executor* executor;
  std::size_t limit;
  mutable std::mutex mutex;
  std::deque<std::function<void()>> waiting;
  std::size_t running = 0;

  // Runs task, then every task that waited meanwhile, on one pool thread at a time; the slot
  // is given back when nothing waits.
  void Start(std::function<void()> task) {
    auto self = shared_from_this();
    executor->Post([self, task = std::move(task)]() mutable {
      while (task) {
        RunTask(task);
        std::lock_guard lock(self->mutex);
        if (self->waiting.empty()) {
          --self->running;
          return;
        }
        task = std::move(self->waiting.front());
        self->waiting.pop_front();
      }
    });
  }
};

BoundedLane::BoundedLane(Executor& executor, std::size_t limit)
    : state_(std::make_shared<State>()) {
  state_->executor = &executor;
  state_->limit = std::max<std::size_t>(limit, 1);
}

void BoundedLane::Post(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running >= state_->limit) {
      state_->waiting.push_back(std::move(task));
      return;
    }
    ++state_->running;
  }
  try {
    state_->Start(std::move(task));
  } catch (...) {
    std::lock_guard lock(state_->mutex);
    --state_->running;
    throw;
  }
}

std::size_t BoundedLane::Running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

std::size_t BoundedLane::Waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

}  // namespace engram
