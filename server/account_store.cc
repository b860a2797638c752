/*
 * Keeps accounts, sessions, e-mailed codes and device proofs in one SQLite database, and stores
 * secrets there as hashes or HMACs. The constructor locks down the data folder, loads the code key
 * and brings the schema up to date before any method can run. A method takes a connection from the
 * pool; those that check and then write run helpers such as CheckCodeIn, UseCodeUp and
 * InsertSession inside one transaction, which they commit even on a refusal so that a counted try
 * is kept. A code goes from IssueCode to a check and is then used up in the transaction that acts
 * on it. Methods that end sessions call the listener after their transaction is committed and
 * their connection is out of scope.
 */
#include "account_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "storage/connection_pool.h"
#include "storage/sqlite.h"
#include "sync_ledger.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/instant.h"
#include "util/text.h"

namespace engram::server {
namespace {

// How long a connection waits for another one's lock before its statement fails as busy. SQLite
// allows one writer at a time, so write transactions from several threads queue here.
constexpr int kBusyTimeoutMs = 30'000;
// Device proofs kept per account (its devices, and devices that signed in once); the least
// recently used beyond them are dropped.
constexpr int kDeviceProofsPerAccount = 20;

// Wall-clock time, because the values are stored in the database and compared again after a
// restart, which a steady clock would not survive.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Base64 with the two characters that have a meaning in URLs replaced and the padding removed. 32
// random bytes give 44 characters ending in one '=', so a token has 43.
std::string Base64Url(std::string_view bytes) {
  std::string b = Base64Encode(bytes);
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

// Serves session tokens and device proofs alike. Both are 32 random bytes, so a plain hash without
// a salt is enough, and the same input giving the same hash is what lets a row be found by it.
std::string TokenHash(const std::string& token) { return Sha256Hex(token); }

// The order is fixed by ReadUser, which reads these columns by position; change both together.
constexpr const char* kUserColumns =
    "id, username, email, password_hash, password_salt, password_iterations, created_at";

UserRow ReadUser(const Statement& st) {
  UserRow u;
  u.id = st.Text(0);
  u.username = st.Text(1);
  u.email = st.Text(2);
  u.password.hash = st.Text(3);
  u.password.salt = st.Text(4);
  u.password.iterations = static_cast<int>(st.Int64(5));
  u.created_at_ms = st.Int64(6);
  return u;
}

// `where` becomes part of the SQL, so it must be fixed text with one ?1; outside input belongs in
// `value`, which is bound. With LIMIT 1 the row is arbitrary if several match, which is enough for
// the unique columns and for asking whether a case fold is in use.
std::optional<UserRow> QueryUser(Connection& c, const char* where, const std::string& value) {
  auto st =
      c.Prepare(std::string("SELECT ") + kUserColumns + " FROM users WHERE " + where + " LIMIT 1");
  st.Bind(1, value);
  if (!st.Step()) return std::nullopt;
  return ReadUser(st);
}

// For username_fold, which has no unique constraint and so can match several rows. The rule for
// `where` is the same as in QueryUser.
std::vector<UserRow> QueryUsers(Connection& c, const char* where, const std::string& value) {
  auto st = c.Prepare(std::string("SELECT ") + kUserColumns + " FROM users WHERE " + where);
  st.Bind(1, value);
  std::vector<UserRow> out;
  while (st.Step()) out.push_back(ReadUser(st));
  return out;
}

std::int64_t Ms(std::chrono::seconds s) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(s).count();
}

[[noreturn]] void Refuse(const std::string& what, const std::filesystem::path& path, int error) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(error));
}

// The folder holds every account's data: only the server's own user may enter it, and the
// server does not start when that cannot be made so. Files the server keeps there from an
// earlier start (under a looser umask) are made owner-only too.
void MakePrivate(const std::filesystem::path& dir) {
  EnsurePrivateDirectory(dir);
  // Unlike the mode given when a folder is created, chmod ignores the umask and also changes a
  // folder that was already there.
  if (::chmod(dir.c_str(), 0700) != 0)
    Refuse("cannot make the data folder private (mode 0700):", dir, errno);
  // The mode is read back because some file systems accept chmod without applying it. The mask
  // 07777 takes in the setuid, setgid and sticky bits, so 02700 is refused just as 0750 is.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) Refuse("cannot read the data folder", dir, errno);
  if ((st.st_mode & 07777) != 0700)
    Refuse("the data folder did not become private (mode 0700):", dir, EPERM);
}

