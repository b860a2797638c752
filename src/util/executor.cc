#include "util/executor.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    }
  }
  std::fprintf(stderr, "engram: background task failed: %s\n", message.c_str());
}
}  // namespace

void SetUnhandledTaskErrorHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(HookMutex());
  Hook() = std::move(hook);
}

struct Executor::Impl {
  std::size_t min_threads, max_threads;
  std::chrono::milliseconds idle_timeout;
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::condition_variable all_done;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;

  void Spawn() {
    ++threads;
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lock(mutex);
    while (true) {
      ++idle;
      bool got = cv.wait_for(lock, idle_timeout, [this] { return !queue.empty() || stopping; });
      --idle;
      if (queue.empty()) {
        if (stopping || (!got && threads > min_threads)) {
          --threads;
          all_done.notify_all();
          return;
        }
        continue;
      }
      auto task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        ReportTaskError(e.what());
      } catch (...) {
        ReportTaskError("unknown error");
      }
      task = nullptr;
      lock.lock();
    }
  }
};

Executor& Executor::Shared() {
  // Never destroyed: pool threads may still be blocked in the network when the process exits.
  static Executor* executor = new Executor();
  return *executor;
}

Executor::Executor(std::size_t min_threads, std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->min_threads = min_threads;
  impl_->max_threads = max_threads < 1 ? 1 : max_threads;
  impl_->idle_timeout = idle_timeout;
}

Executor::~Executor() {
  // Threads finish what is queued, then leave.
  std::unique_lock lock(impl_->mutex);
  impl_->stopping = true;
  impl_->cv.notify_all();
  impl_->all_done.wait(lock, [this] { return impl_->threads == 0; });
}

void Executor::Post(std::function<void()> task) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(task));
  if (impl_->idle < impl_->queue.size() && impl_->threads < impl_->max_threads) impl_->Spawn();
  impl_->cv.notify_one();
}

std::size_t Executor::ThreadCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->threads;
}

}  // namespace engram
