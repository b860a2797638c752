/*
 * Both limiters keep one map entry per key under one mutex and drop stale entries during incoming
 * calls, as no timer runs here. RateLimiter stores event times and compares how many are still in
 * the window with the limit. BackOff stores a failure count and the time until which the key is
 * refused; a slow try runs between TryBegin and End without holding the lock.
 */
#include "rate_limiter.h"

#include <algorithm>

namespace engram::server {

void RateLimiter::Prune(std::deque<Clock::time_point>& events, Clock::time_point now) const {
  while (!events.empty() && now - events.front() >= window_) events.pop_front();
}

// Keys whose events all left the window are dropped now and then, so that a stream of
// one-off addresses or account names cannot grow the map without end.
void RateLimiter::Sweep(Clock::time_point now) {
  if (now < next_sweep_) return;
  next_sweep_ = now + window_;
  for (auto it = events_.begin(); it != events_.end();) {
    Prune(it->second, now);
    it = it->second.empty() ? events_.erase(it) : std::next(it);
  }
}

bool RateLimiter::TryAcquire(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Sweep(now);
  auto& events = events_[key];
  Prune(events, now);
  // A refused try is not recorded, so it does not prolong the refusal. With a limit of 3 and a 60
  // s window, events at 0, 10 and 20 s refuse a try at 59 s and admit one at 60 s.
  if (events.size() >= limit_) return false;
  events.push_back(now);
  return true;
}

bool RateLimiter::Exhausted(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = events_.find(key);
  if (it == events_.end()) return false;
  Prune(it->second, now);
  return it->second.size() >= limit_;
}

void RateLimiter::Add(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Sweep(now);
  auto& events = events_[key];
  Prune(events, now);
  events.push_back(now);
  // The newest limit_ times are enough to tell that the key is exhausted, so the queue stays
  // bounded.
  if (events.size() > limit_) events.pop_front();
}

void RateLimiter::Return(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = events_.find(key);
  if (it != events_.end() && !it->second.empty()) it->second.pop_back();
}

bool BackOff::Blocked(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return false;
  if (!it->second.trying && now - it->second.last >= forget_after_) {
    keys_.erase(it);
    return false;
  }
  return now < it->second.free_at;
}

void BackOff::Fail(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  FailLocked(key, now);
}

// The caller holds mutex_.
void BackOff::FailLocked(const std::string& key, Clock::time_point now) {
  Sweep(now);
  State& s = keys_[key];
  if (s.failures > 0 && now - s.last >= forget_after_) s = State{};
  ++s.failures;
  s.last = now;
  // With free_failures_ at 3, the first two failures give 0 or less and no wait; the third gives 1
  // and first_wait_, the fourth 2 and twice that.
  int over = s.failures - free_failures_ + 1;
  if (over <= 0) return;
  Clock::duration wait = first_wait_;
  for (int i = 1; i < over && wait < max_wait_; ++i) wait *= 2;
  s.free_at = now + std::min(wait, max_wait_);
}

void BackOff::Clear(const std::string& key) {
  std::lock_guard lock(mutex_);
  keys_.erase(key);
}

bool BackOff::TryBegin(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  State& s = keys_[key];
  if (s.failures > 0 && now - s.last >= forget_after_) s = State{};
  if (s.trying || now < s.free_at) return false;
  s.trying = true;
  return true;
}

void BackOff::End(const std::string& key, Outcome outcome, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  it->second.trying = false;
  if (outcome == Outcome::kFailed) return FailLocked(key, now);
  // A try not made keeps earlier failures and their wait, but drops an entry that TryBegin created
  // just for its mark.
  if (outcome == Outcome::kSucceeded || it->second.failures == 0) keys_.erase(it);
}

void BackOff::Sweep(Clock::time_point now) {
  if (now < next_sweep_) return;
  next_sweep_ = now + forget_after_;
  std::erase_if(keys_, [&](const auto& entry) {
    return !entry.second.trying && now - entry.second.last >= forget_after_;
  });
}

}  // namespace engram::server