// Runs twice in the constructor: first for files left by an earlier start, then for those SQLite
// has just created. A file that does not exist yet is no error. The -wal and -shm names are
// SQLite's companions of server.db and must follow kFileName if that changes.
void MakeFilesPrivate(const std::filesystem::path& dir) {
  for (const char* name : {AccountStore::kFileName, "server.db-wal", "server.db-shm",
                           AccountStore::kCodeKeyFileName}) {
    std::filesystem::path p = dir / name;
    if (::chmod(p.c_str(), 0600) != 0 && errno != ENOENT)
      Refuse("cannot make the file private (mode 0600):", p, errno);
  }
}

// The key of the codes' HMAC. A new key makes the codes stored under an earlier one useless;
// `made` says so.
std::string LoadOrMakeCodeKey(const std::filesystem::path& path, bool& made) {
  constexpr std::size_t kKeyBytes = 32;
  std::string key;
  switch (ReadFileIfPresent(path, key)) {
    case FileRead::kRead:
      // A key of the wrong length stops the start instead of being replaced, so that stored codes
      // are not invalidated without anyone noticing.
      if (key.size() != kKeyBytes)
        throw std::runtime_error(
            "the code key " + path.string() +
            " is damaged; remove it to make a new one (codes sent already stop working)");
      made = false;
      return key;
    case FileRead::kAbsent:
      key = RandomBytes(kKeyBytes);
      // Written to disk before it is used, so that codes hashed under it can still be checked
      // after a restart.
      WriteFileAtomic(path, key, 0600);
      made = true;
      return key;
    // A file that exists but cannot be read is not treated as absent; otherwise a passing read
    // error would overwrite a good key.
    default:
      throw std::runtime_error("cannot read the code key " + path.string());
  }
}

bool HasColumn(Connection& c, const char* table, const char* column) {
  auto st = c.Prepare(std::string("SELECT COUNT(*) FROM pragma_table_info('") + table +
                      "') WHERE name = ?1");
  st.Bind(1, column);
  return st.Step() && st.Int64(0) > 0;
}

std::string NewCode() {
  // Rejection sampling keeps the six digits uniform.
  for (;;) {
    std::string r = RandomBytes(4);
    std::uint32_t v = 0;
    for (unsigned char b : r) v = (v << 8) | b;
    // 4,294,000,000 is the largest multiple of 1,000,000 that fits in 32 bits, so below it each
    // code comes from exactly 4,294 values. Without this line the 967,296 values above it would
    // make 000000 to 967295 slightly more likely. A value of 1,000,042 becomes "000042"; the
    // leading zeros are part of the code.
    if (v >= 4'294'000'000u) continue;
    char out[8];
    std::snprintf(out, sizeof out, "%06u", v % 1'000'000u);
    return out;
  }
}

}  // namespace

// The raw salt bytes go into PBKDF2 and their hex form is stored, so VerifyPassword has to decode
// the hex first. A new salt for each call gives two users with the same password different hashes.
PasswordHash HashPassword(const std::string& password, int iterations) {
  PasswordHash h;
  std::string salt = RandomBytes(16);
  h.salt = ToHex(salt);
  h.iterations = iterations;
  h.hash = ToHex(Pbkdf2Sha256(password, salt, iterations, 32));
  return h;
}

// Recomputes the hash with the salt and iteration count stored beside it, not with
// kPasswordIterations, so changing that constant leaves existing passwords usable. A count of zero
// or less, or a salt with an odd number of hex digits, matches no password.
bool VerifyPassword(const std::string& password, const PasswordHash& stored) {
  if (stored.iterations <= 0 || stored.salt.size() % 2 != 0) return false;
  std::string salt;
  for (std::size_t i = 0; i < stored.salt.size(); i += 2)
    salt.push_back(static_cast<char>(std::stoi(stored.salt.substr(i, 2), nullptr, 16)));
  return ConstantTimeEquals(ToHex(Pbkdf2Sha256(password, salt, stored.iterations, 32)),
                            stored.hash);
}

