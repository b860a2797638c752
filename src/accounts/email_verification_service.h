#pragma once
// One-time e-mail codes for registration when no account server is configured: issued,
// mailed through Resend and checked, all in memory. Limits: a code lives 5 minutes, one
// address gets at most one code per 60 s, at most 20 code mails go out per rolling hour,
// and the fifth wrong attempt voids a code. One lock guards the state; it is never held
// while a mail is sent.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/cancellation.h"
#include "util/instant.h"

namespace engram {

class ResendEmailService;

class EmailVerificationService {
 public:
  static constexpr std::chrono::minutes kCodeLifetime{5};
  static constexpr std::chrono::seconds kMinGap{60};
  static constexpr std::chrono::hours kSendWindow{1};
  static constexpr int kMaxSendsPerWindow = 20;
  static constexpr int kMaxWrongAttempts = 5;

  enum CheckResult { kValid = 0, kInvalid = 1, kExpired = 2, kVoided = 3 };

  struct Entry {
    std::string Code;
    Instant SentAt = ZeroInstant();
    Instant ExpiresAt = ZeroInstant();
    int WrongAttempts = 0;
  };

  explicit EmailVerificationService(std::shared_ptr<const ResendEmailService> sender,
                                    std::shared_ptr<Clock> clock = Clock::System());

  bool EmailEnabled() const;
  std::pair<bool, std::string> SendAsync(
      const std::string& address, const CancellationToken& token = CancellationToken::None());
  int Check(const std::string& address, const std::string& code, bool consume,
            std::string& message);
  bool Verify(const std::string& address, const std::string& code, bool consume);
  void Consume(const std::string& address, const std::string& code);
  void Clear(const std::string& address);

  static std::string Normalize(const std::string& address);
  static bool IsValidEmail(const std::string& address);

 private:
  static std::string Key(const std::string& normalized);

  std::shared_ptr<const ResendEmailService> sender_;
  std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  std::vector<Instant> send_log_;
  std::map<std::string, Entry> pending_;  // by lower-cased address
};

}  // namespace engram
