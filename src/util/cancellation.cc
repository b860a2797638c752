/*
 * Implements waiting on a token and the ways a source gets cancelled: by a parent, by a timer or
 * directly. They all end in request_stop on one shared stop state, so the first to fire wins.
 * Links owns the parent callbacks and timers and ends them with the source.
 */
#include "util/cancellation.h"

#include <condition_variable>
#include <functional>
#include <mutex>

#include "util/timers.h"

namespace engram {

struct CancellationSource::Links {
  // Held by pointer because a stop_callback can't be moved.
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> callbacks;
  std::vector<TimerHandle> timers;
};

bool CancellationToken::SleepFor(std::chrono::nanoseconds d) const {
  if (d <= std::chrono::nanoseconds::zero()) return !IsCancellationRequested();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  auto deadline = std::chrono::steady_clock::now() + d;
  if (!token_.stop_possible()) {
    while (cv.wait_until(lock, deadline) != std::cv_status::timeout) {
    }
    return true;
  }
  // The predicate is always false, so only a stop or the deadline ends the wait, and spurious
  // wake-ups don't.
  bool cancelled = cv.wait_until(lock, token_, deadline, [] { return false; });
  (void)cancelled;
  return !token_.stop_requested();
}

CancellationSource::CancellationSource() : links_(std::make_unique<Links>()) {}

CancellationSource::~CancellationSource() {
  // A moved-from source has no links.
  if (links_) {
    for (auto& t : links_->timers) t.Cancel();
  }
}

CancellationSource::CancellationSource(CancellationSource&&) noexcept = default;
CancellationSource& CancellationSource::operator=(CancellationSource&& other) noexcept {
  if (this != &other) {
    if (links_)
      for (auto& t : links_->timers) t.Cancel();
    source_ = std::move(other.source_);
    links_ = std::move(other.links_);
  }
  return *this;
}

CancellationSource CancellationSource::Linked(const std::vector<CancellationToken>& parents) {
  CancellationSource s;
  // A copy shares the stop state, so the callbacks stay valid when s is moved. An already
  // cancelled parent cancels s during registration.
  std::stop_source target = s.source_;
  for (const auto& p : parents) {
    if (!p.CanBeCancelled()) continue;
    s.links_->callbacks.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        p.StopToken(), std::function<void()>([target]() mutable { target.request_stop(); })));
  }
  return s;
}

CancellationSource CancellationSource::WithTimeout(std::chrono::nanoseconds d) {
  CancellationSource s;
  s.CancelAfter(d);
  return s;
}

void CancellationSource::CancelAfter(std::chrono::nanoseconds d) {
  // A zero or negative delay cancels at once, without a timer.
  if (d <= std::chrono::nanoseconds::zero()) {
    source_.request_stop();
    return;
  }
  std::stop_source target = source_;
  links_->timers.push_back(TimerService::Shared().Schedule(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(d),
      [target]() mutable { target.request_stop(); }, /*on_pool=*/false));
}

}  // namespace engram
