#pragma once
// The account routes (/api/auth/...), served before anybody is signed in: the session, sign-in
// and registration through the account service, the account server's pass-through routes, and
// the mail proxy (/api/mail/...), which forwards with the session token.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "web/api_router.h"

namespace engram {

class ApiContext;
class ExternalOpener;

class AccountRoutes {
 public:
  // opener null: ExternalOpener::Current(). server_timeout bounds each exchange with the
  // account server.
  AccountRoutes(const ApiContext& context, std::shared_ptr<ExternalOpener> opener,
                std::chrono::milliseconds server_timeout);

  HttpResponse Me(const ApiCall& call) const;
  HttpResponse SendCodeAsync(const ApiCall& call) const;
  HttpResponse VerifyCode(const ApiCall& call) const;
  HttpResponse RegisterEmail(const ApiCall& call) const;
  HttpResponse Login(const ApiCall& call) const;
  HttpResponse SavedLogin(const ApiCall& call) const;
  HttpResponse LoginLocal(const ApiCall& call) const;
  // Password reset goes through an e-mailed code: always refused with 400.
  HttpResponse ResetPassword(const ApiCall& call) const;
  HttpResponse DeleteAccount(const ApiCall& call) const;
  HttpResponse Logout(const ApiCall& call) const;
  // The account server's pass-through routes: its status and body come back unchanged.
  HttpResponse ServerInfoAsync(const ApiCall& call) const;
  HttpResponse ProfileAsync(const ApiCall& call) const;
  // Also opens the link of the reply outside the app.
  HttpResponse OpenLinkAsync(const ApiCall& call) const;
  // Both also adopt the session of a successful reply.
  HttpResponse CodeLoginAsync(const ApiCall& call) const;
  HttpResponse CodeResetPasswordAsync(const ApiCall& call) const;
  // The mail proxy: the request goes to the same path on the account server with the session
  // token; 401 without a session, 400 for a path that could leave the mail prefix.
  HttpResponse MailProxyAsync(const ApiCall& call) const;

  // Adopts the session of a code sign-in or password-reset reply; throws for a reply that is
  // not JSON or holds a non-text value where text is read.
  static void ApplyNativeSession(const std::string& json);

 private:
  HttpResponse NativeProxyAsync(const std::string& method, std::string_view server_path,
                                const std::string& body) const;
  // One exchange with the account server, without any token. Throws when there is no server
  // or the exchange fails; every HTTP status comes back.
  std::pair<int, std::string> NativeCloudAsync(const std::string& method,
                                               std::string_view server_path,
                                               const std::string& body) const;
  // Opens an absolute http or https link outside the app; anything else is logged and dropped.
  void OpenExternal(const std::string& url) const;

  const ApiContext& context_;
  std::shared_ptr<ExternalOpener> opener_;
  std::chrono::milliseconds server_timeout_;
};

}  // namespace engram
