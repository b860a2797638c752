#pragma once
// The one signed-in session of the process: who is signed in, the account token and its
// expiry, whether the session is remembered in the session file, and the SessionChanged
// notification. Also the built-in local user and the e-mail code service.
//
// State is process-wide; every field is read and written under a small state lock, so a
// reader sees either the old or the new value of each field. The auth lock serialises the
// writers (sign-in, adoption of a session, sign-out, token loss, e-mail configuration);
// SessionChanged is raised after it is released, so subscribers may call back in.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "accounts/user.h"
#include "accounts/user_repository.h"
#include "settings/callback_list.h"
#include "util/cancellation.h"
#include "util/http_client.h"
#include "util/instant.h"
#include "util/json_fwd.h"

namespace engram {

class ResendEmailService;
class EmailVerificationService;
class MemoryService;

class AuthService {
 public:
  static constexpr const char* kLocalUserId = User::kLocalId;
  static constexpr const char* kLocalUserName = User::kLocalName;
  static constexpr const char* kSessionFileName = "session.json";

  // --- state (any thread) ---
  static std::optional<std::string> CurrentUserId();
  static std::optional<User> CurrentUser();
  static std::optional<std::string> SyncToken();
  static bool KeepLoggedIn();
  static std::optional<Instant> SessionExpiresAt();
  // A user id is set and the token is not blank.
  static bool IsAuthenticated();
  // Why the last session ended without the user asking (its account was deleted elsewhere),
  // for the sign-in view; nothing once someone signs in.
  static std::optional<std::string> SignedOutReason();
  static std::string DataDir();
  static std::string SessionPath();

  // --- writers for the sign-in, registration and lifecycle operations ---
  // A blank token is stored as none.
  static void SetSyncToken(const std::optional<std::string>& token);
  static void SetSessionExpiresAt(std::optional<Instant> expires_at);
  static void SetKeepLoggedIn(bool keep);
  // Changes the signed-in user's name and e-mail in memory (a profile applied by sync);
  // PersistCurrentUser writes them. Raises nothing.
  static void UpdateCurrentUserProfile(const std::string& username,
                                       const std::optional<std::string>& email);

  static SubscriptionId AddSessionChanged(std::function<void()> callback);
  static void RemoveSessionChanged(SubscriptionId id);

  // Start-up, once, after the database is open: the users table, the device key's paths,
  // the built-in local user and the remembered session.
  static void Initialize(const std::string& data_dir);
  // Writes the session file (five nulls unless KeepLoggedIn); failures are silent.
  static void SaveSession();
  // Makes the user (or nobody) the signed-in user, saves and raises SessionChanged. The
  // token and expiry are the caller's to set first. A subscriber's error reaches the caller.
  static void SetSession(const std::optional<User>& user);
  // Adopts a session the local API obtained from the account server. A blank token or
  // user id changes nothing.
  static void AcceptCloudSession(const std::string& token, const std::string& user_id,
                                 const std::string& username,
                                 const std::optional<std::string>& email,
                                 std::optional<Instant> expires_at);
  // Signs out locally; the remembered login and the users table stay.
  static void ClearLocalAccountData();
  // Signs out because the server refused the token; SignedOutReason says so (kSessionRefused).
  static void ClearSyncToken();
  // ClearSyncToken, but only while token is still the session's token. True when it signed out.
  static bool ClearSyncTokenIfCurrent(const std::string& token);
  // The device's side of a deleted account: erases the signed-in account's data here (the
  // memory service's account wipe: records, their files and vectors) and signs out. reason
  // says why for the sign-in view; nothing when the user deleted the account from here. A
  // failed erase is logged; the sign-out happens all the same.
  static void EraseSignedInAccount(MemoryService* memory, std::optional<std::string> reason);
  // The account server answered that token's account was deleted (on another device):
  // EraseSignedInAccount with kAccountDeletedElsewhere, but only while token is still the
  // session's and account_id (as DeletedAccountNamedBy read it) is the signed-in user's. True
  // when it erased.
  static bool EraseDeletedAccountIfCurrent(const std::string& token, const std::string& account_id,
                                           MemoryService* memory);
  // The id of the account that an answer of the account server says was deleted: a 410 whose
  // body is a JSON object naming it under kDeletedAccountKey. Nothing for any other answer: a
  // 410 page of a proxy, a portal or a CDN, or JSON that names no account, erases nothing.
  static std::optional<std::string> DeletedAccountNamedBy(int status, std::string_view body);
  static constexpr const char* kDeletedAccountKey = "deleted_account";
  // Writes the signed-in user's name and e-mail to the users table and the session file.
  static void PersistCurrentUser();

