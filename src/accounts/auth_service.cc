/*
 * Keeps the process's single sign-in session in one State object and mirrors it to a JSON session
 * file. Initialize prepares the users table, the credential store and the local user, then
 * RestoreSession fills the state from the file. Sign-in, sign-out and account erasure hold
 * auth_mutex while they change the fields under state_mutex and call SaveSession, and raise
 * session_changed only after auth_mutex is released. SaveSession takes its own snapshot of the
 * state, so the file follows the latest values and not those a caller happened to hold. The
 * session getters return copies taken under state_mutex.
 */
#include "accounts/auth_service.h"

#include <mutex>

#include "accounts/account_server_client.h"
#include "accounts/device_proofs.h"
#include "accounts/email_verification_service.h"
#include "memory/memory_service.h"
#include "settings/app.h"
#include "settings/credential_store.h"
#include "settings/recording_control.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/resend_email_service.h"
#include "util/text.h"

namespace engram {
namespace {

// Lock order: auth, then save, then state. None is ever re-entered.
struct State {
  std::mutex auth_mutex;   // writers that change who is signed in; the e-mail configuration
  std::mutex save_mutex;   // one session-file write at a time, each from the latest state
  std::mutex state_mutex;  // the fields below
  std::optional<std::string> current_user_id;
  std::optional<User> current_user;
  std::optional<std::string> sync_token;
  bool keep_logged_in = true;
  std::optional<Instant> expires_at;
  std::optional<std::string> signed_out_reason;
  std::string data_dir;
  std::shared_ptr<const ResendEmailService> sender;
  std::shared_ptr<EmailVerificationService> codes;
  std::shared_ptr<Clock> clock = Clock::System();
  CallbackList<> session_changed;
  UserRepository users;

