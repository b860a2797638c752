#include "rate_limiter.h"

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
  if (events.size() > limit_) events.pop_front();
}

}  // namespace engram::server