// The fraction has seven digits although the input is in milliseconds: 1500 gives
// "1970-01-01T00:00:01.5000000Z".
std::string FormatTime(std::int64_t unix_ms) {
  CivilTime c =
      ToCivilUtc(Instant{std::chrono::duration_cast<Ticks>(std::chrono::milliseconds(unix_ms))});
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%07lldZ", c.year, c.month, c.day,
                c.hour, c.minute, c.second, static_cast<long long>(c.ticks));
  return out;
}

void SetUpServerConnection(Connection& c) {
  // The timeout comes first so that the switch to WAL, which needs a lock of its own, also waits
  // for other connections. WAL mode stays with the file, but the timeout and the synchronous
  // setting belong to one connection and must be set on each.
  c.SetBusyTimeout(kBusyTimeoutMs);
  c.Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
}

// The order matters: the folder and files are made private before the key or any data is read or
// written, and the tables exist before the upgrades that alter them.
AccountStore::AccountStore(const std::filesystem::path& data_dir, Lifetimes lifetimes)
    : lifetimes_(lifetimes) {
  MakePrivate(data_dir);
  MakeFilesPrivate(data_dir);
  bool new_key = false;
  code_key_ = LoadOrMakeCodeKey(data_dir / kCodeKeyFileName, new_key);
  pool_ = std::make_unique<ConnectionPool>((data_dir / kFileName).string(), SetUpServerConnection);
  Connection c = pool_->Take();
  // IF NOT EXISTS leaves a table that is already there as it is, so a column added here also needs
  // an ALTER TABLE below. username_fold may be null because SQLite cannot add a NOT NULL column
  // without a default to existing rows.
  c.Exec(R"(
    CREATE TABLE IF NOT EXISTS users (
      id TEXT PRIMARY KEY,
      username TEXT NOT NULL,
      username_key TEXT NOT NULL UNIQUE,
      email TEXT NOT NULL UNIQUE,
      password_hash TEXT NOT NULL,
      password_salt TEXT NOT NULL,
      password_iterations INTEGER NOT NULL,
      created_at INTEGER NOT NULL,
      username_fold TEXT);
    CREATE TABLE IF NOT EXISTS sessions (
      token_hash TEXT PRIMARY KEY,
      user_id TEXT NOT NULL,
      created_at INTEGER NOT NULL,
      expires_at INTEGER NOT NULL);
    CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id);
    CREATE TABLE IF NOT EXISTS codes (
      email TEXT PRIMARY KEY,
      code_hash TEXT NOT NULL,
      sent_at INTEGER NOT NULL,
      expires_at INTEGER NOT NULL,
      tries INTEGER NOT NULL DEFAULT 0,
      used INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE IF NOT EXISTS deleted_sessions (
      token_hash TEXT PRIMARY KEY,
      account_id TEXT NOT NULL,
      deleted_at INTEGER NOT NULL);
    CREATE TABLE IF NOT EXISTS device_proofs (
      proof_hash TEXT PRIMARY KEY,
      user_id TEXT NOT NULL,
      used_at INTEGER NOT NULL);
    CREATE INDEX IF NOT EXISTS device_proofs_user ON device_proofs(user_id, used_at);
  )");
  {
    Transaction tx(c);
    // Databases from before user names were keyed by their case fold, or codes marked used.
    if (!HasColumn(c, "users", "username_fold"))
      c.Exec("ALTER TABLE users ADD COLUMN username_fold TEXT");
    if (!HasColumn(c, "codes", "used"))
      c.Exec("ALTER TABLE codes ADD COLUMN used INTEGER NOT NULL DEFAULT 0");
    // The names are collected first, so the SELECT is finished before its rows are updated. The
    // fold is computed here because UsernameKey is C++ code that the SQL cannot call.
    std::vector<std::pair<std::string, std::string>> unfolded;
    {
      auto st = c.Prepare("SELECT id, username FROM users WHERE username_fold IS NULL");
      while (st.Step()) unfolded.emplace_back(st.Text(0), st.Text(1));
    }
    for (const auto& [id, name] : unfolded)
      c.Prepare("UPDATE users SET username_fold = ?2 WHERE id = ?1")
          .Bind(1, id)
          .Bind(2, UsernameKey(name))
          .Run();
    // Created here and not in the script above, since an older table gets the column only a few
    // lines earlier. The index is not unique because existing names may share a fold.
    c.Exec("CREATE INDEX IF NOT EXISTS users_username_fold ON users(username_fold)");
    // Hashes made under another key can never match again, so the rows would only turn right codes
    // into wrong tries.
    if (new_key) c.Exec("DELETE FROM codes");
    // Wrong codes were once also counted per e-mail, which let a stranger lock its owner out.
    c.Exec("DROP TABLE IF EXISTS code_guesses");
    tx.Commit();
  }
  c.Exec(kSyncSchema);
  MakeFilesPrivate(data_dir);
}

