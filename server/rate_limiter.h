#pragma once
// Counts events per key in a sliding time window. Used for sign-in and code requests, per
// client address and per account. Safe from any thread.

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

 private:
  void Prune(std::deque<Clock::time_point>& events, Clock::time_point now) const;
  void Sweep(Clock::time_point now);

  const std::size_t limit_;
  const std::chrono::seconds window_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> events_;
  Clock::time_point next_sweep_{};
};

}  // namespace engram::server
