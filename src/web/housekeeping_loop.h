#pragma once
// Housekeeping: while AutoTidy is on, a pass some minutes after start-up and then every few
// hours asks the AI which old, plain records may go and how many days of chat to keep, removes
// at most three of the records it names (only ones it was shown) and trims the chat history.
// The loop is a chain of timers: no thread waits through a pause, and stopping cancels the
// pending wait and the AI call of a running pass.

#include <chrono>
#include <functional>
#include <memory>

#include "util/timers.h"
#include "web/http_response.h"

namespace engram {

class ApiContext;

class HousekeepingLoop {
 public:
  // Schedules fn after delay and gives its handle, which stopping cancels. Tests pass one that
  // runs the callbacks when told.
  using Scheduler =
      std::function<TimerHandle(std::chrono::milliseconds delay, std::function<void()> fn)>;

  struct Times {
    // A first pass after the first delay, then one every period.
    std::chrono::milliseconds first_delay;
    std::chrono::milliseconds period;
    // Bounds the AI call of one pass.
    std::chrono::milliseconds ai_timeout;
  };

  // scheduler null: the shared timer service.
  HousekeepingLoop(const ApiContext& context, Times times, Scheduler scheduler);
  // Stops the loop.
  ~HousekeepingLoop();
  HousekeepingLoop(const HousekeepingLoop&) = delete;
  HousekeepingLoop& operator=(const HousekeepingLoop&) = delete;

  // Starts the loop (once; later calls do nothing): a pass after the first delay, then one
  // every period, each tidying only while AutoTidy is on.
  void Start();
  // Ends the loop: no further pass starts, a pending wait is cancelled and a running pass's
  // AI call is cancelled; returns when no pass runs. Idempotent.
  void Stop();
  // One tidy pass; its reply is the pass's status report.
  HttpResponse TidyAsync() const;

 private:
  struct State;
  // One pass of the loop and the next wait. Takes the loop's state from the timer, so that a
  // tick that fires while the loop is being destroyed touches nothing of it once stopped.
  void Tick(const std::shared_ptr<State>& state);

  const ApiContext& context_;
  std::shared_ptr<State> state_;
};

}  // namespace engram