// Defined here because the header only declares ConnectionPool, and unique_ptr needs the complete
// type to destroy it.
AccountStore::~AccountStore() = default;

std::string AccountStore::UsernameKey(const std::string& username) { return FoldCase(username); }

// The e-mail is part of the input, so the same six digits give different hashes for two addresses,
// and callers must spell the e-mail as IssueCode was given it. The key matters because a million
// possible codes could quickly be tried against a plain hash.
std::string AccountStore::CodeHash(const std::string& email, const std::string& code) const {
  return ToHex(HmacSha256(code_key_, email + "\n" + code));
}

// Runs the listener on the calling thread. Call it after the commit and outside the block that
// holds the connection, so that the listener sees the stored change and can use the store itself.
void AccountStore::SessionsEndedFor(const std::string& user_id, const std::string& session) const {
  if (sessions_ended_) sessions_ended_(user_id, session);
}

// User names go before e-mails: if the text matches a name, the e-mail column is not consulted,
// even when several names share the fold and none is chosen. Spaces around the text are trimmed
// for the e-mail comparison only.
std::optional<UserRow> AccountStore::FindByLogin(const std::string& account) {
  Connection c = pool_->Take();
  std::vector<UserRow> named = QueryUsers(c, "username_fold = ?1", UsernameKey(account));
  if (named.size() == 1) return std::move(named.front());
  if (!named.empty()) {
    for (UserRow& u : named)
      if (u.username == account) return std::move(u);
    // At most one of Register's rows can match here, because it stores this lower-case form in the
    // unique column username_key.
    std::string lower = ToLowerInvariant(account);
    for (UserRow& u : named)
      if (ToLowerInvariant(u.username) == lower) return std::move(u);
    return std::nullopt;
  }
  return QueryUser(c, "email = ?1", ToLowerInvariant(Trim(account)));
}

std::optional<UserRow> AccountStore::FindById(const std::string& id) {
  Connection c = pool_->Take();
  return QueryUser(c, "id = ?1", id);
}

// Compares the text exactly as given, without the trimming and lower-casing that FindByLogin does.
std::optional<UserRow> AccountStore::FindByEmail(const std::string& email) {
  Connection c = pool_->Take();
  return QueryUser(c, "email = ?1", email);
}

void AccountStore::DeleteUser(const std::string& id) {
  {
    Connection c = pool_->Take();
    Transaction tx(c);
    // Read before anything is deleted, because codes are keyed by e-mail and not by user id. An
    // unknown id changes nothing and the listener is not called.
    auto user = QueryUser(c, "id = ?1", id);
    if (!user) return;
    std::int64_t now = NowMs();
    // Must come before the sessions are deleted, since it copies their token hashes; Authenticate
    // later finds them here and answers kDeleted.
    c.Prepare(
         "INSERT OR IGNORE INTO deleted_sessions (token_hash, account_id, deleted_at) "
         "SELECT token_hash, user_id, ?2 FROM sessions WHERE user_id = ?1")
        .Bind(1, id)
        .Bind(2, now)
        .Run();
    // Drops old entries of all accounts, not just this one. Authenticate does not look at
    // deleted_at, so this deletion is what ends the memory of an account.
    c.Prepare("DELETE FROM deleted_sessions WHERE deleted_at <= ?1")
        .Bind(1, now - Ms(lifetimes_.deleted_account_memory))
        .Run();
    c.Prepare("DELETE FROM sessions WHERE user_id = ?1").Bind(1, id).Run();
    c.Prepare("DELETE FROM device_proofs WHERE user_id = ?1").Bind(1, id).Run();
    c.Prepare("DELETE FROM codes WHERE email = ?1").Bind(1, user->email).Run();
    c.Prepare("DELETE FROM users WHERE id = ?1").Bind(1, id).Run();
    c.Prepare("DELETE FROM sync_entries WHERE account_id = ?1").Bind(1, id).Run();
    c.Prepare("DELETE FROM sync_counters WHERE account_id = ?1").Bind(1, id).Run();
    tx.Commit();
  }
  SessionsEndedFor(id);
}

