#pragma once
// The one timer service: callbacks after a delay or periodically, run on the shared
// executor (or, for tiny callbacks, on the timer thread itself).

#include <chrono>
#include <functional>
#include <memory>

namespace engram {

class TimerHandle {
 public:
  TimerHandle() = default;
  // Stops a pending or periodic timer. A callback already running finishes.
  void Cancel();
  bool Active() const;

 private:
  friend class TimerService;
  struct State;
  std::shared_ptr<State> state_;
};

class TimerService {
 public:
  static TimerService& Shared();

  TimerService();
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  TimerHandle Schedule(std::chrono::steady_clock::duration delay, std::function<void()> fn,
                       bool on_pool = true);
  // First run after `first`, then every `interval` after the previous run was started.
  TimerHandle SchedulePeriodic(std::chrono::steady_clock::duration first,
                               std::chrono::steady_clock::duration interval,
                               std::function<void()> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace engram
