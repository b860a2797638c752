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

  // on_pool false: fn runs on the timer thread itself, and must be tiny (a deadline's cancel).
  TimerHandle Schedule(std::chrono::steady_clock::duration delay, std::function<void()> fn,
                       bool on_pool = true);
  // First run after `first`, then every `interval` after the previous run was started.
  TimerHandle SchedulePeriodic(std::chrono::steady_clock::duration first,
                               std::chrono::steady_clock::duration interval,
                               std::function<void()> fn);

  // For the end of the process: from now on no timer hands work to the pool (pending and
  // periodic ones are dropped as they come due), while the timer thread's own callbacks, the
  // deadlines that cancel work in flight, still fire.
  void StopWork();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace engram
