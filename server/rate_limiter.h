#pragma once
// Limits per key over time: RateLimiter counts events in a sliding window (sign-in, code and
// AI requests per client address or account); BackOff makes a key that keeps failing wait
// longer and longer (wrong passwords per account and address). Both are safe from any thread.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace engram::server {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(std::size_t limit, std::chrono::seconds window) : limit_(limit), window_(window) {}

  // Counts one event for the key unless the key already has `limit` events in the window;
  // false (and nothing counted) when it has.
  bool TryAcquire(const std::string& key, Clock::time_point now = Clock::now());
  // True when the key has reached the limit, without counting anything.
  bool Exhausted(const std::string& key, Clock::time_point now = Clock::now());
  // Counts one event whatever the count.
  void Add(const std::string& key, Clock::time_point now = Clock::now());
  // Takes back one event of the key counted by TryAcquire (the latest: they are alike).
  void Return(const std::string& key);

 private:
  void Prune(std::deque<Clock::time_point>& events, Clock::time_point now) const;
  void Sweep(Clock::time_point now);

  const std::size_t limit_;
  const std::chrono::seconds window_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> events_;
  Clock::time_point next_sweep_{};
};

// Failures per key with a growing wait: `free_failures` in a row are free (each answered as
// itself), and the last of them makes the key wait `first_wait` before its next try; each further
// failure doubles the wait, at most `max_wait`. A key forgets its failures `forget_after` after
// its last one, and at once on Clear. A try that takes time (a password hash) is bracketed by
// TryBegin and End, so that tries of one key made at once cannot all pass the check before the
// first failure is counted.
class BackOff {
 public:
  using Clock = std::chrono::steady_clock;

  BackOff(int free_failures, Clock::duration first_wait, Clock::duration max_wait,
          Clock::duration forget_after)
      : free_failures_(free_failures),
        first_wait_(first_wait),
        max_wait_(max_wait),
        forget_after_(forget_after) {}

  // True while the key must wait.
  bool Blocked(const std::string& key, Clock::time_point now = Clock::now());
  void Fail(const std::string& key, Clock::time_point now = Clock::now());
  void Clear(const std::string& key);

  enum class Outcome { kFailed, kSucceeded, kNotTried };
  // Starts a try of the key: false while the key must wait or another try of it is under way.
  bool TryBegin(const std::string& key, Clock::time_point now = Clock::now());
  // Ends the try begun: a failure counts as Fail, a success clears the key, and a try that was
  // not made changes nothing.
  void End(const std::string& key, Outcome outcome, Clock::time_point now = Clock::now());

 private:
  struct State {
    int failures = 0;
    Clock::time_point last{};
    Clock::time_point free_at{};
    bool trying = false;
  };
  void FailLocked(const std::string& key, Clock::time_point now);
  void Sweep(Clock::time_point now);

  const int free_failures_;
  const Clock::duration first_wait_;
  const Clock::duration max_wait_;
  const Clock::duration forget_after_;
  std::mutex mutex_;
  std::unordered_map<std::string, State> keys_;
  Clock::time_point next_sweep_{};
};

}  // namespace engram::server