std::string AccountStore::IssueCode(const std::string& email) {
  std::string code = NewCode();
  std::int64_t now = NowMs();
  Connection c = pool_->Take();
  Transaction tx(c);
  // The e-mail is the primary key, so an address has one code at a time. Clearing tries and used
  // on conflict gives the new code its full number of tries.
  c.Prepare(
       "INSERT INTO codes (email, code_hash, sent_at, expires_at, tries, used) VALUES (?1, ?2, ?3, "
       "?4, 0, 0) "
       "ON CONFLICT(email) DO UPDATE SET code_hash = excluded.code_hash, sent_at = "
       "excluded.sent_at, "
       "expires_at = excluded.expires_at, tries = 0, used = 0")
      .Bind(1, email)
      .Bind(2, CodeHash(email, code))
      .Bind(3, now)
      .Bind(4, now + Ms(lifetimes_.code))
      .Run();
  tx.Commit();
  return code;
}

namespace {

// One try of the live code used up; the try that reaches the limit removes the code, so that
// the next one must be sent anew.
void CountTry(Connection& c, const std::string& email, std::int64_t tries, int max_tries) {
  // `tries` must be the count read in the same transaction. With a limit of 5, a count of 3
  // becomes 4, while a count of 4 removes the row, so the next check answers kMissing.
  if (tries + 1 >= max_tries)
    c.Prepare("DELETE FROM codes WHERE email = ?1").Bind(1, email).Run();
  else
    c.Prepare("UPDATE codes SET tries = tries + 1 WHERE email = ?1").Bind(1, email).Run();
}

// A used code stays (until it expires or another is sent) only so that a registration that
// lost a race for its e-mail can be told the e-mail is taken; it signs nobody in.
void UseCodeUp(Connection& c, const std::string& email) {
  c.Prepare("UPDATE codes SET used = 1 WHERE email = ?1").Bind(1, email).Run();
}

// The caller holds the transaction. The token leaves through the returned value alone and cannot
// be recovered from the row.
NewSession InsertSession(Connection& c, const std::string& user_id, std::chrono::seconds lifetime) {
  NewSession s;
  s.token = Base64Url(RandomBytes(32));
  std::int64_t now = NowMs();
  s.expires_at_ms = now + Ms(lifetime);
  // Clears expired sessions of all users whenever a new one is opened, which keeps the table from
  // growing.
  c.Prepare("DELETE FROM sessions WHERE expires_at <= ?1").Bind(1, now).Run();
  c.Prepare(
       "INSERT INTO sessions (token_hash, user_id, created_at, expires_at) VALUES (?1, ?2, ?3, ?4)")
      .Bind(1, TokenHash(s.token))
      .Bind(2, user_id)
      .Bind(3, now)
      .Bind(4, s.expires_at_ms)
      .Run();
  return s;
}

}  // namespace

// Inside a write transaction. A wrong code counts one try of the code; a used code is no code.
CodeCheck AccountStore::CheckCodeIn(Connection& c, const std::string& email,
                                    const std::string& code) {
  std::int64_t now = NowMs();
  auto st = c.Prepare("SELECT code_hash, expires_at, tries, used FROM codes WHERE email = ?1");
  st.Bind(1, email);
  if (!st.Step()) return CodeCheck::kMissing;
  // The values are copied and the statement reset before the same row is deleted or updated below.
  std::string hash = st.Text(0);
  std::int64_t expires_at = st.Int64(1);
  std::int64_t tries = st.Int64(2);
  bool used = st.Int64(3) != 0;
  st.Reset();
  // Tested before `used`, so that a used code is also removed once it expires. A code is already
  // expired in the millisecond of expires_at.
  if (expires_at <= now) {
    c.Prepare("DELETE FROM codes WHERE email = ?1").Bind(1, email).Run();
    return CodeCheck::kMissing;
  }
  if (used) return CodeCheck::kMissing;
  // CountTry removes a code at the limit, so a row gets here when the limit is lower than it was
  // when the tries were counted, for example 4 tries stored under a limit of 5 and now checked
  // against 3.
  if (tries >= lifetimes_.max_code_tries) {
    c.Prepare("DELETE FROM codes WHERE email = ?1").Bind(1, email).Run();
    return CodeCheck::kTooManyTries;
  }
  // A right code changes nothing in the database; the caller decides whether to call UseCodeUp.
  if (ConstantTimeEquals(CodeHash(email, code), hash)) return CodeCheck::kOk;
  CountTry(c, email, tries, lifetimes_.max_code_tries);
  return CodeCheck::kWrong;
}

