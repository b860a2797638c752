#include "ai/ai_backoff.h"

#include <algorithm>

namespace engram {

AiBackoff::Pass::~Pass() {
  if (backoff_) backoff_->Settle(check_, std::nullopt);
}

void AiBackoff::Pass::Answered() {
  if (auto* backoff = std::exchange(backoff_, nullptr)) backoff->Settle(check_, true);
}

void AiBackoff::Pass::Failed() {
  if (auto* backoff = std::exchange(backoff_, nullptr)) backoff->Settle(check_, false);
}

AiBackoff::AiBackoff(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = Clock::System();
  options_.failures_to_back_off = std::max(options_.failures_to_back_off, 1);
  options_.max_delay = std::max(options_.max_delay, options_.first_delay);
}

Instant AiBackoff::Now() const { return options_.clock->Now(); }

std::optional<AiBackoff::Pass> AiBackoff::TryPass(bool forced) {
  std::lock_guard lock(mutex_);
  if (!backing_off_) return Pass(this, false);
  const Instant now = Now();
  if (!checking_ && now >= retry_at_) {
    checking_ = true;
    // Until the check's verdict, the others wait a whole delay more.
    retry_at_ = now + std::chrono::duration_cast<Ticks>(delay_);
    return Pass(this, true);
  }
  if (forced) return Pass(this, false);
  return std::nullopt;
}

bool AiBackoff::BackingOff() const {
  std::lock_guard lock(mutex_);
  return backing_off_;
}

std::chrono::milliseconds AiBackoff::RetryIn() const {
  std::lock_guard lock(mutex_);
  if (!backing_off_) return std::chrono::milliseconds(0);
  // A check in flight ends the wait (Resumed) or starts a new one; until then, a whole delay.
  if (checking_) return delay_;
  const Instant now = Now();
  if (now >= retry_at_) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(retry_at_ - now);
}

void AiBackoff::Settle(bool check, std::optional<bool> answered) {
  bool recovered = false;
  {
    std::lock_guard lock(mutex_);
    if (check) checking_ = false;
    if (!answered) {
      // A check that never got its verdict leaves the next one due at once.
      if (check && backing_off_) retry_at_ = Now();
      return;
    }
    if (*answered) {
      recovered = backing_off_;
      failures_ = 0;
      backing_off_ = false;
      delay_ = std::chrono::milliseconds(0);
    } else {
      ++failures_;
      const Instant now = Now();
      if (!backing_off_ && failures_ >= options_.failures_to_back_off) {
        backing_off_ = true;
        delay_ = options_.first_delay;
        retry_at_ = now + std::chrono::duration_cast<Ticks>(delay_);
      } else if (backing_off_ && check) {
        delay_ = std::min(delay_ * 2, options_.max_delay);
        retry_at_ = now + std::chrono::duration_cast<Ticks>(delay_);
      }
      // A call let through before the back-off began that fails now changes nothing more.
    }
  }
  if (recovered) resumed_.RaiseSwallowing();
}

void AiBackoff::Reset() {
  bool was;
  {
    std::lock_guard lock(mutex_);
    was = backing_off_;
    failures_ = 0;
    backing_off_ = false;
    delay_ = std::chrono::milliseconds(0);
  }
  if (was) resumed_.RaiseSwallowing();
}

}  // namespace engram