  // --- sign-in, registration and e-mail codes (Login and the code calls block the calling
  // thread for at most the request time-out; none throws for bad input, a refusal or a
  // network failure) ---
  struct SignInResult {
    bool ok = false;
    std::string message;
    std::optional<User> user;  // the signed-in user on success
  };
  struct CodeResult {
    bool ok = false;
    std::string message;
  };

  static constexpr const char* kSignInSuccess = "Signed in.";
  static constexpr const char* kRegisterSuccess = "Registered.";
  static constexpr const char* kBlankAccount = "Enter your user name or e-mail.";
  static constexpr const char* kBlankPassword = "Enter your password.";
  static constexpr const char* kNoServer = "No account server is configured.";
  static constexpr const char* kInvalidEmail = "Please enter a valid e-mail address.";
  static constexpr const char* kInvalidUsername =
      "A user name has 2 to 32 characters: letters, digits, '-', '.' or '_'.";
  static constexpr const char* kPasswordTooShort = "The password must have at least 8 characters.";
  static constexpr const char* kPasswordTooLong = "The password must have at most 128 characters.";
  static constexpr const char* kEmailNotConfigured =
      "E-mail is not set up, so no verification code can be had.";
  static constexpr const char* kEmailTaken = "This e-mail address is already registered.";
  static constexpr const char* kUsernameTaken = "This user name is already taken.";
  static constexpr const char* kSignInFailed = "Sign-in failed.";
  static constexpr const char* kRegisterFailed = "Registration failed.";
  static constexpr const char* kSendCodeFailed = "The code could not be sent.";
  static constexpr const char* kSendCodeSuccess = "A verification code was sent.";
  static constexpr const char* kVerifyFailed = "The code is not valid.";
  static constexpr const char* kVerifySuccess = "The code is correct.";
  // A success reply that names no account signs nobody in.
  static constexpr const char* kNoAccountInReply = "The account server did not name the account.";
  static constexpr const char* kNetworkPrefix = "Could not reach the account server: ";
  static constexpr const char* kLocalLoginRefused =
      "Local password sign-in is not available. Sign in with your account.";
  static constexpr const char* kNoSession = "Not signed in to an account.";
  static constexpr const char* kDeleteSuccess = "The account was deleted.";
  static constexpr const char* kDeleteFailed = "The account could not be deleted.";
  static constexpr const char* kDeletePrefix = "Account deletion failed: ";
  static constexpr const char* kSessionRefused =
      "Your session has ended: the account server no longer accepts it (it ran out, or it was "
      "ended on another device or by a new password). Sign in again.";
  static constexpr const char* kAccountDeletedElsewhere =
      "The account was deleted on another device, so its records were erased from this one too.";

  // The account server's address without trailing '/'; empty when the AuthServerUrl setting
  // is blank (then there is no account server).
  static std::string ServerBase();
  // Sets KeepLoggedIn once account and password are not blank, also when the call fails.
  static SignInResult Login(const std::string& account, const std::string& password,
                            bool keep_logged_in);
  // On the account server, or locally with an e-mailed code when there is none. Sets
  // KeepLoggedIn before any check. Users-table errors of a local registration propagate.
  static SignInResult RegisterWithEmail(const std::string& email, const std::string& username,
                                        const std::string& password, const std::string& code,
                                        bool keep_logged_in);
  static CodeResult SendVerificationCodeAsync(
      const std::string& email, const CancellationToken& token = CancellationToken::None());
  // Tests a code without using it up (the account server's own rule when there is one).
  static CodeResult VerifyCode(const std::string& email, const std::string& code);
  static CodeResult VerifyAndConsumeCode(const std::string& email, const std::string& code);
  // An account server is set, or the local code service can send e-mail.
  static bool EmailConfigured();
  // The remembered login: the account name only, which the sign-in page offers again.
  static void RememberAccount(const std::string& account);
  static void ForgetAccount();
  static std::optional<std::string> LoadRemembered();
  // Always refused: there is no sign-in with a local password.
  static SignInResult LoginLocal();
  static bool IsValidUsername(const std::string& name);

