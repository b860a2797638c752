// AuthService: sign-in, registration, e-mail codes and the remembered login.

#include "accounts/account_server_client.h"
#include "accounts/auth_service.h"
#include "accounts/device_proofs.h"
#include "accounts/email_verification_service.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "settings/credential_store.h"
#include "util/account_names.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {
namespace as = account_server;

namespace {

// Both limits are inclusive and count UTF-16 units, as Utf16Length gives them: 8 and 128 pass, 7
// and 129 do not. A character outside the basic plane takes two units, so four emoji of that kind
// already reach the minimum.
constexpr std::size_t kMinPassword = 8;
constexpr std::size_t kMaxPassword = 128;

Json LoginBody(const std::string& account, const std::string& password) {
  Json body = Json::object();
  body["account"] = account;
  body["password"] = password;
  return body;
}

// Builds the log line from name, id and expiry alone. The session token is not a parameter, which
// keeps it out of the log.
std::string SessionLogText(const User& user, std::optional<Instant> expires_at) {
  return user.Username + " (" + user.Id + ")" +
         (expires_at ? ", session expires " + FormatIsoUtc(*expires_at)
                     : std::string(", no session expiry"));
}

}  // namespace

// An empty result means that no account server is set, and callers choose between the server and
// the local path by it. Reading the settings on each call lets a changed address apply to the next
// operation. Trailing slashes go, so "base//" and "base" give the same text; DeviceProofs compares
// servers by exact text and would otherwise miss a proof kept under the other spelling.
std::string AuthService::ServerBase() {
  std::shared_ptr<AppConfig> config = App::Config();
  if (!config) return {};
  std::string base = Trim(config->Snapshot()->AuthServerUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool AuthService::IsValidUsername(const std::string& name) { return IsValidAccountName(name); }

AuthService::SignInResult AuthService::Login(const std::string& account,
                                             const std::string& password, bool keep_logged_in) {
  std::string trimmed = Trim(account);
  if (trimmed.empty()) return {false, kBlankAccount, std::nullopt};
  // Only an all-blank password is refused here. Any other is sent untrimmed, because spaces at its
  // ends belong to it, while the account name is trimmed.
  if (IsBlank(password)) return {false, kBlankPassword, std::nullopt};
  // Runs before the outcome is known, so the choice stands even when the sign-in is then refused.
  // Blank input returns earlier and leaves it untouched.
  SetKeepLoggedIn(keep_logged_in);
  std::string base = ServerBase();
  if (base.empty()) return {false, kNoServer, std::nullopt};
  return CloudLogin(base, trimmed, password);
}

AuthService::SignInResult AuthService::CloudLogin(const std::string& base,
                                                  const std::string& account,
                                                  const std::string& password) {
  // An account signed in by its address keeps that address when the reply names none.
  std::optional<std::string> email;
  if (account.find('@') != std::string::npos) email = account;
  // This device's proof of an earlier sign-in to the account lets it past the limit that the
  // server sets on guesses from devices it does not know.
  HttpHeaders headers;
  if (auto proof = DeviceProofs::For(DataDir(), base, account))
    headers.emplace_back(std::string(as::kDeviceProofHeader), *proof);
  return CloudSignIn(base, as::kLoginPath, LoginBody(account, password), headers, account, email,
                     {kSignInFailed, kSignInSuccess, "Accounts: signed in as "});
}

// Login and registration both end here and differ only in path, body, headers, fallback values and
// texts. The results are declared outside the try block because the steps after it need them: they
// run only once the reply has been read and the user stored. A refusal or an exception before that
// point returns without touching the current session.
AuthService::SignInResult AuthService::CloudSignIn(const std::string& base, std::string_view path,
                                                   const Json& body, const HttpHeaders& headers,
                                                   const std::string& username,
                                                   const std::optional<std::string>& email,
                                                   const CloudSignInTexts& texts) {
  User user;
  std::optional<std::string> token;
  std::optional<Instant> expires_at;
  std::optional<std::string> proof;
  try {
    HttpClientResponse reply =
        as::Send("POST", base, path, body, std::nullopt, CancellationToken::None(), headers);
    Json root = as::ParseReply(reply);
    // The HTTP status and the success flag in the body must both agree. On a refusal the server's
    // own error text is preferred, and the caller's default fills in when there is none.
    if (!reply.IsSuccess() || !as::StrictSuccess(root)) {
      return {false, as::LenientText(root, as::kErrorKey).value_or(texts.refused), std::nullopt};
    }
    // The id is what later ties a kept proof to its account, so a reply without one counts as a
    // failure even if it reports success.
    user.Id = as::StrictText(root, as::kIdKey).value_or("");
    if (IsBlank(user.Id)) return {false, kNoAccountInReply, std::nullopt};
    auto name = as::StrictText(root, as::kUsernameKey);
    // The fallback is what the caller passed: the typed account for a login, the chosen name for a
    // registration. Signing in by e-mail can therefore leave the address as the user name when the
    // reply gives none.
    user.Username = name && !IsBlank(*name) ? *name : username;
    // If the reply has the e-mail member, that member decides, even when no text can be read from
    // it. The caller's address is used only when the member is absent.
    user.Email = Member(root, as::kEmailKey) ? as::StrictText(root, as::kEmailKey) : email;
    user.CreatedAt = ClockNow();
    token = as::StrictText(root, as::kTokenKey);
    expires_at = as::ReadTime(root, as::kExpiresAtKey);
    proof = as::LenientText(root, as::kDeviceProofKey);
    // Stays inside the try block so that an exception from the user store becomes a failed result,
    // and no session starts for a user that was not stored.
    Users().UpsertCloudUser(user);
  } catch (const std::exception& e) {
    return {false, as::FailureText(e, kNetworkPrefix), std::nullopt};
  }
  // Keep needs the id and final user name filled in above, since later lookups match on them. A
  // proof that cannot be saved does not undo the sign-in.
  if (proof) DeviceProofs::Keep(DataDir(), base, user, *proof);
  SetSignedIn(user, token, expires_at);
  LogInfo(texts.log_prefix + SessionLogText(user, expires_at));
  return {true, texts.success, user};
}

// Input is checked in the order address, name, password, and the first failure decides the
// message. These checks apply with and without a server; after them, the server path hands
// everything over, while the local path tests the code and creates the row itself.
AuthService::SignInResult AuthService::RegisterWithEmail(const std::string& email,
                                                         const std::string& username,
                                                         const std::string& password,
                                                         const std::string& code,
                                                         bool keep_logged_in) {
  std::string address = ToLowerInvariant(Trim(email));
  std::string name = Trim(username);
  std::string trimmed_code = Trim(code);
  SetKeepLoggedIn(keep_logged_in);
  if (!EmailVerificationService::IsValidEmail(address)) return {false, kInvalidEmail, std::nullopt};
  if (!IsValidUsername(name)) return {false, kInvalidUsername, std::nullopt};
  std::size_t password_units = Utf16Length(password);
  // The blank test catches what the length test would let through: eight spaces have the required
  // length but are still reported as too short.
  if (IsBlank(password) || password_units < kMinPassword)
    return {false, kPasswordTooShort, std::nullopt};
  if (password_units > kMaxPassword) return {false, kPasswordTooLong, std::nullopt};

  std::string base = ServerBase();
  // The code goes to the server untested, and the local code service is not involved.
  if (!base.empty()) return CloudRegister(base, address, name, password, trimmed_code);

  // Local registration: the code is tested first and used up only once the row exists, so a
  // refusal for a taken name or address can be retried with the same code.
  std::shared_ptr<EmailVerificationService> codes = CodeService();
  if (!codes->EmailEnabled()) return {false, kEmailNotConfigured, std::nullopt};
  std::string message;
  // Passing false leaves a correct code pending, but a wrong one still costs an attempt, and the
  // fifth voids the code.
  if (codes->Check(address, trimmed_code, false, message) != EmailVerificationService::kValid) {
    return {false, message, std::nullopt};
  }
  if (Users().GetByEmail(address)) return {false, kEmailTaken, std::nullopt};
  auto [hash, salt] = UserRepository::HashPassword(password);
  User user;
  user.Id = NewGuid();
  user.Username = name;
  user.Email = address;
  user.PasswordHash = hash;
  user.Salt = salt;
  user.CreatedAt = ClockNow();
  // Create reports a taken name as 1 and a taken address as 2. The address is tested again here
  // because another registration may have claimed it since the lookup above.
  int created = Users().Create(user);
  if (created == 1) return {false, kUsernameTaken, std::nullopt};
  if (created == 2) return {false, kEmailTaken, std::nullopt};
  // Removes the code only if it is still the one tested, so a newer code requested in the meantime
  // stays pending.
  codes->Consume(address, trimmed_code);
  // The same object goes to the session and back to the caller, so the hash and salt are cleared
  // once the row holds them.
  user.PasswordHash.clear();
  user.Salt.clear();
  // A local account has no account token; one left from an earlier session is not carried over.
  SetSignedIn(user, std::nullopt, std::nullopt);
  LogInfo("Accounts: registered the local account " + user.Username + " (" + user.Id + ")");
  return {true, kRegisterSuccess, user};
}

// The name and address are sent in the body and also passed as fallbacks for a reply that omits
// them. No device proof is sent, as the account is only now being created.
AuthService::SignInResult AuthService::CloudRegister(const std::string& base,
                                                     const std::string& email,
                                                     const std::string& username,
                                                     const std::string& password,
                                                     const std::string& code) {
  Json body = Json::object();
  body["email"] = email;
  body["username"] = username;
  body["password"] = password;
  body["code"] = code;
  return CloudSignIn(base, as::kRegisterPath, body, {}, username, email,
                     {kRegisterFailed, kRegisterSuccess, "Accounts: registered and signed in as "});
}

// Returns the finished result rather than a future, so the caller waits until the request or the
// mail is done. The local service validates the address itself; the server path sends it as given.
AuthService::CodeResult AuthService::SendVerificationCodeAsync(const std::string& email,
                                                               const CancellationToken& token) {
  std::string base = ServerBase();
  if (base.empty()) {
    auto [ok, message] = CodeService()->SendAsync(email, token);
    return {ok, message};
  }
  return CloudSendCode(base, email, token);
}

AuthService::CodeResult AuthService::CloudSendCode(const std::string& base,
                                                   const std::string& email,
                                                   const CancellationToken& token) {
  try {
    Json body = Json::object();
    body["email"] = email;
    HttpClientResponse reply = as::Send("POST", base, as::kSendCodePath, body, std::nullopt, token);
    Json root = as::ParseReply(reply);
    // Text under the error key is shown whatever the outcome, so a successful reply can bring its
    // own message. Only without such text does ok choose between the two defaults.
    bool ok = reply.IsSuccess() && as::LenientSuccess(root);
    return {ok,
            as::LenientText(root, as::kErrorKey).value_or(ok ? kSendCodeSuccess : kSendCodeFailed)};
  } catch (const std::exception& e) {
    return {false, as::FailureText(e, kNetworkPrefix)};
  }
}

AuthService::CodeResult AuthService::VerifyCode(const std::string& email, const std::string& code) {
  return VerifyCodeCore(email, code, false);
}

AuthService::CodeResult AuthService::VerifyAndConsumeCode(const std::string& email,
                                                          const std::string& code) {
  return VerifyCodeCore(email, code, true);
}

// The consume flag acts on the local service only; a server receives the same request for both
// public variants. Locally, checking without consuming lets a form confirm the code first and
// RegisterWithEmail use it afterwards.
AuthService::CodeResult AuthService::VerifyCodeCore(const std::string& email,
                                                    const std::string& code, bool consume) {
  std::string base = ServerBase();
  if (!base.empty()) return CloudVerifyCode(base, email, code);
  std::string message;
  bool ok = CodeService()->Check(email, code, consume, message) == EmailVerificationService::kValid;
  return {ok, message};
}

AuthService::CodeResult AuthService::CloudVerifyCode(const std::string& base,
                                                     const std::string& email,
                                                     const std::string& code) {
  try {
    Json body = Json::object();
    body["email"] = email;
    body["code"] = code;
    HttpClientResponse reply = as::Send("POST", base, as::kVerifyCodePath, body);
    Json root = as::ParseReply(reply);
    bool ok = reply.IsSuccess() && as::LenientSuccess(root);
    return {ok, as::LenientText(root, as::kErrorKey).value_or(ok ? kVerifySuccess : kVerifyFailed)};
  } catch (const std::exception& e) {
    return {false, as::FailureText(e, kNetworkPrefix)};
  }
}

// With a server set, sending mail is the server's task, so the local sender is not even asked.
bool AuthService::EmailConfigured() {
  return !ServerBase().empty() || CodeService()->EmailEnabled();
}

void AuthService::RememberAccount(const std::string& account) { CredentialStore::Save(account); }
void AuthService::ForgetAccount() { CredentialStore::Clear(); }
std::optional<std::string> AuthService::LoadRemembered() { return CredentialStore::Load(); }

// Refuses without looking at anything. A local account gets its session from RegisterWithEmail
// instead.
AuthService::SignInResult AuthService::LoginLocal() {
  return {false, kLocalLoginRefused, std::nullopt};
}

}  // namespace engram
