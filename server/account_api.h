#pragma once
// The account server's requests: the seven account requests, the pass-through routes, the
// mail prefix and the AI proxy, as docs/account-server.md lays them down. Runs on executor
// threads; safe to call from several at once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_store.h"
#include "ai_proxy.h"
#include "http_server.h"
#include "rate_limiter.h"
#include "server_config.h"

namespace engram {
class ResendEmailService;
}

namespace engram::server {

class AccountApi {
 public:
  // An account request's body: a sign-in is a few hundred bytes.
  static constexpr std::size_t kAccountBodyLimit = 8 * 1024;
  // Wrong passwords an hour for one account, from every address together, from devices that
  // show no proof of an earlier sign-in to it.
  static constexpr std::size_t kNewDeviceGuessesPerHour = 10;

  // print_line writes one line on standard output; used for codes when there is no e-mail key.
  AccountApi(const ServerConfig& config, AccountStore& store, const AiProxy& ai,
             std::function<void(std::string_view)> print_line);
  ~AccountApi();

  HttpReply Handle(const HttpRequest& request);
  static std::size_t BodyLimit(const std::string& path);
  // The routes that act for a session, whose token is checked before their body is read.
  static bool NeedsSession(const std::string& path);
  // What is refused from a request's head alone, on every path: an Origin header (a browser
  // sends it for a page's requests) that is not one of allowed_origins (403), and a body not
  // sent as JSON (415), which a page could otherwise send to the server without the browser
  // asking it first.
  static std::optional<HttpReply> Screen(const HttpRequest& head,
                                         const std::vector<std::string>& allowed_origins);

  bool EmailsCodes() const;

 private:
  HttpReply Login(const HttpRequest& r);
  HttpReply Register(const HttpRequest& r);
  HttpReply SendCode(const HttpRequest& r);
  HttpReply VerifyCode(const HttpRequest& r);
  HttpReply Delete(const HttpRequest& r);
  HttpReply Logout(const HttpRequest& r);
  HttpReply Session(const HttpRequest& r);
  HttpReply CodeLogin(const HttpRequest& r);
  HttpReply ResetPassword(const HttpRequest& r);
  HttpReply Info(const HttpRequest& r);
  HttpReply Profile(const HttpRequest& r);
  HttpReply Link(const HttpRequest& r);
  HttpReply Ai(const HttpRequest& r, const std::string& suffix);

  const ServerConfig& config_;
  AccountStore& store_;
  const AiProxy& ai_;
  std::function<void(std::string_view)> print_line_;
  std::unique_ptr<ResendEmailService> mailer_;

  // Per-address limits count under AddressKey of the request's client.
  RateLimiter login_per_address_;
  RateLimiter register_per_address_;
  BackOff login_failures_;           // wrong passwords per account and address, or per known device
  RateLimiter new_device_failures_;  // wrong passwords per account from devices without a proof
  RateLimiter codes_per_email_;
  RateLimiter codes_per_email_day_;
  RateLimiter codes_per_address_;
  RateLimiter checks_per_address_;
  RateLimiter ai_per_account_;
};

}  // namespace engram::server
