/*
 * Answers the page's sign-in, registration and account requests, and forwards others to the
 * configured account server. Local handlers read the JSON body, refuse missing fields with a 400,
 * call AuthService and turn its result into a reply. Pass-through handlers hand the raw body to
 * NativeProxyAsync, which sends it without a token through NativeCloudAsync and then adopts a
 * session or opens a link from the reply, depending on the path. The mail proxy adds the session
 * token instead, once MailServerPath has accepted the path. Session state lives in AuthService;
 * the handlers keep none between calls.
 */
#include "web/account_routes.h"

#include <stdexcept>

#include "accounts/auth_service.h"
#include "memory/memory_log.h"
#include "memory/memory_service.h"
#include "platform/external_opener.h"
#include "settings/app_config.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "web/api_context.h"
#include "web/local_api.h"
#include "web/local_api_readers.h"
#include "web/request_parser.h"

namespace engram {
namespace {

// Request keys.
constexpr std::string_view kEmailKey = "email";
constexpr std::string_view kCodeKey = "code";
constexpr std::string_view kUsernameKey = "username";
constexpr std::string_view kPasswordKey = "password";
constexpr std::string_view kAccountKey = "account";
constexpr std::string_view kKeepLoggedInKey = "keep_logged_in";
constexpr std::string_view kRememberKey = "remember";

// Fixed answers.
constexpr std::string_view kSendCodeMissing = "Enter your e-mail address.";
constexpr std::string_view kVerifyMissing = "Enter your e-mail address and the code.";
constexpr std::string_view kRegisterMissing = "Fill in e-mail, user name, password and code.";
constexpr std::string_view kLoginMissing = "Enter your account and password.";
constexpr std::string_view kResetRefused =
    "Password reset is done with an e-mailed code: use code-reset-password.";
constexpr std::string_view kProxyFailurePrefix = "Account server request failed: ";
constexpr std::string_view kMailFailurePrefix = "Mail request failed: ";
constexpr std::string_view kNoServerMessage = "No account server is configured.";
constexpr std::string_view kInvalidMailPath = "Invalid mail path.";

// The largest answers read from the account server: its pass-through answers are small JSON
// objects; a mail answer may list a few messages. A larger answer fails the request unread.
constexpr std::size_t kPassThroughReplyBytes = 64 * 1024;
constexpr std::size_t kMailReplyBytes = 1024 * 1024;

// The account server's pass-through paths.
constexpr std::string_view kServerInfoPath = "/api/server/info";
constexpr std::string_view kProfilePath = "/api/account/profile";
constexpr std::string_view kServerLinkPath = "/api/server/link";
constexpr std::string_view kCodeLoginPath = "/api/auth/code-login";
constexpr std::string_view kCodeResetPath = "/api/auth/reset-password";
// Reply keys of the pass-through replies.
constexpr std::string_view kLinkKey = "link";
constexpr std::string_view kStatusKey = "status";
constexpr std::string_view kStatusOk = "ok";
constexpr std::string_view kTokenKey = "token";
constexpr std::string_view kIdKey = "id";

std::string ServerBaseOf(const std::shared_ptr<AppConfig>& config) {
  if (!config) return {};
  std::string base = Trim(config->Snapshot()->AuthServerUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Built on the first call, which the language makes thread-safe, and never deleted, so no
// destructor runs while a pool task may still be sending. Callers set their own timeout on each
// request.
const HttpClient& AccountServerClient() {
  static const HttpClient* client =
      new HttpClient(std::chrono::seconds(60));  // used by pool tasks at exit
  return *client;
}

// Each key is set even when nobody is signed in: missing text becomes null and is_local becomes
// false, so the page can read the same fields in either state.
Json SessionObject() {
  std::optional<std::string> id = AuthService::CurrentUserId();
  std::optional<User> user = AuthService::CurrentUser();
  std::optional<Instant> expires_at = AuthService::SessionExpiresAt();
  Json j = Json::object();
  j["logged_in"] = AuthService::IsAuthenticated();
  j["id"] = id ? Json(*id) : Json(nullptr);
  j["username"] = user ? Json(user->Username) : Json(nullptr);
  j["email"] = user && user->Email ? Json(*user->Email) : Json(nullptr);
  j["is_local"] = user && user->IsLocal();
  j["expires_at"] = expires_at ? Json(FormatApiTime(*expires_at)) : Json(nullptr);
  j["email_enabled"] = AuthService::EmailConfigured();
  std::optional<std::string> reason = AuthService::SignedOutReason();
  j["signed_out_reason"] = reason ? Json(*reason) : Json(nullptr);
  return j;
}

// The session is read back from AuthService after the attempt, so "me" shows the state the attempt
// left behind. Whether "me" is filled hangs on result.user, while the status code hangs on
// result.ok.
HttpResponse SignInReply(const AuthService::SignInResult& result) {
  Json j = Json::object();
  j["ok"] = result.ok;
  j["message"] = result.message;
  j["me"] = result.user ? SessionObject() : Json(nullptr);
  return HttpResponse::Json(j, result.ok ? 200 : 400);
}

Json OkReply() {
  Json j = Json::object();
  j["ok"] = true;
  return j;
}

// Why an exchange with the account server failed, in words.
std::string FailureReason(const std::exception& e) {
  // The cast can find an HttpError because e comes by reference and keeps its dynamic type.
  if (const auto* http = dynamic_cast<const HttpError*>(&e)) return HttpFailureReason(*http);
  return e.what();
}

// Text from the page for a log line: one line, quoted.
std::string LogQuoted(const std::string& text) { return DumpJson(Json(text)); }

// Written as ranges because isalnum depends on the locale; bytes from 0x80 up give false.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Expects one decoded segment without its separators, since "/" and "%" are escaped too. Reading
// each byte as unsigned keeps c >> 4 within 0 to 15 for non-ASCII text: the UTF-8 bytes C3 A9 come
// out as "%C3%A9".
std::string PercentEncodeSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// The server path for a decoded mail path: each segment re-encoded, or nothing when the path
// could leave the mail prefix (a "." or ".." segment, an empty one) or carries a backslash or
// a control character.
std::optional<std::string> MailServerPath(std::string_view path) {
  // Only the length of the prefix is used here, so the caller must pass a path that starts with
  // it; substr throws std::out_of_range for a shorter one.
  std::string_view rest = path.substr(LocalApi::kMailPrefix.size());
  if (rest.empty()) return std::nullopt;
  std::string out(LocalApi::kMailPrefix);
  bool first = true;
  for (const std::string& segment : Split(rest, '/')) {
    // Encoding alone would not stop dot segments: a dot is unreserved, so ".." would pass through
    // PercentEncodeSegment unchanged and still climb. A "%2e%2e" left in the decoded path becomes
    // "%252e%252e", which one decoding turns back into that literal text.
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    for (unsigned char c : segment) {
      if (c < 0x20 || c == 0x7F || c == '\\') return std::nullopt;
    }
    // The prefix is already in place, so a separator is written only between segments: "a b/c"
    // gives the prefix followed by "a%20b/c".
    if (!first) out.push_back('/');
    out += PercentEncodeSegment(segment);
    first = false;
  }
  return out;
}

// An absolute http or https address with a host, free of white space and control characters.
bool IsOpenableLink(const std::string& url) {
  std::size_t after_scheme;
  if (StartsWithIgnoreCase(url, "https://")) {
    after_scheme = 8;
  } else if (StartsWithIgnoreCase(url, "http://")) {
    after_scheme = 7;
  } else {
    return false;
  }
  // Covers the whole address, path and query included, not just the host. Bytes from 0x80 up are
  // accepted.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  std::size_t end = url.find_first_of("/?#", after_scheme);
  std::string_view authority = std::string_view(url).substr(
      after_scheme, end == std::string::npos ? url.npos : end - after_scheme);
  std::size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  return !host.empty() && host.front() != ':';
}

}  // namespace

// The context is kept by reference and must outlive this object. A null opener is stored as it is
// and resolved in OpenExternal.
AccountRoutes::AccountRoutes(const ApiContext& context, std::shared_ptr<ExternalOpener> opener,
                             std::chrono::milliseconds server_timeout)
    : context_(context), opener_(std::move(opener)), server_timeout_(server_timeout) {}

HttpResponse AccountRoutes::Me(const ApiCall&) const { return HttpResponse::Json(SessionObject()); }

// The status is 403 whatever the service's result says; only its message is used.
HttpResponse AccountRoutes::LoginLocal(const ApiCall&) const {
  return HttpResponse::Error(403, AuthService::LoginLocal().message);
}

HttpResponse AccountRoutes::ResetPassword(const ApiCall&) const {
  return HttpResponse::Error(400, kResetRefused);
}

HttpResponse AccountRoutes::Logout(const ApiCall&) const {
  AuthService::Logout();
  return HttpResponse::Json(OkReply());
}

// With an empty body NativeCloudAsync also leaves out the Content-Type header.
HttpResponse AccountRoutes::ServerInfoAsync(const ApiCall&) const {
  return NativeProxyAsync("GET", kServerInfoPath, {});
}

HttpResponse AccountRoutes::ProfileAsync(const ApiCall&) const {
  return NativeProxyAsync("GET", kProfilePath, {});
}

HttpResponse AccountRoutes::OpenLinkAsync(const ApiCall& call) const {
  return NativeProxyAsync("POST", kServerLinkPath, call.request.Body);
}

// The body is forwarded unparsed. The path constant does more than address the server:
// NativeProxyAsync compares against it to decide whether to adopt the session in the reply.
HttpResponse AccountRoutes::CodeLoginAsync(const ApiCall& call) const {
  return NativeProxyAsync("POST", kCodeLoginPath, call.request.Body);
}

HttpResponse AccountRoutes::CodeResetPasswordAsync(const ApiCall& call) const {
  return NativeProxyAsync("POST", kCodeResetPath, call.request.Body);
}

HttpResponse AccountRoutes::SendCodeAsync(const ApiCall& call) const {
  auto body = api::ParseJsonBody(call.request);
  auto email = api::BodyString(body, kEmailKey);
  if (!email || IsBlank(*email)) return HttpResponse::Error(400, kSendCodeMissing);
  // Passed as it came: the account service normalises it.
  AuthService::CodeResult result = AuthService::SendVerificationCodeAsync(*email);
  Json j = Json::object();
  j["ok"] = result.ok;
  j["message"] = result.message;
  return HttpResponse::Json(j, result.ok ? 200 : 400);
}

HttpResponse AccountRoutes::VerifyCode(const ApiCall& call) const {
  auto body = api::ParseJsonBody(call.request);
  auto email = api::BodyString(body, kEmailKey);
  auto code = api::BodyString(body, kCodeKey);
  if (!email || IsBlank(*email) || !code || IsBlank(*code))
    return HttpResponse::Error(400, kVerifyMissing);
  AuthService::CodeResult result = AuthService::VerifyCode(*email, *code);
  Json j = Json::object();
  // Both keys carry the same outcome, so a refused code comes back as a 400 and not as a 200 with
  // "valid" false.
  j["ok"] = result.ok;
  j["valid"] = result.ok;
  j["message"] = result.message;
  return HttpResponse::Json(j, result.ok ? 200 : 400);
}

HttpResponse AccountRoutes::RegisterEmail(const ApiCall& call) const {
  auto body = api::ParseJsonBody(call.request);
  auto email = api::BodyString(body, kEmailKey);
  auto username = api::BodyString(body, kUsernameKey);
  auto password = api::BodyString(body, kPasswordKey);
  auto code = api::BodyString(body, kCodeKey);
  // A request that leaves these out keeps the session but does not ask to be remembered, and on
  // success that clears an account remembered earlier.
  bool keep = api::BodyBool(body, kKeepLoggedInKey, true);
  bool remember = api::BodyBool(body, kRememberKey, false);
  // A password of white space alone passes here: the account rules judge it.
  if (!email || IsBlank(*email) || !username || IsBlank(*username) || !password ||
      password->empty() || !code || IsBlank(*code)) {
    return HttpResponse::Error(400, kRegisterMissing);
  }
  AuthService::SignInResult result =
      AuthService::RegisterWithEmail(*email, *username, *password, *code, keep);
  // A failed registration leaves the remembered account as it was; a successful one either
  // replaces it with this e-mail address or clears it.
  if (result.ok) {
    if (remember) {
      AuthService::RememberAccount(*email);
    } else {
      AuthService::ForgetAccount();
    }
  }
  return SignInReply(result);
}

HttpResponse AccountRoutes::Login(const ApiCall& call) const {
  auto body = api::ParseJsonBody(call.request);
  auto account = api::BodyString(body, kAccountKey);
  auto password = api::BodyString(body, kPasswordKey);
  bool keep = api::BodyBool(body, kKeepLoggedInKey, true);
  bool remember = api::BodyBool(body, kRememberKey, false);
  // The account is tested for white space but the password only for being empty, so a password
  // made of spaces still reaches the service.
  if (!account || IsBlank(*account) || !password || password->empty())
    return HttpResponse::Error(400, kLoginMissing);
  AuthService::SignInResult result = AuthService::Login(*account, *password, keep);
  if (!result.ok) {
    // The account goes through LogQuoted because it is text from the request. The password stays
    // out of both log lines.
    LogInfo("Sign-in failed for account " + LogQuoted(*account));
  } else {
    // Only a successful sign-in changes the remembered login.
    if (remember) {
      AuthService::RememberAccount(*account);
    } else {
      AuthService::ForgetAccount();
    }
    LogInfo(std::string("Signed in (keep signed in: ") + (keep ? "true" : "false") +
            ", remember: " + (remember ? "true" : "false") + ")");
  }
  return SignInReply(result);
}

// With nothing remembered, "account" is an empty string and not null; "remember" tells the two
// cases apart.
HttpResponse AccountRoutes::SavedLogin(const ApiCall&) const {
  auto remembered = AuthService::LoadRemembered();
  Json j = Json::object();
  j["remember"] = remembered.has_value();
  j["account"] = remembered.value_or(std::string());
  return HttpResponse::Json(j);
}

HttpResponse AccountRoutes::DeleteAccount(const ApiCall& call) const {
  auto body = api::ParseJsonBody(call.request);
  // A missing password is passed on as empty text and left to the service to judge, so there is no
  // fixed answer for it as there is in Login.
  std::string password = api::BodyString(body, kPasswordKey).value_or("");
  AuthService::CodeResult result = AuthService::DeleteAccount(password);
  if (!result.ok) return HttpResponse::Error(400, result.message);
  // Must follow the check above: a refused deletion has already returned its 400 by now, so
  // nothing is erased for it.
  AuthService::EraseSignedInAccount(&context_.Memory(), std::nullopt);
  return HttpResponse::Json(OkReply());
}

std::pair<int, std::string> AccountRoutes::NativeCloudAsync(const std::string& method,
                                                            std::string_view server_path,
                                                            const std::string& body) const {
  std::string base = ServerBaseOf(context_.Config());
  // Thrown because this method has no reply of its own to give. NativeProxyAsync turns it into a
  // 502 that reads "Account server request failed: No account server is configured."
  if (base.empty()) throw std::runtime_error(std::string(kNoServerMessage));
  HttpClientRequest out;
  out.method = method;
  out.url = base + std::string(server_path);
  out.timeout = server_timeout_;
  out.max_body_bytes = kPassThroughReplyBytes;
  if (!body.empty()) {
    out.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    out.body = body;
  }
  // A 404 from the server returns here just like a 200. Only an exchange that fails throws, and a
  // reply larger than max_body_bytes counts as one.
  HttpClientResponse reply = AccountServerClient().Send(out);
  return {reply.status, std::move(reply.body)};
}

// Sends first, then acts on a 200 according to server_path, and returns the text last. The two
// follow-up steps fail differently: a link that cannot be opened is only logged, whereas an
// exception from ApplyNativeSession reaches the outer catch and replaces the server's 200 with a
// 502.
HttpResponse AccountRoutes::NativeProxyAsync(const std::string& method,
                                             std::string_view server_path,
                                             const std::string& body) const {
  try {
    auto [status, text] = NativeCloudAsync(method, server_path, body);
    if (status == 200 && server_path == kServerLinkPath) {
      try {
        // A body that is not JSON, or that has no non-empty text under the link key, opens nothing
        // and is still returned to the page.
        auto root = TryParseJson(text);
        const Json* link = root ? Member(*root, kLinkKey) : nullptr;
        if (link && link->is_string() && !link->get<std::string>().empty())
          OpenExternal(link->get<std::string>());
      } catch (const std::exception& e) {
        // The reply still goes back: only the link stays closed.
        LogInfo("Link not opened: " + ErrorTypeName(e) + " " + e.what());
      } catch (...) {
        LogInfo("Link not opened: unknown failure");
      }
    }
    // Has to come before the return, which moves the text away.
    if (status == 200 && (server_path == kCodeLoginPath || server_path == kCodeResetPath))
      ApplyNativeSession(text);
    return HttpResponse::JsonRaw(std::move(text), status);
  } catch (const std::exception& e) {
    return HttpResponse::Error(502, std::string(kProxyFailurePrefix) + FailureReason(e));
  }
}

// Unsuitable replies end in two ways. Those the header names throw, which costs the page the
// server's reply. A status other than "ok", or a missing or blank token, id or user name, returns
// quietly: the current session stays, and NativeProxyAsync still passes the reply on.
void AccountRoutes::ApplyNativeSession(const std::string& json) {
  auto root = TryParseJson(json);
  if (!root) throw std::runtime_error("the account server's session reply is not JSON");
  const Json* status = Member(*root, kStatusKey);
  if (!status) return;
  auto status_text = api::StringOrNull(*status, kStatusKey);
  if (!status_text || *status_text != kStatusOk) return;
  // A key that is absent gives nullopt, but a value of another type throws, so a numeric id is an
  // error and not a missing id.
  auto read = [&](std::string_view key) -> std::optional<std::string> {
    const Json* m = Member(*root, key);
    return m ? api::StringOrNull(*m, key) : std::nullopt;
  };
  auto token = read(kTokenKey);
  auto id = read(kIdKey);
  auto username = read(kUsernameKey);
  auto email = read(kEmailKey);
  // All fields are read before the session is touched, so an incomplete reply cannot replace part
  // of it. Only the e-mail may be absent: status "ok", token "t", id "7" and username "ann" are
  // enough.
  if (!token || IsBlank(*token) || !id || IsBlank(*id) || !username || IsBlank(*username)) return;
  AuthService::AcceptCloudSession(*token, *id, *username, email, std::nullopt);
}

void AccountRoutes::OpenExternal(const std::string& url) const {
  if (!IsOpenableLink(url)) {
    LogInfo("Link not opened: not an absolute http or https address: " + LogQuoted(url));
    return;
  }
  // Resolved at each call, and the local shared_ptr keeps the opener alive until Open returns.
  std::shared_ptr<ExternalOpener> opener = opener_ ? opener_ : ExternalOpener::Current();
  if (!opener->Open(url)) LogInfo("Link not opened: the browser could not be started");
}

// The checks run in a fixed order, session (401), server (500), path (400), and each one ends the
// request before anything is sent. A request with both no session and a bad path therefore gets
// the 401.
HttpResponse AccountRoutes::MailProxyAsync(const ApiCall& call) const {
  const HttpRequest& request = call.request;
  std::optional<std::string> token = AuthService::SyncToken();
  if (!token || IsBlank(*token)) return HttpResponse::Error(401, LocalApi::kNotSignedInMessage);
  std::string base = ServerBaseOf(context_.Config());
  if (base.empty()) return HttpResponse::Error(500, kNoServerMessage);
  // The bearer token goes only to paths under the mail prefix.
  std::optional<std::string> server_path = MailServerPath(call.path);
  if (!server_path) return HttpResponse::Error(400, kInvalidMailPath);
  HttpClientRequest out;
  // The page's own method is forwarded, unlike the pass-through routes, which fix theirs.
  out.method = request.Method;
  out.url = base + *server_path;
  out.timeout = server_timeout_;
  out.max_body_bytes = kMailReplyBytes;
  out.headers.emplace_back("Authorization", "Bearer " + *token);
  if (!request.Body.empty()) {
    out.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    out.body = request.Body;
  }
  // Error statuses from the server pass through with their bodies. A 502 made here carries
  // kMailFailurePrefix, which tells it from a 502 the server sent itself.
  try {
    HttpClientResponse reply = AccountServerClient().Send(out);
    return HttpResponse::JsonRaw(std::move(reply.body), reply.status);
  } catch (const std::exception& e) {
    return HttpResponse::Error(502, std::string(kMailFailurePrefix) + FailureReason(e));
  }
}

}  // namespace engram
