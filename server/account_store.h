#pragma once
// The account server's database (server.db, SQLite in WAL mode, in the server's data folder):
// users with PBKDF2-SHA256 password hashes, sessions kept only as the SHA-256 of their
// token, and e-mailed codes with an expiry and a limit on wrong tries. Every operation that
// checks and then writes does both in one write transaction. Safe from any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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
  kWrong,       // counted as one wrong try
  kMissing,     // none sent, expired, or used up
  kTooManyTries,
};

// "yyyy-MM-ddTHH:mm:ss.fffffffZ" of a time in milliseconds since 1970.
std::string FormatTime(std::int64_t unix_ms);

class AccountStore {
 public:
  struct Lifetimes {
    std::chrono::seconds session{std::chrono::hours(24 * 30)};
    std::chrono::seconds code{std::chrono::minutes(10)};
    int max_code_tries = 5;
  };
  static constexpr const char* kFileName = "server.db";

  // Creates the folder (mode 0700) and the schema. Throws std::runtime_error or SqliteError.
  AccountStore(const std::filesystem::path& data_dir, Lifetimes lifetimes);
  ~AccountStore();
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  const Lifetimes& lifetimes() const { return lifetimes_; }

  // ---- Users ----
  // By user name (ignoring case) or e-mail (lower-cased by the caller).
  std::optional<UserRow> FindByLogin(const std::string& account);
  std::optional<UserRow> FindById(const std::string& id);
  std::optional<UserRow> FindByEmail(const std::string& email);
  // Removes the user, its sessions, its synced data and any code for its e-mail.
  void DeleteUser(const std::string& id);

  // ---- Codes (e-mail lower-cased by the caller) ----
  // Stores a new six-digit code for the e-mail, replacing any earlier one, and returns it.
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
  // Uses the code up, creates the user and its first session. A taken name or e-mail leaves
  // the code usable.
  Result Register(const std::string& email, const std::string& username, const PasswordHash& password,
                  const std::string& code);
  // Uses the code up and opens a session for the account of that e-mail.
  Result CodeLogin(const std::string& email, const std::string& code);
  // Uses the code up, replaces the password, ends every session of the account and opens a
  // new one.
  Result ResetPassword(const std::string& email, const std::string& code, const PasswordHash& password);

  // ---- Sessions ----
  NewSession CreateSession(const std::string& user_id);
  // The user id of a live session.
  std::optional<std::string> SessionUser(const std::string& token);
  // Moves a live session's expiry one lifetime on from now; the new expiry.
  std::optional<std::int64_t> RefreshSession(const std::string& token);
  // True when a session ended.
  bool EndSession(const std::string& token);

  // ---- For tests and diagnostics ----
  std::int64_t CountUsers();
  std::int64_t CountSessions();

 private:
  struct Pool;
  Lifetimes lifetimes_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace engram::server
