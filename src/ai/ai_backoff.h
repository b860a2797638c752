#pragma once
// Whether the AI service is worth calling now. A call that ends without an answer (no reply
// within the time its caller gave, a transport failure, a server error or overload status)
// counts as a failure; after a few failures in a row calls are refused at once, so that a
// service that hangs costs its callers nothing instead of each caller's whole budget. The
// refusal lasts a wait that doubles, from the first delay up to the maximum, for as long as
// the service keeps failing. When the wait has passed, one call at a time goes through as a
// check: an answer ends the back-off (and raises Resumed), a failure starts the next, longer
// wait. Any answer, also a refusal such as 401, resets the count: the service is there.
//
// Any thread may use it.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "settings/callback_list.h"
#include "util/instant.h"

namespace engram {

class AiBackoff {
 public:
  struct Options {
    int failures_to_back_off = 3;
    std::chrono::milliseconds first_delay{30000};
    std::chrono::milliseconds max_delay{600000};
    std::shared_ptr<Clock> clock;  // null: the system clock
  };

  // The leave to make one call. Tell it how the call ended; dropped without a verdict (the
  // caller gave up for its own reasons, or nothing was sent) it changes nothing, and a check
  // slot it held is free again.
  class Pass {
   public:
    Pass(Pass&& other) noexcept
        : backoff_(std::exchange(other.backoff_, nullptr)), check_(other.check_) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass();
    void Answered();
    void Failed();

   private:
    friend class AiBackoff;
    Pass(AiBackoff* backoff, bool check) : backoff_(backoff), check_(check) {}
    AiBackoff* backoff_;  // null once settled
    bool check_;
  };

  explicit AiBackoff(Options options);
  AiBackoff() : AiBackoff(Options()) {}
  AiBackoff(const AiBackoff&) = delete;
  AiBackoff& operator=(const AiBackoff&) = delete;

  // Leave for a call now; nothing while calls are refused. A forced pass (a connection test the
  // user asked for) is never refused, and its verdict counts like any other.
  std::optional<Pass> TryPass(bool forced = false);
  // True while calls are refused (a check may be due already).
  bool BackingOff() const;
  // How long until a check may go: zero when not backing off or when a check is due.
  std::chrono::milliseconds RetryIn() const;
  // Ends a back-off at once (the settings that reach the AI changed, say): the next call goes.
  void Reset();
  // Raised, outside any lock, when calls go again after a back-off: on the thread whose call's
  // answer ended it, or that called Reset.
  CallbackList<>& Resumed() { return resumed_; }

 private:
  void Settle(bool check, std::optional<bool> answered);
  Instant Now() const;

  Options options_;
  mutable std::mutex mutex_;
  int failures_ = 0;  // in a row
  bool backing_off_ = false;
  bool checking_ = false;  // a check is in flight
  Instant retry_at_{};     // when the next check may go
  std::chrono::milliseconds delay_{0};
  CallbackList<> resumed_;
};

}  // namespace engram