CodeCheck AccountStore::CheckCode(const std::string& email, const std::string& code) {
  Connection c = pool_->Take();
  Transaction tx(c);
  CodeCheck r = CheckCodeIn(c, email, code);
  // Commits whatever the result, because a wrong try or a removed expired code is itself a write.
  tx.Commit();
  return r;
}

AccountStore::Result AccountStore::RegistrationChecksIn(Connection& c, const std::string& email,
                                                        const std::string& username,
                                                        const std::string& code) {
  Result r;
  r.code = CheckCodeIn(c, email, code);
  // The taken e-mail is reported to the holder of the right code alone. Anyone else gets kCode,
  // the same answer as for a free address, and so does not learn that an account exists.
  if (QueryUser(c, "email = ?1", email)) {
    bool holds_code = r.code == CodeCheck::kOk;
    // CheckCodeIn answers kMissing for a used code too, so the row is looked up once more. An
    // expired row has already been deleted by then and finds no match.
    if (r.code == CodeCheck::kMissing) {
      auto st = c.Prepare("SELECT code_hash FROM codes WHERE email = ?1 AND used = 1");
      st.Bind(1, email);
      holds_code = st.Step() && ConstantTimeEquals(CodeHash(email, code), st.Text(0));
    }
    if (holds_code) {
      r.outcome = Outcome::kEmailTaken;
      return r;
    }
  }
  if (r.code != CodeCheck::kOk) {
    r.outcome = Outcome::kCode;
    return r;
  }
  // Reached with a right code and a free e-mail. With a limit of 5, the fifth taken name removes
  // the code, and the next attempt gets kCode instead of kUsernameTaken.
  if (QueryUser(c, "username_fold = ?1", UsernameKey(username))) {
    // Each name tried costs the code a try, so that one code cannot list the names in use.
    auto st = c.Prepare("SELECT tries FROM codes WHERE email = ?1");
    st.Bind(1, email);
    if (st.Step()) {
      std::int64_t tries = st.Int64(0);
      st.Reset();
      CountTry(c, email, tries, lifetimes_.max_code_tries);
    }
    r.outcome = Outcome::kUsernameTaken;
    return r;
  }
  r.outcome = Outcome::kOk;
  return r;
}

// The answer may be out of date by the time Register runs, which is why Register repeats the
// checks in its own transaction. Passing here costs no try, but a refusal for a wrong code or a
// taken name does.
AccountStore::Result AccountStore::CheckRegistration(const std::string& email,
                                                     const std::string& username,
                                                     const std::string& code) {
  Connection c = pool_->Take();
  Transaction tx(c);
  Result r = RegistrationChecksIn(c, email, username, code);
  tx.Commit();
  return r;
}

