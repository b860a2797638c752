#pragma once
// Housekeeping: while AutoTidy is on, a pass some minutes after start-up and then every few
// hours asks the AI which old, plain records may go and how many days of chat to keep, removes
// at most three of the records it names (only ones it was shown) and trims the chat history.
// The loop is a chain of timers: no thread waits through a pause, and stopping cancels the
// pending wait and the AI call of a running pass.

#include <chrono>
#include <functional>
#include <memory>

#include "util/instant.h"
#include "util/json_fwd.h"
#include "util/timers.h"

namespace engram {

class AppConfig;
class MemoryService;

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

  // The settings a pass reads, asked anew at each pass (AutoTidy may change); null settings
  // count as AutoTidy off.
  using ConfigSource = std::function<std::shared_ptr<AppConfig>()>;

  // Works on the memory service's records and chat, for its signed-in user. clock null: the
  // system clock; scheduler null: the shared timer service.
  HousekeepingLoop(MemoryService& memory, ConfigSource config, std::shared_ptr<Clock> clock,
                   Times times, Scheduler scheduler);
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
  // One tidy pass; gives its status report: ok, and why it was skipped or what it removed
  // (chat_keep_days, chat_removed, memories_removed, candidates).
  Json TidyAsync() const;

 private:
  struct State;
  // One pass of the loop and the next wait. Takes the loop's state from the timer, so that a
  // tick that fires while the loop is being destroyed touches nothing of it once stopped.
  void Tick(const std::shared_ptr<State>& state);

  MemoryService& memory_;
  ConfigSource config_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<State> state_;
};

}  // namespace engram