  // --- lifecycle ---
  // Checks the session with the account server on the shared executor and returns at once.
  // A 401 signs out, but only while the refused token is still the session's; a new expiry
  // is stored likewise. Nothing starts without a token or a server.
  static void RefreshSessionInBackground();
  // Signs out at once and forgets the remembered login; the server is told in the background.
  static void Logout();
  // Asks the account server to delete the signed-in account; changes nothing locally.
  static CodeResult DeleteAccount(const std::string& password);
  // Time-out of each account-server request (15 s unless a test sets another).
  static void SetRequestTimeout(std::chrono::milliseconds timeout);
  // Blocks until the background refreshes and sign-out requests started so far have ended.
  static void WaitForBackgroundWork();

  // Replaces the e-mail sender and the code service (pending codes are dropped).
  static void ConfigureEmail(const std::string& api_key, const std::string& from,
                             const std::string& resend_base_url = "https://api.resend.com");
  static std::shared_ptr<EmailVerificationService> CodeService();
  static UserRepository& Users();

  // The clock that session expiry and new rows use; the system clock unless a test sets one.
  static void SetClock(std::shared_ptr<Clock> clock);
  // Back to a new process's state; for tests.
  static void ResetForTesting();

  // --- start-up migrations (idempotent; run before the memory service is built) ---
  // Gives every record without an owner to the built-in local user. Database errors propagate.
  static void ClaimLegacyItems();
  // Moves the default vector workspace's files to the local user's names, never over
  // existing ones. Failures are logged per file.
  static void MigrateVectorWorkspace(const std::string& data_dir);

 private:
  static void RestoreSession();
  static SignInResult CloudLogin(const std::string& base, const std::string& account,
                                 const std::string& password);
  static SignInResult CloudRegister(const std::string& base, const std::string& email,
                                    const std::string& username, const std::string& password,
                                    const std::string& code);
  // The texts of a sign-in or a registration with the account server.
  struct CloudSignInTexts {
    const char* refused;  // when the server refuses without an error of its own
    const char* success;
    const char* log_prefix;  // the log line of a success, before who signed in
  };
  // Sends a sign-in or registration request (with the headers given) and, when the server
  // accepts it, stores the account it names and the device proof it gives, and signs it in.
  // username and email stand in for what the reply leaves out.
  static SignInResult CloudSignIn(const std::string& base, std::string_view path, const Json& body,
                                  const HttpHeaders& headers, const std::string& username,
                                  const std::optional<std::string>& email,
                                  const CloudSignInTexts& texts);
  static CodeResult CloudSendCode(const std::string& base, const std::string& email,
                                  const CancellationToken& token);
  static CodeResult CloudVerifyCode(const std::string& base, const std::string& email,
                                    const std::string& code);
  static CodeResult VerifyCodeCore(const std::string& email, const std::string& code, bool consume);
  static Instant ClockNow();
  // Token, expiry and user set together under the auth lock, saved, then SessionChanged.
  static void SetSignedIn(const User& user, const std::optional<std::string>& token,
                          std::optional<Instant> expires_at);
  // Stores a new expiry (and saves) while token is still the session's token and the expiry
  // differs. True when it changed anything.
  static bool UpdateExpiryIfCurrent(const std::string& token, Instant expires_at);
  struct Session {
    std::string token;
    std::string user_id;
  };
  // EraseSignedInAccount, only while the signed-in session is `session` when one is given.
  static bool EraseAccountIf(const std::optional<Session>& session, MemoryService* memory,
                             std::optional<std::string> reason);
};

}  // namespace engram
