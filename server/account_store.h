#pragma once
// The account server's database (server.db, SQLite in WAL mode, in the server's data folder):
// users with PBKDF2-SHA256 password hashes, sessions kept only as the SHA-256 of their
// token, e-mailed codes kept only as an HMAC under the server's own code key (code.key beside
// the database), with an expiry and a limit on wrong tries per code, and the sessions of deleted
// accounts (hash and account id only), so that their devices can be told the account is gone, and
// the device proofs that a device received with a sign-in (kept only as their SHA-256). Every
// operation that checks and then writes does both in one write transaction. Safe from any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace engram {
class Connection;
class ConnectionPool;
}  // namespace engram

namespace engram::server {

// PBKDF2-SHA256 of a password; hash and salt as lowercase hex.
struct PasswordHash {
  std::string hash;
  std::string salt;
  int iterations = 0;
};
inline constexpr int kPasswordIterations = 600'000;
PasswordHash HashPassword(const std::string& password, int iterations = kPasswordIterations);
bool VerifyPassword(const std::string& password, const PasswordHash& stored);

struct UserRow {
  std::string id;
  std::string username;
  std::string email;
  PasswordHash password;
  std::int64_t created_at_ms = 0;
};

struct NewSession {
  std::string token;  // the only copy of the token: the store keeps its SHA-256
  std::int64_t expires_at_ms = 0;
};

enum class CodeCheck {
  kOk,
  kWrong,    // counted as one wrong try
  kMissing,  // none sent, expired, or used up
  kTooManyTries,
};

// The holder of a session token, as far as the store knows it.
struct Caller {
  enum class Kind {
    kNone,     // no such session, or it expired or ended
    kLive,     // a live session
    kDeleted,  // a session of an account deleted since
  };
  Kind kind = Kind::kNone;
  std::string user_id;  // kLive and kDeleted
  std::string session;  // the token's hash, which names the session (kLive)
};

// Sets up a new connection to server.db (WAL, synchronous NORMAL and the busy timeout), for
// every pool of connections to it.
void SetUpServerConnection(Connection& c);

// "yyyy-MM-ddTHH:mm:ss.fffffffZ" of a time in milliseconds since 1970.
std::string FormatTime(std::int64_t unix_ms);

class AccountStore {
 public:
  struct Lifetimes {
    std::chrono::seconds session{std::chrono::hours(24 * 30)};
    std::chrono::seconds code{std::chrono::minutes(10)};
    // Wrong tries that spend a code. Wrong tries are counted per code only, never against the
    // e-mail, so that a stranger's guesses cannot keep its owner from a fresh code; the codes an
    // e-mail is sent are bounded instead (by the caller).
    int max_code_tries = 5;
    // How long the sessions of a deleted account are still recognised as such.
    std::chrono::seconds deleted_account_memory{std::chrono::hours(24 * 365)};
    // How long a device proof that is not used again stays good.
    std::chrono::seconds device_proof{std::chrono::hours(24 * 365)};
  };
  static constexpr const char* kFileName = "server.db";
  static constexpr const char* kCodeKeyFileName = "code.key";

  // Creates the folder, makes it mode 0700 (throws std::runtime_error when it cannot: the
  // database holds every account's data), makes the files it keeps there 0600, reads or makes
  // the code key and creates the schema. Throws std::runtime_error or SqliteError.
  AccountStore(const std::filesystem::path& data_dir, Lifetimes lifetimes);
  ~AccountStore();
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  const Lifetimes& lifetimes() const { return lifetimes_; }

  // The key under which a user name is unique: its Unicode case fold.
  static std::string UsernameKey(const std::string& username);

  // ---- Users ----
  // By user name or e-mail, both ignoring case. Names registered before names were compared by
  // their case fold may share a fold: the one whose name is exactly the text typed, else the
  // one matching it ignoring case one code point at a time, else none.
  std::optional<UserRow> FindByLogin(const std::string& account);
  std::optional<UserRow> FindById(const std::string& id);
  std::optional<UserRow> FindByEmail(const std::string& email);
  // Removes the user, its sessions (remembered as a deleted account's), its synced data and any
  // code for its e-mail.
  void DeleteUser(const std::string& id);

  // ---- Codes (e-mail lower-cased by the caller) ----
  // Stores a new six-digit code for the e-mail, replacing any earlier one (and its tries), and
  // returns it.
  std::string IssueCode(const std::string& email);
  // Checks without using the code up; a wrong code counts one try.
  CodeCheck CheckCode(const std::string& email, const std::string& code);

  enum class Outcome { kOk, kCode, kUsernameTaken, kEmailTaken, kNoAccount };
  struct Result {
    Outcome outcome = Outcome::kOk;
    CodeCheck code = CodeCheck::kOk;  // why, when outcome is kCode
    std::optional<UserRow> user;
    std::optional<NewSession> session;
  };
  // The checks of a registration, in the order it makes them, without registering: a taken
  // e-mail (answered as such only to the holder of its right code, live or just used by a
  // registration that won a race), then the code, then the user name by its fold. A taken
  // name counts as a wrong try of the code. kOk in outcome when all pass.
  Result CheckRegistration(const std::string& email, const std::string& username,
                           const std::string& code);
  // Makes the same checks again, then uses the code up, creates the user and its first session.
  Result Register(const std::string& email, const std::string& username,
                  const PasswordHash& password, const std::string& code);
  // Uses the code up and opens a session for the account of that e-mail.
  Result CodeLogin(const std::string& email, const std::string& code);
  // Uses the code up, replaces the password, ends every session of the account, drops its
  // device proofs and opens a new session.
  Result ResetPassword(const std::string& email, const std::string& code,
                       const PasswordHash& password);

  // ---- Sessions ----
  NewSession CreateSession(const std::string& user_id);
  Caller Authenticate(const std::string& token);
  // Moves a live session's expiry one lifetime on from now; the new expiry.
  std::optional<std::int64_t> RefreshSession(const std::string& token);
  // True when a session ended.
  bool EndSession(const std::string& token);
  // Called after a change that ended sessions was stored: the session (a token's hash) of the
  // user, or every session the user had when session is empty. Set before serving.
  using SessionsEnded = std::function<void(const std::string& user_id, const std::string& session)>;
  void OnSessionsEnded(SessionsEnded listener) { sessions_ended_ = std::move(listener); }

  // ---- Device proofs ----
  // A device that signed in to an account with its password gets a proof of that, to show with
  // its next sign-in: guesses at the password from devices without one are limited per account,
  // and the proof lets the owner's device past that limit.
  // True when `proof` is a live proof of the user's.
  bool IsDeviceProof(const std::string& proof, const std::string& user_id);
  // After a sign-in with the password: the device's live proof of the user's, kept and marked
  // used, or else a new one. An account keeps its most recently used proofs only.
  std::string DeviceProofFor(const std::string& user_id, const std::string& proof);

 private:
  std::string CodeHash(const std::string& email, const std::string& code) const;
  CodeCheck CheckCodeIn(Connection& c, const std::string& email, const std::string& code);
  Result CodeHolderIn(Connection& c, const std::string& email, const std::string& code);
  Result RegistrationChecksIn(Connection& c, const std::string& email, const std::string& username,
                              const std::string& code);
  void SessionsEndedFor(const std::string& user_id, const std::string& session = {}) const;

  Lifetimes lifetimes_;
  std::string code_key_;
  SessionsEnded sessions_ended_;
  std::unique_ptr<ConnectionPool> pool_;
};

}  // namespace engram::server
