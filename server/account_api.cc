/*
 * Answers the account server's HTTP requests: sign-in, registration, e-mailed codes, sessions,
 * account deletion and the AI proxy. Screen judges a request by its head alone, and Handle matches
 * path and method to one handler. The handlers check the body's shape, take a rate limit, then ask
 * the AccountStore, which holds the users, codes and sessions. A handler stops by throwing a
 * Refusal, which Handle turns into a reply, so success is the only path that returns normally. The
 * limiters are members shared by all requests, and their order against the slow password hash
 * matters.
 */
#include "account_api.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>

#include "client_address.h"
#include "session_check.h"
#include "util/account_names.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/resend_email_service.h"
#include "util/text.h"

namespace engram::server {
namespace {

using namespace std::chrono_literals;

// A refusal raised anywhere in a request; Handle turns it into the JSON error reply.
struct Refusal {
  int status;
  std::string message;
  // Set by LiveSession, whose refusal comes with a finished reply. Handle sends that reply
  // unchanged, even on routes that have their own error shape.
  std::optional<HttpReply> reply = std::nullopt;  // answered as it is, when set
};

// One text for an unknown account and for a wrong password, so the reply does not tell which it
// was.
constexpr const char* kBadSignIn = "The user name, e-mail or password is wrong.";
constexpr const char* kTooMany = "Too many attempts; please wait a while and try again.";
constexpr const char* kAccountGuarded =
    "Too many wrong passwords were tried for this account, so only devices that signed in to it "
    "before may try now. Try again later, or use a code sent by e-mail (a password reset).";
constexpr const char* kCodeSubject = "Your Engram code";
constexpr const char* kTooManyAiRequests =
    "This account sent too many AI requests in the last minute; wait a moment and try again.";

Json ParseObject(const HttpRequest& r) {
  auto parsed = TryParseJson(r.body);
  // Valid JSON of another kind, such as [1] or "x", is refused too, so handlers can look up
  // members without checking the type again.
  if (!parsed || !parsed->is_object())
    throw Refusal{400, "The request body must be a JSON object."};
  return std::move(*parsed);
}

// A text member; absent or null reads as "". Any other type is refused.
std::string Text(const Json& body, const char* key) {
  const Json* v = Member(body, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) throw Refusal{400, std::string("\"") + key + "\" must be a text."};
  return v->get<std::string>();
}

std::string NormalizeEmail(const std::string& email) { return ToLowerInvariant(Trim(email)); }

// The code stays a string, so leading zeros survive: " 012345 " becomes "012345", while "12345"
// and "12 456" are refused. A malformed code is turned away here and never reaches the store as a
// try.
std::string CheckedCode(const Json& body) {
  std::string code = Trim(Text(body, "code"));
  if (code.size() != 6 ||
      !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw Refusal{400, "The code is six digits."};
  return code;
}

// Lengths are counted in UTF-16 units, not bytes: eight accented letters make 8, and four emoji
// outside the basic plane also make 8. The password is not trimmed, but one of blanks alone is
// refused whatever its length.
void CheckPassword(const std::string& password) {
  if (IsBlank(password) || Utf16Length(password) < 8)
    throw Refusal{400, "The password needs at least 8 characters."};
  if (Utf16Length(password) > 128)
    throw Refusal{400, "The password may have at most 128 characters."};
}

// Call it only with a check that failed: it throws for every value, and kOk would fall into the
// default and be reported as a missing code.
[[noreturn]] void RefuseCode(CodeCheck check) {
  switch (check) {
    case CodeCheck::kWrong:
      throw Refusal{400, "The code is wrong."};
    case CodeCheck::kTooManyTries:
      throw Refusal{400, "Too many wrong codes: send a new one."};
    default:
      throw Refusal{400, "There is no valid code for this e-mail: send a new one."};
  }
}

// Any outcome other than a taken e-mail or name is read as a problem with the code, so a new
// Outcome value needs its own case here or it gets a code message.
[[noreturn]] void RefuseRegistration(const AccountStore::Result& result) {
  switch (result.outcome) {
    case AccountStore::Outcome::kEmailTaken:
      throw Refusal{409, "An account with this e-mail exists already."};
    case AccountStore::Outcome::kUsernameTaken:
      throw Refusal{409, "This user name is taken."};
    default:
      RefuseCode(result.code);
  }
}

// The caller of a live session, or the refusal as thrown.
Caller LiveSession(AccountStore& store, const HttpRequest& r) {
  // Handlers that only need the session to be live call this for its throw and ignore the returned
  // caller.
  SessionCheck check = CheckSession(store, r.authorization);
  if (!check.ok()) throw Refusal{check.status, check.error, check.Refusal()};
  return check.caller;
}

// Copies chosen fields only. The row also holds the password hash, which must not end up in a
// reply.
void AddUser(Json& j, const UserRow& u) {
  j["id"] = u.id;
  j["username"] = u.username;
  j["email"] = u.email;
}

HttpReply Ok(Json body) { return HttpReply{200, DumpJson(body)}; }

// Sign-in and registration replies, with the device's proof for its next sign-in.
HttpReply SignedIn(const UserRow& u, const NewSession& s, const std::string& device_proof) {
  Json j = Json::object();
  j["success"] = true;
  AddUser(j, u);
  j["token"] = s.token;
  j["expires_at"] = FormatTime(s.expires_at_ms);
  j["device_proof"] = device_proof;
  return Ok(std::move(j));
}

// The session routes' reply shape.
HttpReply SessionReply(const UserRow& u, const NewSession& s) {
  Json j = Json::object();
  j["success"] = true;
  j["status"] = "ok";
  j["token"] = s.token;
  AddUser(j, u);
  j["expires_at"] = FormatTime(s.expires_at_ms);
  return Ok(std::move(j));
}

HttpReply SessionError(int status, const std::string& message) {
  Json j = Json::object();
  j["success"] = false;
  j["status"] = "error";
  j["error"] = message;
  return HttpReply{status, DumpJson(j)};
}

// One password check under a back-off key: begun when the key may try now, and ended with its
// outcome however the request ends.
struct Try {
  Try(BackOff& back_off, std::string key) : back_off(back_off), key(std::move(key)) {
    // Uses the member, because the parameter of the same name has already been moved from.
    begun = back_off.TryBegin(this->key);
  }
  // Runs during unwinding as well, so a Refusal thrown after TryBegin still ends the attempt. A
  // key that was not allowed to begin must not be ended, hence the test.
  ~Try() {
    if (begun) back_off.End(key, outcome);
  }
  // A copy would end the same attempt twice.
  Try(const Try&) = delete;
  Try& operator=(const Try&) = delete;
  BackOff& back_off;
  std::string key;
  bool begun = false;
  // Stays so unless the handler sets it, so leaving before the password was checked is not
  // reported as a failure.
  BackOff::Outcome outcome = BackOff::Outcome::kNotTried;
};

// Hashing a password is the slow step of a sign-in; an unknown account is checked against
// this hash so that its answer takes as long as a wrong password's.
const PasswordHash& DummyHash() {
  // Hashed once, on the first call, even if several threads arrive together. Later calls only read
  // it.
  static const PasswordHash hash = HashPassword("not a password of anyone");
  return hash;
}

}  // namespace

AccountApi::AccountApi(const ServerConfig& config, AccountStore& store, const AiProxy& ai,
                       std::function<void(std::string_view)> print_line)
    : config_(config),
      store_(store),
      ai_(ai),
      print_line_(std::move(print_line)),
      login_per_address_(10, 60s),
      register_per_address_(10, 60s),
      login_failures_(5, 1min, 15min, 1h),
      new_device_failures_(kNewDeviceGuessesPerHour, 1h),
      codes_per_email_(5, 1h),
      codes_per_email_day_(10, 24h),
      codes_per_address_(20, 1h),
      checks_per_address_(10, 60s),
      ai_per_account_(static_cast<std::size_t>(config.ai_requests_per_minute), 60s) {
  // Without a key mailer_ stays null, and SendCode then prints codes through print_line_ instead
  // of mailing them.
  if (!config.resend_key.empty())
    mailer_ = std::make_unique<ResendEmailService>(
        config.resend_key, config.mail_from,
        config.mail_base_url.empty() ? std::string(ResendEmailService::kDefaultBaseUrl)
                                     : config.mail_base_url);
}

// Defined here, where the mail service's header is included, because destroying a unique_ptr needs
// the complete type.
AccountApi::~AccountApi() = default;

bool AccountApi::EmailsCodes() const { return mailer_ && mailer_->Enabled(); }

// Needs only the path, so the limit can be known before a body is read. rfind with position 0
// tests for a prefix: "/api/ai/v1/embeddings" gets the proxy's larger allowance or whatever limit
// it sets, "/api/auth/login" the account one.
std::size_t AccountApi::BodyLimit(const std::string& path) {
  return path.rfind("/api/ai/", 0) == 0 ? AiProxy::kBodyLimit : kAccountBodyLimit;
}

// These are the paths whose handlers call LiveSession, plus everything else under /api/ai/. Keep
// the two in step: a new handler that needs a session belongs in this list, and it must still make
// its own check.
bool AccountApi::NeedsSession(const std::string& path) {
  return path.rfind("/api/ai/", 0) == 0 || path == "/api/auth/delete" ||
         path == "/api/auth/logout" || path == "/api/auth/session" ||
         path == "/api/account/profile";
}

std::optional<HttpReply> AccountApi::Screen(const HttpRequest& head,
                                            const std::vector<std::string>& allowed_origins) {
  // A request without an Origin header passes this test; only one that names an origin is compared
  // with the list.
  if (!head.origin.empty()) {
    std::string origin = ToLowerInvariant(Trim(head.origin));
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    if (std::find(allowed_origins.begin(), allowed_origins.end(), origin) == allowed_origins.end())
      return JsonError(403, "This server does not take requests from web pages.");
  }
  if (head.has_body) {
    std::string_view type = head.content_type;
    // Drops parameters: "application/json; charset=utf-8" leaves "application/json". Without a
    // semicolon find gives npos and the whole text is kept.
    type = type.substr(0, type.find(';'));
    if (!EqualsIgnoreCase(Trim(type), "application/json"))
      return JsonError(415,
                       "The request body must be JSON, sent as Content-Type: application/json.");
  }
  return std::nullopt;
}

// Only Refusal is caught here; any other exception passes on to the caller.
HttpReply AccountApi::Handle(const HttpRequest& r) {
  using Route = HttpReply (AccountApi::*)(const HttpRequest&);
  struct Entry {
    const char* path;
    const char* method;
    Route route;
    // When true, refusals thrown by the handler are written by SessionError, with a "status"
    // member, to match SessionReply. A wrong method is answered before that and keeps the plain
    // error shape.
    bool session_reply;
  };
  static constexpr Entry kRoutes[] = {
      {"/api/auth/login", "POST", &AccountApi::Login, false},
      {"/api/auth/register", "POST", &AccountApi::Register, false},
      {"/api/auth/send-code", "POST", &AccountApi::SendCode, false},
      {"/api/auth/verify-code", "POST", &AccountApi::VerifyCode, false},
      {"/api/auth/delete", "POST", &AccountApi::Delete, false},
      {"/api/auth/logout", "POST", &AccountApi::Logout, false},
      {"/api/auth/session", "GET", &AccountApi::Session, false},
      {"/api/auth/code-login", "POST", &AccountApi::CodeLogin, true},
      {"/api/auth/reset-password", "POST", &AccountApi::ResetPassword, true},
      {"/api/server/info", "GET", &AccountApi::Info, false},
      {"/api/account/profile", "GET", &AccountApi::Profile, false},
      {"/api/server/link", "POST", &AccountApi::Link, false},
  };
  if (r.path == "/api/mail" || r.path.rfind("/api/mail/", 0) == 0)
    return JsonError(404, "This server has no mail API.");
  try {
    if (r.path == "/api/ai/v1/chat/completions" || r.path == "/api/ai/v1/embeddings") {
      if (r.method != "POST") return JsonError(405, "Use POST for this request.");
      // The proxy gets the path after "/api/ai/v1", such as "/chat/completions". Only the two
      // exact paths above reach it.
      return Ai(r, r.path.substr(std::string_view("/api/ai/v1").size()));
    }
    for (const Entry& e : kRoutes) {
      if (r.path != e.path) continue;
      // The first entry with this path decides, so each path can have one method only. A second
      // entry for the same path would never be reached.
      if (r.method != e.method)
        return JsonError(405, std::string("Use ") + e.method + " for this request.");
      try {
        return (this->*e.route)(r);
      } catch (const Refusal& refusal) {
        if (e.session_reply && !refusal.reply) return SessionError(refusal.status, refusal.message);
        // Rethrows the same refusal to the outer handler, which sends its ready reply or a plain
        // JSON error.
        throw;
      }
    }
    return JsonError(404, "There is no such request on this server.");
  } catch (const Refusal& refusal) {
    if (refusal.reply) return *refusal.reply;
    return JsonError(refusal.status, refusal.message);
  }
}

HttpReply AccountApi::Login(const HttpRequest& r) {
  Json body = ParseObject(r);
  std::string account = Trim(Text(body, "account"));
  std::string password = Text(body, "password");
  if (account.empty()) throw Refusal{400, "Enter your user name or e-mail."};
  if (IsBlank(password)) throw Refusal{400, "Enter your password."};
  std::string address = AddressKey(r.remote_address);
  // Taken before the account is looked up, and not given back on success: right and wrong sign-ins
  // from an address share the 10 per 60 seconds.
  if (!login_per_address_.TryAcquire(address)) throw Refusal{429, kTooMany};
  auto user = store_.FindByLogin(account);
  // Failures count against the account found, whichever of its names was typed (a name that
  // matches no account counts as that name). A device that shows its proof of an earlier
  // sign-in to the account counts its failures against itself alone. Any other counts them
  // against the account and its address, with a growing wait (a stranger elsewhere cannot hold
  // the owner up), and against the account from every address together, within a small budget:
  // guesses spread over many addresses get no further, while the owner's devices still sign in.
  std::string account_key =
      user ? "user:" + user->id : "name:" + AccountStore::UsernameKey(account);
  // The proof must belong to the account found; a proof of some other account leaves the device
  // unknown.
  bool known_device = user && store_.IsDeviceProof(r.device_proof, user->id);
  std::string failures_key =
      known_device ? "device:" + Sha256Hex(r.device_proof) : account_key + " from " + address;
  // Both limits are taken before the slow hash, so that guesses sent at once cannot all pass
  // them before the first failure is counted; a success gives the account's slot back.
  Try attempt(login_failures_, failures_key);
  if (!attempt.begun) throw Refusal{429, kTooMany};
  // Comes after the back-off, so a request refused there uses none of the account's budget. A
  // refusal here leaves the attempt as not tried.
  if (!known_device && !new_device_failures_.TryAcquire(account_key))
    throw Refusal{429, kAccountGuarded};
  // The check runs first and user is tested last, so the hash is computed for unknown accounts
  // too, and even a match with the dummy hash does not sign in.
  bool ok = VerifyPassword(password, user ? user->password : DummyHash()) && user;
  if (!ok) {
    attempt.outcome = BackOff::Outcome::kFailed;
    throw Refusal{401, kBadSignIn};
  }
  attempt.outcome = BackOff::Outcome::kSucceeded;
  // Only a device without a proof took a slot above, so only such a device gives one back.
  if (!known_device) new_device_failures_.Return(account_key);
  std::string proof = store_.DeviceProofFor(user->id, known_device ? r.device_proof : "");
  return SignedIn(*user, store_.CreateSession(user->id), proof);
}

HttpReply AccountApi::Register(const HttpRequest& r) {
  Json body = ParseObject(r);
  std::string email = NormalizeEmail(Text(body, "email"));
  std::string username = Trim(Text(body, "username"));
  std::string password = Text(body, "password");
  if (!config_.registration_open) throw Refusal{403, "Registration is closed on this server."};
  if (!IsValidEmailAddress(email)) throw Refusal{400, "Enter a valid e-mail address."};
  if (!IsValidAccountName(username))
    throw Refusal{400, "A user name has 2 to 32 letters, digits, '-', '.' or '_'."};
  CheckPassword(password);
  std::string code = CheckedCode(body);
  // The form checks come first, so a mistyped e-mail or a short password does not use up an
  // attempt.
  if (!register_per_address_.TryAcquire(AddressKey(r.remote_address))) throw Refusal{429, kTooMany};
  // Everything is checked before the slow hash, and again, using the code up, with the insert.
  if (auto check = store_.CheckRegistration(email, username, code);
      check.outcome != AccountStore::Outcome::kOk)
    RefuseRegistration(check);
  PasswordHash hash = HashPassword(password);
  auto result = store_.Register(email, username, hash, code);
  // Can fail although the check above passed: during the hash another request may have taken the
  // name or the e-mail, or used the code.
  if (result.outcome != AccountStore::Outcome::kOk) RefuseRegistration(result);
  return SignedIn(*result.user, *result.session, store_.DeviceProofFor(result.user->id, ""));
}

HttpReply AccountApi::SendCode(const HttpRequest& r) {
  Json body = ParseObject(r);
  std::string email = NormalizeEmail(Text(body, "email"));
  if (!IsValidEmailAddress(email)) throw Refusal{400, "Enter a valid e-mail address."};
  std::string address = AddressKey(r.remote_address);
  // Only a request that every limit lets through counts against any. The codes an e-mail is
  // sent bound the guesses at it: each code takes a few wrong tries at most.
  if (codes_per_address_.Exhausted(address) || codes_per_email_.Exhausted(email) ||
      codes_per_email_day_.Exhausted(email))
    throw Refusal{429, "Too many codes were asked for; please try again later."};
  // The three limits were only looked at above and are counted together here. The
  // closed-registration refusal below comes later, so those requests count as well.
  codes_per_address_.Add(address);
  codes_per_email_.Add(email);
  codes_per_email_day_.Add(email);
  // With registration closed, codes still go to existing accounts, which need them for code
  // sign-in and password resets.
  if (!config_.registration_open && !store_.FindByEmail(email))
    throw Refusal{403, "Registration is closed on this server."};
  std::string code = store_.IssueCode(email);
  if (mailer_) {
    // The result is read as soon as the call returns, so the request waits for the mail service's
    // answer.
    auto [ok, reason] = mailer_->SendAsync(
        email, kCodeSubject,
        "<p>Your Engram code is <strong>" + code + "</strong>. It is valid for 10 minutes.</p>");
    if (!ok) {
      if (reason.empty()) reason = ResendEmailService::kGenericFailure;
      std::fprintf(stderr, "engram-server: a code e-mail was not sent: %s\n", reason.c_str());
      // The code was already issued and counted against the limits by now; a failed mail undoes
      // neither.
      throw Refusal{502, reason};
    }
  } else {
    print_line_("code for " + email + ": " + code);
  }
  Json j = Json::object();
  // The "error" member also carries the message on success, as in the other replies of these
  // routes that have something to tell.
  j["success"] = true;
  // Said as it happened: without an e-mail key the code is only on the server's output.
  j["error"] = mailer_
                   ? "A code was sent to " + email + "."
                   : "This server sends no e-mail: the code for " + email + " is in its output.";
  return Ok(std::move(j));
}

HttpReply AccountApi::VerifyCode(const HttpRequest& r) {
  Json body = ParseObject(r);
  std::string email = NormalizeEmail(Text(body, "email"));
  if (!IsValidEmailAddress(email)) throw Refusal{400, "Enter a valid e-mail address."};
  std::string code = CheckedCode(body);
  // VerifyCode, CodeLogin and ResetPassword draw on this one limit, so an address gets 10 code
  // checks in 60 seconds over all three.
  if (!checks_per_address_.TryAcquire(AddressKey(r.remote_address))) throw Refusal{429, kTooMany};
  // A passing check leaves the code usable; ResetPassword depends on this when it checks a code
  // and then hands it to the store again.
  if (CodeCheck check = store_.CheckCode(email, code); check != CodeCheck::kOk) RefuseCode(check);
  Json j = Json::object();
  j["success"] = true;
  j["error"] = "The code is right.";
  return Ok(std::move(j));
}

HttpReply AccountApi::Delete(const HttpRequest& r) {
  Caller caller = LiveSession(store_, r);
  Json body = ParseObject(r);
  std::string password = Text(body, "password");
  auto user = store_.FindById(caller.user_id);
  // The account may have been deleted between the session check and this lookup.
  if (!user) throw Refusal{401, kUnauthorized};
  // The same key as in Login for a device without a proof, so wrong passwords given there and here
  // from one address add up.
  std::string failures_key = "user:" + user->id + " from " + AddressKey(r.remote_address);
  Try attempt(login_failures_, failures_key);
  if (!attempt.begun) throw Refusal{429, kTooMany};
  if (!VerifyPassword(password, user->password)) {
    attempt.outcome = BackOff::Outcome::kFailed;
    throw Refusal{403, "The password is wrong; the account was not deleted."};
  }
  // A right password is reported as not tried, where Login reports a success; deleting therefore
  // sends the back-off neither a failure nor a success.
  attempt.outcome = BackOff::Outcome::kNotTried;
  store_.DeleteUser(user->id);
  Json j = Json::object();
  j["success"] = true;
  j["error"] = "The account was deleted.";
  return Ok(std::move(j));
}

HttpReply AccountApi::Logout(const HttpRequest& r) {
  LiveSession(store_, r);
  // False when the session ended after the check above, for example through a second logout sent
  // at the same time.
  if (!store_.EndSession(BearerToken(r.authorization))) throw Refusal{401, kUnauthorized};
  Json j = Json::object();
  j["success"] = true;
  return Ok(std::move(j));
}

HttpReply AccountApi::Session(const HttpRequest& r) {
  LiveSession(store_, r);
  auto expires_at = store_.RefreshSession(BearerToken(r.authorization));
  // Empty when the session is gone by the time it is refreshed, which is answered like any dead
  // session.
  if (!expires_at) throw Refusal{401, kUnauthorized};
  Json j = Json::object();
  j["success"] = true;
  j["expires_at"] = FormatTime(*expires_at);
  return Ok(std::move(j));
}

HttpReply AccountApi::CodeLogin(const HttpRequest& r) {
  Json body = ParseObject(r);
  std::string email = NormalizeEmail(Text(body, "email"));
  if (!IsValidEmailAddress(email)) throw Refusal{400, "Enter a valid e-mail address."};
  std::string code = CheckedCode(body);
  if (!checks_per_address_.TryAcquire(AddressKey(r.remote_address))) throw Refusal{429, kTooMany};
  auto result = store_.CodeLogin(email, code);
  if (result.outcome == AccountStore::Outcome::kNoAccount)
    throw Refusal{401, "No account uses this e-mail."};
  // Tested after kNoAccount, because RefuseCode would report a missing account as a bad code.
  if (result.outcome != AccountStore::Outcome::kOk) RefuseCode(result.code);
  return SessionReply(*result.user, *result.session);
}

HttpReply AccountApi::ResetPassword(const HttpRequest& r) {
  Json body = ParseObject(r);
  std::string email = NormalizeEmail(Text(body, "email"));
  std::string password = Text(body, "password");
  if (!IsValidEmailAddress(email)) throw Refusal{400, "Enter a valid e-mail address."};
  std::string code = CheckedCode(body);
  CheckPassword(password);
  if (!checks_per_address_.TryAcquire(AddressKey(r.remote_address))) throw Refusal{429, kTooMany};
  // Checked before the slow hash, so a wrong code costs no hashing. The store takes the code again
  // with the new hash, since it may have been used or run out meanwhile.
  if (CodeCheck check = store_.CheckCode(email, code); check != CodeCheck::kOk) RefuseCode(check);
  PasswordHash hash = HashPassword(password);
  auto result = store_.ResetPassword(email, code, hash);
  if (result.outcome == AccountStore::Outcome::kNoAccount)
    throw Refusal{401, "No account uses this e-mail."};
  if (result.outcome != AccountStore::Outcome::kOk) RefuseCode(result.code);
  return SessionReply(*result.user, *result.session);
}

// Needs no session, so an app can ask before anyone has signed in.
HttpReply AccountApi::Info(const HttpRequest&) {
  Json j = Json::object();
  j["success"] = true;
  j["registration_open"] = config_.registration_open;
  j["email_codes"] = EmailsCodes();
  // What the proxies can do, so that the app uses its rules (and says so) rather than failing.
  j["ai"] = ai_.Configured();
  j["speech_to_text"] = !config_.asr_url.empty();
  return Ok(std::move(j));
}

HttpReply AccountApi::Profile(const HttpRequest& r) {
  auto user = store_.FindById(LiveSession(store_, r).user_id);
  if (!user) throw Refusal{401, kUnauthorized};
  Json j = Json::object();
  j["success"] = true;
  AddUser(j, *user);
  j["created_at"] = FormatTime(user->created_at_ms);
  return Ok(std::move(j));
}

HttpReply AccountApi::Link(const HttpRequest&) {
  Json j = Json::object();
  j["success"] = true;
  j["link"] = config_.public_url;
  return Ok(std::move(j));
}

HttpReply AccountApi::Ai(const HttpRequest& r, const std::string& suffix) {
  Caller caller = LiveSession(store_, r);
  // Keyed by account, not by session or address: several devices of one user share the per-minute
  // allowance. The session check comes first, so refused callers use none of it.
  if (!ai_per_account_.TryAcquire("user:" + caller.user_id)) throw Refusal{429, kTooManyAiRequests};
  return ai_.Forward(suffix, r.body);
}

}  // namespace engram::server