AccountStore::Result AccountStore::Register(const std::string& email, const std::string& username,
                                            const PasswordHash& password, const std::string& code) {
  Connection c = pool_->Take();
  Transaction tx(c);
  Result r = RegistrationChecksIn(c, email, username, code);
  if (r.outcome != Outcome::kOk) {
    tx.Commit();  // keeps the counted tries
    return r;
  }
  UserRow u;
  u.id = NewGuid();
  u.username = username;
  u.email = email;
  u.password = password;
  u.created_at_ms = NowMs();
  // The database itself enforces unique e-mails and username_key. Uniqueness by fold rests on the
  // check made earlier in this transaction, so the two must not be separated.
  c.Prepare(
       "INSERT INTO users (id, username, username_key, username_fold, email, password_hash, "
       "password_salt, "
       "password_iterations, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
      .Bind(1, u.id)
      .Bind(2, u.username)
      .Bind(3, ToLowerInvariant(u.username))
      .Bind(4, UsernameKey(u.username))
      .Bind(5, u.email)
      .Bind(6, u.password.hash)
      .Bind(7, u.password.salt)
      .Bind(8, u.password.iterations)
      .Bind(9, u.created_at_ms)
      .Run();
  UseCodeUp(c, email);
  r.session = InsertSession(c, u.id, lifetimes_.session);
  r.user = std::move(u);
  // The account, its first session and the used mark on the code are stored together, so a failure
  // before this leaves no account without a session and no spent code without an account.
  tx.Commit();
  return r;
}

// Inside a write transaction: the code checked (a wrong one counted), then the account of the
// e-mail. kOk with the user when both hold.
AccountStore::Result AccountStore::CodeHolderIn(Connection& c, const std::string& email,
                                                const std::string& code) {
  Result r;
  r.code = CheckCodeIn(c, email, code);
  if (r.code != CodeCheck::kOk) {
    r.outcome = Outcome::kCode;
    return r;
  }
  // A right code for an address without an account gives kNoAccount and is not used up, so it can
  // still serve a registration.
  r.user = QueryUser(c, "email = ?1", email);
  r.outcome = r.user ? Outcome::kOk : Outcome::kNoAccount;
  return r;
}

AccountStore::Result AccountStore::CodeLogin(const std::string& email, const std::string& code) {
  Connection c = pool_->Take();
  Transaction tx(c);
  Result r = CodeHolderIn(c, email, code);
  if (r.outcome == Outcome::kOk) {
    UseCodeUp(c, email);
    r.session = InsertSession(c, r.user->id, lifetimes_.session);
  }
  tx.Commit();  // also keeps a counted try
  return r;
}

AccountStore::Result AccountStore::ResetPassword(const std::string& email, const std::string& code,
                                                 const PasswordHash& password) {
  Result r;
  {
    Connection c = pool_->Take();
    Transaction tx(c);
    r = CodeHolderIn(c, email, code);
    if (r.outcome != Outcome::kOk) {
      tx.Commit();
      return r;
    }
    c.Prepare(
         "UPDATE users SET password_hash = ?2, password_salt = ?3, password_iterations = ?4 WHERE "
         "id = ?1")
        .Bind(1, r.user->id)
        .Bind(2, password.hash)
        .Bind(3, password.salt)
        .Bind(4, password.iterations)
        .Run();
    // The row was read before the update, so the returned copy is brought into line by hand.
    r.user->password = password;
    // Must come before InsertSession, or the session just opened would be deleted with the others.
    c.Prepare("DELETE FROM sessions WHERE user_id = ?1").Bind(1, r.user->id).Run();
    // Whoever signed in with the old password keeps no proof of it either.
    c.Prepare("DELETE FROM device_proofs WHERE user_id = ?1").Bind(1, r.user->id).Run();
    UseCodeUp(c, email);
    r.session = InsertSession(c, r.user->id, lifetimes_.session);
    tx.Commit();
  }
  // The new session has nothing open yet; whatever was open belongs to the ended ones.
  SessionsEndedFor(r.user->id);
  return r;
}

// The sessions table has no foreign key, so the caller must pass the id of an existing account.
NewSession AccountStore::CreateSession(const std::string& user_id) {
  Connection c = pool_->Take();
  Transaction tx(c);
  NewSession s = InsertSession(c, user_id, lifetimes_.session);
  tx.Commit();
  return s;
}

// Looks for a live session first, then among those of deleted accounts. It only reads: using a
// token does not extend it, which is RefreshSession's work.
Caller AccountStore::Authenticate(const std::string& token) {
  Caller caller;
  if (token.empty()) return caller;
  std::string hash = TokenHash(token);
  Connection c = pool_->Take();
  {
    auto st = c.Prepare("SELECT user_id FROM sessions WHERE token_hash = ?1 AND expires_at > ?2");
    st.Bind(1, hash).Bind(2, NowMs());
    if (st.Step()) {
      caller.kind = Caller::Kind::kLive;
      caller.user_id = st.Text(0);
      caller.session = hash;
      return caller;
    }
  }
  auto st = c.Prepare("SELECT account_id FROM deleted_sessions WHERE token_hash = ?1");
  st.Bind(1, hash);
  if (st.Step()) {
    caller.kind = Caller::Kind::kDeleted;
    caller.user_id = st.Text(0);
  }
  return caller;
}

std::optional<std::int64_t> AccountStore::RefreshSession(const std::string& token) {
  std::int64_t now = NowMs();
  std::int64_t expires_at = now + Ms(lifetimes_.session);
  Connection c = pool_->Take();
  // The test for a live session is part of the UPDATE, so check and write are one atomic
  // statement. A 30-day session opened on day 0 and refreshed on day 10 lasts until day 40; an
  // expired one is not revived.
  c.Prepare("UPDATE sessions SET expires_at = ?3 WHERE token_hash = ?1 AND expires_at > ?2")
      .Bind(1, TokenHash(token))
      .Bind(2, now)
      .Bind(3, expires_at)
      .Run();
  // Counts the rows of the last statement on this connection, so no other write may come between
  // the two.
  if (c.Changes() == 0) return std::nullopt;
  return expires_at;
}

bool AccountStore::EndSession(const std::string& token) {
  std::string hash = TokenHash(token);
  std::string user_id;
  {
    Connection c = pool_->Take();
    Transaction tx(c);
    auto st = c.Prepare("SELECT user_id FROM sessions WHERE token_hash = ?1");
    st.Bind(1, hash);
    if (!st.Step()) return false;
    // Kept for the listener, since the row that links the token to its user is about to go.
    user_id = st.Text(0);
    st.Reset();
    c.Prepare("DELETE FROM sessions WHERE token_hash = ?1").Bind(1, hash).Run();
    tx.Commit();
  }
  SessionsEndedFor(user_id, hash);
  return true;
}

// The user id is part of the test, so a proof for one account counts for nothing at another.
// Checking does not renew the proof; DeviceProofFor does that after the sign-in succeeds.
bool AccountStore::IsDeviceProof(const std::string& proof, const std::string& user_id) {
  if (proof.empty()) return false;
  Connection c = pool_->Take();
  auto st = c.Prepare(
      "SELECT 1 FROM device_proofs WHERE proof_hash = ?1 AND user_id = ?2 AND used_at > ?3");
  st.Bind(1, TokenHash(proof)).Bind(2, user_id).Bind(3, NowMs() - Ms(lifetimes_.device_proof));
  return st.Step();
}

std::string AccountStore::DeviceProofFor(const std::string& user_id, const std::string& proof) {
  std::int64_t now = NowMs();
  Connection c = pool_->Take();
  Transaction tx(c);
  // Stale proofs go first, so the lookup below needs no age test of its own.
  c.Prepare("DELETE FROM device_proofs WHERE used_at <= ?1")
      .Bind(1, now - Ms(lifetimes_.device_proof))
      .Run();
  std::string kept = proof;
  bool live = false;
  if (!kept.empty()) {
    auto st = c.Prepare("SELECT 1 FROM device_proofs WHERE proof_hash = ?1 AND user_id = ?2");
    st.Bind(1, TokenHash(kept)).Bind(2, user_id);
    live = st.Step();
  }
  if (live) {
    c.Prepare("UPDATE device_proofs SET used_at = ?2 WHERE proof_hash = ?1")
        .Bind(1, TokenHash(kept))
        .Bind(2, now)
        .Run();
  } else {
    // A proof that is unknown, stale or another user's is never stored as sent; the device gets a
    // new random one and must keep what is returned.
    kept = Base64Url(RandomBytes(32));
    c.Prepare("INSERT INTO device_proofs (proof_hash, user_id, used_at) VALUES (?1, ?2, ?3)")
        .Bind(1, TokenHash(kept))
        .Bind(2, user_id)
        .Bind(3, now)
        .Run();
  }
  // The proof just used carries the newest time and so normally ranks among those kept. When a
  // 21st device signs in, the proof unused for longest is dropped.
  c.Prepare(
       "DELETE FROM device_proofs WHERE user_id = ?1 AND proof_hash NOT IN (SELECT proof_hash "
       "FROM device_proofs WHERE user_id = ?1 ORDER BY used_at DESC LIMIT ?2)")
      .Bind(1, user_id)
      .Bind(2, static_cast<std::int64_t>(kDeviceProofsPerAccount))
      .Run();
  tx.Commit();
  return kept;
}

}  // namespace engram::server
