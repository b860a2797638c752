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

#include "accounts/user.h"
#include "accounts/user_repository.h"
#include "settings/callback_list.h"
#include "util/instant.h"

namespace engram {

class ResendEmailService;
class EmailVerificationService;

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
  static std::string DataDir();
  static std::string SessionPath();

  // --- writers for the sign-in, registration and lifecycle operations ---
  // A blank token is stored as none.
  static void SetSyncToken(const std::optional<std::string>& token);
  static void SetSessionExpiresAt(std::optional<Instant> expires_at);
  static void SetKeepLoggedIn(bool keep);
  // Changes the signed-in user's name and e-mail in memory (a profile applied by sync);
  // PersistCurrentUser writes them. Raises nothing.
  static void UpdateCurrentUserProfile(const std::string& username, const std::optional<std::string>& email);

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
  static void AcceptCloudSession(const std::string& token, const std::string& user_id, const std::string& username,
                                 const std::optional<std::string>& email, std::optional<Instant> expires_at);
  // Signs out locally; the remembered login and the users table stay.
  static void ClearLocalAccountData();
  // Signs out because the server refused the token.
  static void ClearSyncToken();
  // Writes the signed-in user's name and e-mail to the users table and the session file.
  static void PersistCurrentUser();

  // Replaces the e-mail sender and the code service (pending codes are dropped).
  static void ConfigureEmail(const std::string& api_key, const std::string& from,
                             const std::string& resend_base_url = "https://api.resend.com");
  static std::shared_ptr<const ResendEmailService> EmailSender();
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
};

}  // namespace engram