  // Builds the e-mail pair at construction, so CodeService has an object to hand out even before
  // ConfigureEmail runs.
  State() { ResetEmail(); }
  void ResetEmail() {
    sender = std::make_shared<const ResendEmailService>("", "");
    codes = std::make_shared<EmailVerificationService>(sender, clock);
  }
};

// Built on the first call; C++ guarantees that concurrent first calls still construct it just
// once.
State& S() {
  static State* s = new State();  // outlives every pool thread at exit
  return *s;
}

// Copies the clock pointer under the lock and calls it after release, so a concurrent SetClock
// cannot destroy the clock in use. It locks state_mutex itself, so a caller must not already hold
// it.
Instant Now() {
  std::shared_ptr<Clock> clock;
  {
    std::lock_guard lock(S().state_mutex);
    clock = S().clock;
  }
  return clock->Now();
}

// Locks state_mutex itself, so callers must not hold it. It leaves keep_logged_in and
// signed_out_reason alone; whoever ends a session sets the reason separately.
void ClearRuntimeSession() {
  std::lock_guard lock(S().state_mutex);
  S().current_user_id.reset();
  S().current_user.reset();
  S().sync_token.reset();
  S().expires_at.reset();
}

// Signing someone in also forgets why the last session ended.
void SetUserFields(const std::optional<User>& user) {
  std::lock_guard lock(S().state_mutex);
  S().current_user_id = user ? std::optional<std::string>(user->Id) : std::nullopt;
  S().current_user = user;
  // Passing no user leaves the reason as it was. Token and expiry are not touched here in either
  // case, so callers deal with those themselves.
  if (user) S().signed_out_reason.reset();
}

// Empty text becomes JSON null, so an absent and an empty value look the same when the file is
// read back.
Json TextOrNull(const std::optional<std::string>& s) {
  if (!s || s->empty()) return nullptr;
  return *s;
}

// A member that must be a string or null; false for any other kind.
bool ReadTextMember(const Json& j, const char* name, std::optional<std::string>& out) {
  const Json* m = Member(j, name);
  // A missing member counts as null and leaves out unchanged, so a file without an e-mail still
  // loads.
  if (!m || m->is_null()) return true;
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

}  // namespace

// Two getters called in a row can straddle a sign-in or sign-out. Code that needs an id and a
// token that belong together must read both under one lock, as EraseAccountIf does.
std::optional<std::string> AuthService::CurrentUserId() {
  std::lock_guard lock(S().state_mutex);
  return S().current_user_id;
}
std::optional<User> AuthService::CurrentUser() {
  std::lock_guard lock(S().state_mutex);
  return S().current_user;
}
std::optional<std::string> AuthService::SyncToken() {
  std::lock_guard lock(S().state_mutex);
  return S().sync_token;
}
bool AuthService::KeepLoggedIn() {
  std::lock_guard lock(S().state_mutex);
  return S().keep_logged_in;
}
std::optional<Instant> AuthService::SessionExpiresAt() {
  std::lock_guard lock(S().state_mutex);
  return S().expires_at;
}
std::optional<std::string> AuthService::SignedOutReason() {
  std::lock_guard lock(S().state_mutex);
  return S().signed_out_reason;
}
bool AuthService::IsAuthenticated() {
  std::lock_guard lock(S().state_mutex);
  // Both fields are tested under one lock hold. The expiry plays no part here; RestoreSession is
  // where it is compared with the clock.
  return S().current_user_id.has_value() && S().sync_token && !IsBlank(*S().sync_token);
}
std::string AuthService::DataDir() {
  std::lock_guard lock(S().state_mutex);
  return S().data_dir;
}
// Empty until Initialize has set the data directory; RestoreSession and SaveSession both treat an
// empty path as having no file.
std::string AuthService::SessionPath() {
  std::string dir = DataDir();
  return dir.empty() ? std::string() : (fs::path(dir) / kSessionFileName).string();
}

// This setter and the next two change memory only. Called before SetSession, their values go to
// disk with the save it makes.
void AuthService::SetSyncToken(const std::optional<std::string>& token) {
  std::lock_guard lock(S().state_mutex);
  S().sync_token = token && !IsBlank(*token) ? token : std::nullopt;
}
void AuthService::SetSessionExpiresAt(std::optional<Instant> expires_at) {
  std::lock_guard lock(S().state_mutex);
  S().expires_at = expires_at;
}
void AuthService::SetKeepLoggedIn(bool keep) {
  std::lock_guard lock(S().state_mutex);
  S().keep_logged_in = keep;
}
void AuthService::UpdateCurrentUserProfile(const std::string& username,
                                           const std::optional<std::string>& email) {
  std::lock_guard lock(S().state_mutex);
  // With nobody signed in the update is dropped, so a profile that arrives after a sign-out cannot
  // bring a user back.
  if (!S().current_user) return;
  S().current_user->Username = username;
  S().current_user->Email = email;
}

SubscriptionId AuthService::AddSessionChanged(std::function<void()> callback) {
  return S().session_changed.Add(std::move(callback));
}
void AuthService::RemoveSessionChanged(SubscriptionId id) { S().session_changed.Remove(id); }

void AuthService::Initialize(const std::string& data_dir) {
  {
    std::lock_guard lock(S().state_mutex);
    // Has to be set before RestoreSession, which derives the session file's path from it.
    S().data_dir = data_dir;
  }
  UserRepository& users = Users();
  users.Initialize();
  // Comes before RestoreSession, which may need the store to unseal the saved token.
  CredentialStore::Initialize(data_dir);
  CredentialStore::RemoveStoredPassword();
  // Both tests must hold: a table that already has other accounts but no local row does not get
  // one. The 24 random bytes make a 32-character Base64 password, of which only the hash and salt
  // are kept.
  if (!users.GetById(kLocalUserId) && users.Count() == 0) {
    // The local user signs in by being the person at this device; its password is thrown away.
    auto [hash, salt] = UserRepository::HashPassword(Base64Encode(RandomBytes(24)));
    User local;
    local.Id = kLocalUserId;
    local.Username = kLocalUserName;
    local.PasswordHash = hash;
    local.Salt = salt;
    local.CreatedAt = Now();
    users.Create(local);
    LogInfo("Accounts: created the built-in local user");
  }
  RestoreSession();
}

// Each failed check clears the runtime session and returns without touching the file. The fields
// are filled in only at the end, once all checks have passed, and session_changed is not raised.
void AuthService::RestoreSession() {
  std::optional<std::string> user_id, token_text, username, email, expires_text;
  std::string path = SessionPath();
  bool have_file = false;
  std::error_code ec;
  // The error_code overload answers false when the lookup itself fails, where the other overload
  // would throw.
  if (!path.empty() && fs::exists(path, ec)) {
    auto text = ReadFileBytes(path);
    auto j = text ? TryParseJson(*text) : std::nullopt;
    // One member of the wrong kind rejects the whole file, so values already read from it are
    // never used.
    if (j && j->is_object() && ReadTextMember(*j, "UserId", user_id) &&
        ReadTextMember(*j, "Token", token_text) && ReadTextMember(*j, "Username", username) &&
        ReadTextMember(*j, "Email", email) && ReadTextMember(*j, "ExpiresAt", expires_text)) {
      have_file = true;
    } else {
      // Not dropped in silence: the person finds out why they were signed out.
      LogInfo("Accounts: the session file " + path +
              (text ? " does not hold a saved sign-in" : " could not be read") +
              "; starting signed out (the next sign-in replaces it)");
    }
  }
  if (!have_file) {
    ClearRuntimeSession();
    return;
  }
  std::optional<Instant> expires_at;
  // A missing or blank expiry means no known end, and the comparison with the clock below is then
  // skipped.
  if (expires_text && !IsBlank(*expires_text)) {
    expires_at = ParseIsoToUtc(*expires_text);
    if (!expires_at) {  // an expiry that cannot be read is not trusted to lie in the future
      ClearRuntimeSession();
      return;
    }
  }
  // A sealed token that does not open is no token; a token without the seal mark was
  // written before sealing and is taken as it stands (the next save seals it).
  std::optional<std::string> token;
  if (token_text) {
    token = CredentialStore::IsSealedText(*token_text)
                ? CredentialStore::OpenSealedText(*token_text)
                : token_text;
    if (!token)
      LogInfo("Accounts: the token in the session file " + path +
              " could not be unsealed; starting signed out");
  }
  // This is also where a file written with keep_logged_in off ends up: it parses well, but all
  // five members are null.
  if (!token || IsBlank(*token)) {
    ClearRuntimeSession();
    return;
  }
  // The built-in local user is not restored from a session file, even if the file pairs its id
  // with a token.
  if (!user_id || IsBlank(*user_id) || *user_id == kLocalUserId) {
    ClearRuntimeSession();
    return;
  }
  std::optional<User> user = Users().GetById(*user_id);
  // The row can be missing, for instance when the database was replaced while the session file
  // stayed. Id and name are enough to rebuild it; without a name the restore stops at the next
  // check.
  if (!user && username && !IsBlank(*username)) {
    User created;
    created.Id = *user_id;
    created.Username = *username;
    created.Email = email;
    created.CreatedAt = Now();
    Users().UpsertCloudUser(created);
    LogInfo("Accounts: recreated the user row of " + *username + " (" + *user_id +
            ") from the session file");
    user = created;
  }
  if (!user) {
    ClearRuntimeSession();
    return;
  }
  // The end itself counts as expired: a session that ends at 12:00:00 is refused when the clock
  // reads exactly 12:00:00. A row recreated just above stays in the users table even then.
  if (expires_at && *expires_at <= Now()) {
    LogInfo("Accounts: the saved session expired at " + FormatIsoUtc(*expires_at));
    ClearRuntimeSession();
    return;
  }
  {
    // Set in one lock hold, so no reader sees the user without the token that belongs to it.
    std::lock_guard lock(S().state_mutex);
    S().current_user_id = user->Id;
    S().current_user = user;
    S().sync_token = token;
    S().expires_at = expires_at;
  }
  LogInfo("Accounts: restored the session of " + user->Username + " (" + user->Id + ")" +
          (expires_at ? ", expires " + FormatIsoUtc(*expires_at) : std::string()));
}

// Takes save_mutex and then state_mutex, so a caller may hold auth_mutex but neither of those two.
void AuthService::SaveSession() {
  try {
    // Locked before the snapshot and not merely before the write. Otherwise a thread with an older
    // snapshot could write last and put a finished session back in the file.
    std::lock_guard save_lock(S().save_mutex);
    std::string path = SessionPath();
    if (path.empty()) return;
    std::optional<std::string> user_id, token;
    std::optional<User> user;
    std::optional<Instant> expires_at;
    bool keep;
    {
      std::lock_guard lock(S().state_mutex);
      keep = S().keep_logged_in;
      user_id = S().current_user_id;
      token = S().sync_token;
      user = S().current_user;
      expires_at = S().expires_at;
    }
    Json j = Json::object();
    // Sealing and file work happen after state_mutex is released, so getters do not wait for the
    // disk.
    if (keep) {
      std::optional<std::string> sealed;
      if (token && !token->empty()) sealed = CredentialStore::SealText(*token);
      j["UserId"] = user_id ? Json(*user_id) : Json(nullptr);
      j["Token"] = TextOrNull(sealed);
      j["Username"] = user ? TextOrNull(user->Username) : Json(nullptr);
      j["Email"] = user ? TextOrNull(user->Email) : Json(nullptr);
      j["ExpiresAt"] = expires_at ? Json(FormatIsoUtc(*expires_at)) : Json(nullptr);
    } else {
      // The file is overwritten with nulls instead of being left alone, so that a token saved
      // earlier cannot sign anyone in at the next start.
      for (const char* name : {"UserId", "Token", "Username", "Email", "ExpiresAt"})
        j[name] = nullptr;
    }
    // The directory comes first because the file is written inside it. Mode 0600 gives read and
    // write access to the owner alone.
    EnsurePrivateDirectory(fs::path(path).parent_path());
    WriteFileAtomic(path, DumpJson(j, 2), 0600);
  } catch (...) {
    // The session of this run is unchanged; only the next start may not find it.
    LogInfo("Accounts: the session file could not be written: " +
            MessageOf(std::current_exception()));
  }
}

void AuthService::SetSession(const std::optional<User>& user) {
  {
    std::lock_guard lock(S().auth_mutex);
    SetUserFields(user);
    SaveSession();
  }
  // Raised once the block has released auth_mutex. A subscriber that called SetSession from its
  // callback would otherwise lock a mutex its own thread already holds.
  S().session_changed.Raise();
}

void AuthService::AcceptCloudSession(const std::string& token, const std::string& user_id,
                                     const std::string& username,
                                     const std::optional<std::string>& email,
                                     std::optional<Instant> expires_at) {
  // Returns before any lock, so a rejected call neither saves nor notifies.
  if (IsBlank(token) || IsBlank(user_id)) return;
  {
    std::lock_guard lock(S().auth_mutex);
    User user;
    user.Id = user_id;
    user.Username = username;
    user.Email = email;
    // Read before state_lock is taken, because Now locks state_mutex itself and a std::mutex
    // cannot be locked twice by one thread.
    user.CreatedAt = Now();
    {
      std::lock_guard state_lock(S().state_mutex);
      S().current_user_id = user_id;
      S().current_user = user;
      S().sync_token = token;
      S().expires_at = expires_at;
      // An adopted session is remembered even if keeping was off before, so the save below writes
      // it in full.
      S().keep_logged_in = true;
      S().signed_out_reason.reset();
    }
    // A users-table failure does not undo the sign-in. The session file still carries id and name,
    // from which RestoreSession can recreate the row at the next start.
    try {
      Users().UpsertCloudUser(user);
    } catch (...) {
      LogInfo("Accounts: the signed-in account could not be stored: " +
              MessageOf(std::current_exception()));
    }
    SaveSession();
  }
  S().session_changed.Raise();
}

void AuthService::ClearLocalAccountData() {
  {
    std::lock_guard lock(S().auth_mutex);
    ClearRuntimeSession();
    SetUserFields(std::nullopt);
    // Saving after the clear replaces the stored session with an empty one; without it the next
    // start would restore the account just signed out.
    SaveSession();
  }
  S().session_changed.Raise();
}

Instant AuthService::ClockNow() { return Now(); }

// Unlike SetSession, this changes token, expiry and user in one lock hold, so no reader pairs the
// new user with the old token. keep_logged_in stays as the caller left it and decides what gets
// written.
void AuthService::SetSignedIn(const User& user, const std::optional<std::string>& token,
                              std::optional<Instant> expires_at) {
  {
    std::lock_guard lock(S().auth_mutex);
    {
      std::lock_guard state_lock(S().state_mutex);
      S().sync_token = token && !IsBlank(*token) ? token : std::nullopt;
      S().expires_at = expires_at;
      S().current_user_id = user.Id;
      S().current_user = user;
      S().signed_out_reason.reset();
    }
    SaveSession();
  }
  S().session_changed.Raise();
}

bool AuthService::ClearSyncTokenIfCurrent(const std::string& token) {
  {
    std::lock_guard lock(S().auth_mutex);
    {
      std::lock_guard state_lock(S().state_mutex);
      // Compare and clear share one lock hold. If a request sent with token A is refused after a
      // new sign-in stored token B, the two differ and the new session survives, with no save and
      // no notification.
      if (S().sync_token != token) return false;
      S().sync_token.reset();
      S().expires_at.reset();
    }
    LogInfo("Accounts: the account server refused the token; signed out");
    SetUserFields(std::nullopt);
    {
      std::lock_guard state_lock(S().state_mutex);
      // Stored before the notification, so a subscriber that asks for SignedOutReason already
      // finds it.
      S().signed_out_reason = kSessionRefused;
    }
    SaveSession();
  }
  S().session_changed.Raise();
  return true;
}

void AuthService::EraseSignedInAccount(MemoryService* memory, std::optional<std::string> reason) {
  // Passing no session skips the identity check: whichever account is signed in gets erased.
  EraseAccountIf(std::nullopt, memory, std::move(reason));
}

bool AuthService::EraseDeletedAccountIfCurrent(const std::string& token,
                                               const std::string& account_id,
                                               MemoryService* memory) {
  return EraseAccountIf(Session{token, account_id}, memory, std::string(kAccountDeletedElsewhere));
}

std::optional<std::string> AuthService::DeletedAccountNamedBy(int status, std::string_view body) {
  // Other statuses return before the body is parsed. A 410 naming u1 under the key yields u1; the
  // same body with a 404 yields nothing, as does a 410 with a blank id.
  if (status != 410) return std::nullopt;
  auto root = TryParseJson(body);
  if (!root || !root->is_object()) return std::nullopt;
  std::optional<std::string> id = GetString(*root, kDeletedAccountKey);
  if (!id || IsBlank(*id)) return std::nullopt;
  return id;
}

// The session is cleared last, because stopping the recording and forgetting the proof and the
// remembered login all ask who is signed in.
bool AuthService::EraseAccountIf(const std::optional<Session>& session, MemoryService* memory,
                                 std::optional<std::string> reason) {
  {
    // Held through the erase, so that no other account can be signed in while the wipe runs
    // over the signed-in account's records.
    std::lock_guard lock(S().auth_mutex);
    if (session) {
      // Token and id must both match. state_mutex is let go right after the check because the
      // steps below call getters that lock it, while auth_mutex stays held.
      std::lock_guard state_lock(S().state_mutex);
      if (S().sync_token != session->token || S().current_user_id != session->user_id) return false;
    }
    // A meeting the account is recording goes with its records: a note saved after the erase
    // would outlive the deletion.
    if (auto recording = App::Recording()) recording->AccountDeleted(CurrentUserId());
    if (memory) {
      try {
        memory->BurnAll();
      } catch (const std::exception& e) {
        LogInfo(std::string("Erasing the deleted account's records failed: ") + e.what());
      }
    }
    // A remembered login of the deleted account goes too, and so does this device's proof of
    // it; those of another account stay.
    if (auto deleted = CurrentUser(); deleted) {
      DeviceProofs::Forget(DataDir(), deleted->Id);
      if (auto remembered = LoadRemembered(); remembered) {
        // The remembered text may be the user name or the e-mail, so both are compared after
        // trimming and without regard to case: " USER7 " matches the user name "user7".
        const std::string account = Trim(*remembered);
        if (EqualsIgnoreCase(account, deleted->Username) ||
            (deleted->Email && EqualsIgnoreCase(account, *deleted->Email)))
          ForgetAccount();
      }
    }
    LogInfo(reason ? "Accounts: the account was deleted elsewhere; erased here and signed out"
                   : "Accounts: the account was deleted; erased here and signed out");
    ClearRuntimeSession();
    {
      std::lock_guard state_lock(S().state_mutex);
      // Assigned even when there is no reason, so that a deletion made from here also removes an
      // older text.
      S().signed_out_reason = std::move(reason);
    }
    SaveSession();
  }
  S().session_changed.Raise();
  return true;
}

bool AuthService::UpdateExpiryIfCurrent(const std::string& token, Instant expires_at) {
  std::lock_guard lock(S().auth_mutex);
  {
    std::lock_guard state_lock(S().state_mutex);
    // An unchanged expiry returns here and spares a file write. No notification follows a change
    // either, since the signed-in user stays the same.
    if (S().sync_token != token || S().expires_at == expires_at) return false;
    S().expires_at = expires_at;
  }
  SaveSession();
  return true;
}

void AuthService::ClearSyncToken() {
  LogInfo("Accounts: the account server refused the token; signed out");
  {
    std::lock_guard lock(S().auth_mutex);
    {
      std::lock_guard state_lock(S().state_mutex);
      // Token and user go in separate lock holds. A reader in between sees a user without a token,
      // which IsAuthenticated already reports as signed out.
      S().sync_token.reset();
      S().expires_at.reset();
    }
    SetUserFields(std::nullopt);
    {
      std::lock_guard state_lock(S().state_mutex);
      S().signed_out_reason = kSessionRefused;
    }
    SaveSession();
  }
  S().session_changed.Raise();
}

void AuthService::PersistCurrentUser() {
  try {
    // Works on a copy, so the table is updated without holding state_mutex. If UpdateProfile
    // throws, the session file is not written either.
    std::optional<User> user = CurrentUser();
    if (!user || user->IsLocal()) return;
    Users().UpdateProfile(user->Id, user->Username, user->Email);
    SaveSession();
  } catch (const std::exception& e) {
    LogInfo(std::string("Accounts: could not save the profile: ") + e.what());
  }
}

void AuthService::ConfigureEmail(const std::string& api_key, const std::string& from,
                                 const std::string& resend_base_url) {
  std::lock_guard lock(S().auth_mutex);
  auto sender = std::make_shared<const ResendEmailService>(
      api_key, from, resend_base_url, ResendEmailService::kDefaultTimeout, &LogInfo);
  std::shared_ptr<Clock> clock;
  {
    std::lock_guard state_lock(S().state_mutex);
    // The new code service is given the clock in force now. SetClock does not rebuild the service,
    // so a test clock has to be set before this call.
    clock = S().clock;
  }
  auto codes = std::make_shared<EmailVerificationService>(sender, clock);
  // Both objects are finished before the lock is taken and are swapped in together. A caller still
  // holding the old service from CodeService keeps it alive through its shared pointer.
  std::lock_guard state_lock(S().state_mutex);
  S().sender = std::move(sender);
  S().codes = std::move(codes);
}

std::shared_ptr<EmailVerificationService> AuthService::CodeService() {
  std::lock_guard lock(S().state_mutex);
  return S().codes;
}
// Needs no lock: the repository object is never replaced, not even by ResetForTesting, so the
// reference stays valid for the life of the process.
UserRepository& AuthService::Users() { return S().users; }

void AuthService::SetClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(S().state_mutex);
  // A null clock selects the system clock, so Now always has one to call.
  S().clock = clock ? std::move(clock) : Clock::System();
}

void AuthService::ResetForTesting() {
  // Takes all three locks in the documented order. The fields are then reset directly, since
  // helpers such as ClearRuntimeSession would lock state_mutex again.
  std::lock_guard auth_lock(S().auth_mutex);
  std::lock_guard save_lock(S().save_mutex);
  std::lock_guard lock(S().state_mutex);
  State& s = S();
  s.current_user_id.reset();
  s.current_user.reset();
  s.sync_token.reset();
  s.keep_logged_in = true;
  s.expires_at.reset();
  s.signed_out_reason.reset();
  s.data_dir.clear();
  // Must precede ResetEmail, which passes the current clock to the new code service; the other way
  // round, the service would be given the test's clock.
  s.clock = Clock::System();
  s.ResetEmail();
  s.session_changed.Clear();
  account_server::SetTimeout(account_server::kDefaultTimeout);
}

}  // namespace engram
