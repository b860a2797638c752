#pragma once
// The shared executor: a pool of threads that grows while every thread is busy (handlers may
// block on the network for minutes, and a request may call back into our own server) and
// shrinks back after idle time. No exception escapes a task.

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace engram {

class Executor {
 public:
  static Executor& Shared();

  explicit Executor(std::size_t min_threads = 2, std::size_t max_threads = 512,
                    std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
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

  std::size_t ThreadCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Hook for tasks that throw; the default writes the message to standard error.
void SetUnhandledTaskErrorHook(std::function<void(const std::string&)> hook);

}  // namespace engram
