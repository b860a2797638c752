/*
 * Issues six-digit codes by mail and checks them against an in-memory map with one pending code
 * per address. SendAsync tests the limits under the lock, releases it to send the mail, and takes
 * it again to record the code, so a slow mail does not block checks. Check counts wrong attempts
 * and drops expired or voided codes. A caller can check without consuming and call Consume once
 * its own work has succeeded. Pending codes are lost when the process ends.
 */
#include "accounts/email_verification_service.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "util/account_names.h"
#include "util/crypto.h"
#include "util/resend_email_service.h"
#include "util/text.h"

namespace engram {
namespace {

constexpr const char* kMsgInvalidAddress = "Please enter a valid e-mail address.";
constexpr const char* kMsgTooSoon =
    "A code was sent to this address less than a minute ago. Please wait a moment.";
constexpr const char* kMsgCapReached =
    "Too many codes were sent in the last hour. Please try again later.";
constexpr const char* kMsgSent = "A verification code was sent.";
constexpr const char* kMsgEmptyCode = "Please enter the verification code.";
constexpr const char* kMsgNothingPending = "No code was requested for this address.";
constexpr const char* kMsgExpired = "The code has expired. Please request a new one.";
constexpr const char* kMsgCorrect = "The code is correct.";
constexpr const char* kMsgVoided = "Too many wrong attempts. Please request a new code.";
constexpr const char* kMsgWrongPrefix = "The code is wrong. ";
constexpr const char* kMsgWrongSuffix = " attempt(s) left.";
constexpr const char* kSubject = "Your Engram verification code";
constexpr const char* kHtmlPrefix =
    "<p>Your Engram verification code is:</p><p "
    "style=\"font-size:24px;font-weight:bold;letter-spacing:4px\">";
constexpr const char* kHtmlSuffix =
    "</p><p>The code is valid for 5 minutes. If you did not ask for it, ignore this mail.</p>";

// Uniform over 0..999999, six digits with leading zeros.
std::string DrawCode() {
  constexpr std::uint32_t kRange = 1'000'000;
  // Values from kLimit up are drawn again to keep the codes evenly likely. UINT32_MAX is
  // 4294967295, so kLimit is 4294000000, exactly 4294 full ranges; without the cut, codes up to
  // 967295 would come up slightly more often. A remainder of 42 prints as "000042".
  constexpr std::uint32_t kLimit = UINT32_MAX - (UINT32_MAX % kRange);
  for (;;) {
    std::string bytes = RandomBytes(4);
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data(), 4);
    if (v >= kLimit) continue;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(v % kRange));
    return buf;
  }
}

}  // namespace

EmailVerificationService::EmailVerificationService(std::shared_ptr<const ResendEmailService> sender,
                                                   std::shared_ptr<Clock> clock)
    : sender_(std::move(sender)), clock_(clock ? std::move(clock) : Clock::System()) {}

bool EmailVerificationService::EmailEnabled() const { return sender_ && sender_->Enabled(); }

std::string EmailVerificationService::Normalize(const std::string& address) {
  return Trim(address);
}

// Lower-casing applies to the map key only; the mail goes to the address as typed, apart from
// trimming.
std::string EmailVerificationService::Key(const std::string& normalized) {
  return ToLowerInvariant(normalized);
}

bool EmailVerificationService::IsValidEmail(const std::string& address) {
  return IsValidEmailAddress(address);
}

std::pair<bool, std::string> EmailVerificationService::SendAsync(const std::string& address,
                                                                 const CancellationToken& token) {
  std::string normalized = Normalize(address);
  if (!IsValidEmail(normalized)) return {false, kMsgInvalidAddress};
  if (!EmailEnabled()) return {false, ResendEmailService::kNotConfigured};
  std::string key = Key(normalized);
  {
    std::lock_guard lock(mutex_);
    Instant now = clock_->Now();
    auto it = pending_.find(key);
    // The gap is per address: after a code at 12:00:00, a request at 12:00:59 is refused and one
    // at 12:01:00 goes through.
    if (it != pending_.end() && now - it->second.SentAt < kMinGap) return {false, kMsgTooSoon};
    Instant window_start = now - kSendWindow;
    // The send log is shared by all addresses, so the hourly cap limits the service as a whole.
    // Dropping old times first makes its size the count for the current window.
    std::erase_if(send_log_, [&](Instant t) { return t < window_start; });
    if (static_cast<int>(send_log_.size()) >= kMaxSendsPerWindow) return {false, kMsgCapReached};
  }
  std::string code = DrawCode();
  // Taken before mailing, so the time spent sending counts against the code's five minutes.
  Instant sent_at = clock_->Now();
  auto [ok, reason] =
      sender_->SendAsync(normalized, kSubject, kHtmlPrefix + code + kHtmlSuffix, token);
  // A failed mail returns before anything is recorded: it uses up no quota, starts no waiting time
  // and leaves an earlier code valid.
  if (!ok)
    return {false, reason.empty() ? std::string(ResendEmailService::kGenericFailure) : reason};
  std::lock_guard lock(mutex_);
  send_log_.push_back(sent_at);
  // Overwrites an earlier code for the address and starts its wrong attempts at zero again.
  pending_[key] = Entry{code, sent_at, sent_at + kCodeLifetime, 0};
  return {true, kMsgSent};
}

int EmailVerificationService::Check(const std::string& address, const std::string& code,
                                    bool consume, std::string& message) {
  std::string key = Key(Normalize(address));
  std::string given = Trim(code);
  if (given.empty()) {
    message = kMsgEmptyCode;
    return kInvalid;
  }
  std::lock_guard lock(mutex_);
  auto it = pending_.find(key);
  if (it == pending_.end()) {
    message = kMsgNothingPending;
    return kInvalid;
  }
  // A code is already expired at the exact moment of ExpiresAt. This test comes before the
  // comparison, so even the right code is refused then.
  if (it->second.ExpiresAt <= clock_->Now()) {
    pending_.erase(it);
    message = kMsgExpired;
    return kExpired;
  }
  if (given == it->second.Code) {
    if (consume) pending_.erase(it);
    message = kMsgCorrect;
    return kValid;
  }
  // The first wrong attempt leaves 5 - 1 = 4 and the fourth leaves 1. The fifth removes the entry,
  // after which even the right code finds nothing pending.
  int wrong = ++it->second.WrongAttempts;
  if (wrong >= kMaxWrongAttempts) {
    pending_.erase(it);
    message = kMsgVoided;
    return kVoided;
  }
  message = kMsgWrongPrefix + std::to_string(kMaxWrongAttempts - wrong) + kMsgWrongSuffix;
  return kInvalid;
}

bool EmailVerificationService::Verify(const std::string& address, const std::string& code,
                                      bool consume) {
  std::string message;
  return Check(address, code, consume, message) == kValid;
}

// Compares the code before erasing, so a newer one sent since the check survives. Expiry is not
// tested, as the entry is going away anyway.
void EmailVerificationService::Consume(const std::string& address, const std::string& code) {
  std::string key = Key(Normalize(address));
  std::string given = Trim(code);
  std::lock_guard lock(mutex_);
  auto it = pending_.find(key);
  if (it != pending_.end() && it->second.Code == given) pending_.erase(it);
}

// Drops the pending code, and with it the waiting time for that address, but its mail still counts
// towards the hourly cap.
void EmailVerificationService::Clear(const std::string& address) {
  std::string key = Key(Normalize(address));
  std::lock_guard lock(mutex_);
  pending_.erase(key);
}

}  // namespace engram
