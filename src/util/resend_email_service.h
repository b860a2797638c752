#pragma once
// Sends one HTML e-mail through the Resend HTTP API and turns every outcome into
// (ok, reason), where the reason is a text fit to show the user. Immutable; safe to share.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/cancellation.h"

namespace engram {

class ResendEmailService {
 public:
  static constexpr const char* kDefaultBaseUrl = "https://api.resend.com";
  static constexpr const char* kDefaultFrom = "Engram <onboarding@resend.dev>";
  static constexpr std::chrono::milliseconds kDefaultTimeout{30'000};
  // The reason of a failure that says nothing more; the code service uses it too.
  static constexpr const char* kGenericFailure = "The e-mail could not be sent.";
  static constexpr const char* kNotConfigured = "Sending e-mail is not set up.";
  static constexpr const char* kTimedOut = "The e-mail service did not answer in time.";

  // Where the details of a failure go that its reason leaves out; without one they are dropped.
  using Log = std::function<void(std::string_view)>;

  // The key and sender are trimmed; a blank sender becomes the default sender address.
  ResendEmailService(const std::string& api_key, const std::string& from,
                     std::string base_url = kDefaultBaseUrl,
                     std::chrono::milliseconds timeout = kDefaultTimeout, Log log = {});

  bool Enabled() const { return !api_key_.empty(); }
  const std::string& From() const { return from_; }

  // One POST per mail. Never throws.
  std::pair<bool, std::string> SendAsync(
      const std::string& to, const std::string& subject, const std::string& html,
      const CancellationToken& token = CancellationToken::None()) const;

  // The user-facing text of a failed reply's body and status.
  static std::string ReadReason(int status, const std::string& body);
  // A known provider message as a user-facing text, or nothing.
  static std::optional<std::string> Localize(const std::string& message);
  // The string value after "key":" in the text, unescaped; a scanner, not a JSON parser.
  static std::optional<std::string> ExtractJsonString(const std::string& text,
                                                      const std::string& key);

 private:
  std::string api_key_;
  std::string from_;
  std::string endpoint_;
  std::chrono::milliseconds timeout_;
  Log log_;
};

}  // namespace engram
