#include "account_store.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "storage/sqlite.h"
#include "sync_ledger.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/instant.h"
#include "util/text.h"

namespace engram::server {
namespace {

constexpr int kBusyTimeoutMs = 30'000;
constexpr std::size_t kIdleConnections = 8;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Base64Url(std::string_view bytes) {
  std::string b = Base64Encode(bytes);
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

std::string TokenHash(const std::string& token) { return Sha256Hex(token); }
std::string CodeHash(const std::string& email, const std::string& code) { return Sha256Hex(email + "\n" + code); }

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

std::optional<UserRow> QueryUser(Connection& c, const char* where, const std::string& value) {
  auto st = c.Prepare(std::string("SELECT ") + kUserColumns + " FROM users WHERE " + where + " LIMIT 1");
  st.Bind(1, value);
  if (!st.Step()) return std::nullopt;
  return ReadUser(st);
}

std::string NewCode() {
  // Rejection sampling keeps the six digits uniform.
  for (;;) {
    std::string r = RandomBytes(4);
    std::uint32_t v = 0;
    for (unsigned char b : r) v = (v << 8) | b;
    if (v >= 4'294'000'000u) continue;
    char out[8];
    std::snprintf(out, sizeof out, "%06u", v % 1'000'000u);
    return out;
  }
}

}  // namespace

PasswordHash HashPassword(const std::string& password, int iterations) {
  PasswordHash h;
  std::string salt = RandomBytes(16);
  h.salt = ToHex(salt);
  h.iterations = iterations;
  h.hash = ToHex(Pbkdf2Sha256(password, salt, iterations, 32));
  return h;
}

bool VerifyPassword(const std::string& password, const PasswordHash& stored) {
  if (stored.iterations <= 0 || stored.salt.size() % 2 != 0) return false;
  std::string salt;
  for (std::size_t i = 0; i < stored.salt.size(); i += 2)
    salt.push_back(static_cast<char>(std::stoi(stored.salt.substr(i, 2), nullptr, 16)));
  return ConstantTimeEquals(ToHex(Pbkdf2Sha256(password, salt, stored.iterations, 32)), stored.hash);
}

std::string FormatTime(std::int64_t unix_ms) {
  CivilTime c = ToCivilUtc(Instant{std::chrono::duration_cast<Ticks>(std::chrono::milliseconds(unix_ms))});
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%07lldZ", c.year, c.month, c.day, c.hour, c.minute,
                c.second, static_cast<long long>(c.ticks));
  return out;
}

struct AccountStore::Pool {
  std::string path;
  std::mutex mutex;
  std::vector<Connection> idle;

  Connection Open() {
    Connection c(path);
    c.SetBusyTimeout(kBusyTimeoutMs);
    c.Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    return c;
  }

  // A connection for one operation; back to the pool when the lease ends.
  struct Lease {
    Pool& pool;
    Connection c;
    ~Lease() {
      std::lock_guard lock(pool.mutex);
      if (pool.idle.size() < kIdleConnections) pool.idle.push_back(std::move(c));
    }
  };
  Lease Take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        Connection c = std::move(idle.back());
        idle.pop_back();
        return Lease{*this, std::move(c)};
      }
    }
    return Lease{*this, Open()};
  }
};

AccountStore::AccountStore(const std::filesystem::path& data_dir, Lifetimes lifetimes)
    : lifetimes_(lifetimes), pool_(std::make_unique<Pool>()) {
  EnsurePrivateDirectory(data_dir);
  pool_->path = (data_dir / kFileName).string();
  auto lease = pool_->Take();
  lease.c.Exec(R"(
    CREATE TABLE IF NOT EXISTS users (
      id TEXT PRIMARY KEY,
      username TEXT NOT NULL,
      username_key TEXT NOT NULL UNIQUE,
      email TEXT NOT NULL UNIQUE,
      password_hash TEXT NOT NULL,
      password_salt TEXT NOT NULL,
      password_iterations INTEGER NOT NULL,
      created_at INTEGER NOT NULL);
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
      tries INTEGER NOT NULL DEFAULT 0);
  )");
  lease.c.Exec(kSyncSchema);
}

AccountStore::~AccountStore() = default;

std::optional<UserRow> AccountStore::FindByLogin(const std::string& account) {
  auto lease = pool_->Take();
  if (auto u = QueryUser(lease.c, "username_key = ?1", ToLowerInvariant(account))) return u;
  return QueryUser(lease.c, "email = ?1", ToLowerInvariant(Trim(account)));
}

std::optional<UserRow> AccountStore::FindById(const std::string& id) {
  auto lease = pool_->Take();
  return QueryUser(lease.c, "id = ?1", id);
}

std::optional<UserRow> AccountStore::FindByEmail(const std::string& email) {
  auto lease = pool_->Take();
  return QueryUser(lease.c, "email = ?1", email);
}

void AccountStore::DeleteUser(const std::string& id) {
  auto lease = pool_->Take();
  Transaction tx(lease.c);
  auto user = QueryUser(lease.c, "id = ?1", id);
  if (!user) return;
  lease.c.Prepare("DELETE FROM sessions WHERE user_id = ?1").Bind(1, id).Run();
  lease.c.Prepare("DELETE FROM codes WHERE email = ?1").Bind(1, user->email).Run();
  lease.c.Prepare("DELETE FROM users WHERE id = ?1").Bind(1, id).Run();
  lease.c.Prepare("DELETE FROM sync_entries WHERE account_id = ?1").Bind(1, id).Run();
  lease.c.Prepare("DELETE FROM sync_counters WHERE account_id = ?1").Bind(1, id).Run();
  tx.Commit();
}

std::string AccountStore::IssueCode(const std::string& email) {
  std::string code = NewCode();
  std::int64_t now = NowMs();
  auto lease = pool_->Take();
  lease.c
      .Prepare(
          "INSERT INTO codes (email, code_hash, sent_at, expires_at, tries) VALUES (?1, ?2, ?3, ?4, 0) "
          "ON CONFLICT(email) DO UPDATE SET code_hash = excluded.code_hash, sent_at = excluded.sent_at, "
          "expires_at = excluded.expires_at, tries = 0")
      .Bind(1, email)
      .Bind(2, CodeHash(email, code))
      .Bind(3, now)
      .Bind(4, now + std::chrono::duration_cast<std::chrono::milliseconds>(lifetimes_.code).count())
      .Run();
  return code;
}

namespace {

// Inside a write transaction. A wrong code counts one try; the try that reaches the limit
// removes the code, so that the next one must be sent anew.
CodeCheck CheckCodeIn(Connection& c, const std::string& email, const std::string& code, int max_tries) {
  auto st = c.Prepare("SELECT code_hash, expires_at, tries FROM codes WHERE email = ?1");
  st.Bind(1, email);
  if (!st.Step()) return CodeCheck::kMissing;
  std::string hash = st.Text(0);
  std::int64_t expires_at = st.Int64(1);
  std::int64_t tries = st.Int64(2);
  st.Reset();
  if (expires_at <= NowMs()) {
    c.Prepare("DELETE FROM codes WHERE email = ?1").Bind(1, email).Run();
    return CodeCheck::kMissing;
  }
  if (tries >= max_tries) {
    c.Prepare("DELETE FROM codes WHERE email = ?1").Bind(1, email).Run();
    return CodeCheck::kTooManyTries;
  }
  if (ConstantTimeEquals(CodeHash(email, code), hash)) return CodeCheck::kOk;
  if (tries + 1 >= max_tries)
    c.Prepare("DELETE FROM codes WHERE email = ?1").Bind(1, email).Run();
  else
    c.Prepare("UPDATE codes SET tries = tries + 1 WHERE email = ?1").Bind(1, email).Run();
  return CodeCheck::kWrong;
}

void UseCodeUp(Connection& c, const std::string& email) {
  c.Prepare("DELETE FROM codes WHERE email = ?1").Bind(1, email).Run();
}

NewSession InsertSession(Connection& c, const std::string& user_id, std::chrono::seconds lifetime) {
  NewSession s;
  s.token = Base64Url(RandomBytes(32));
  std::int64_t now = NowMs();
  s.expires_at_ms = now + std::chrono::duration_cast<std::chrono::milliseconds>(lifetime).count();
  c.Prepare("DELETE FROM sessions WHERE expires_at <= ?1").Bind(1, now).Run();
  c.Prepare("INSERT INTO sessions (token_hash, user_id, created_at, expires_at) VALUES (?1, ?2, ?3, ?4)")
      .Bind(1, TokenHash(s.token))
      .Bind(2, user_id)
      .Bind(3, now)
      .Bind(4, s.expires_at_ms)
      .Run();
  return s;
}

}  // namespace

CodeCheck AccountStore::CheckCode(const std::string& email, const std::string& code) {
  auto lease = pool_->Take();
  Transaction tx(lease.c);
  CodeCheck r = CheckCodeIn(lease.c, email, code, lifetimes_.max_code_tries);
  tx.Commit();
  return r;
}

AccountStore::Result AccountStore::Register(const std::string& email, const std::string& username,
                                            const PasswordHash& password, const std::string& code) {
  Result r;
  auto lease = pool_->Take();
  Connection& c = lease.c;
  Transaction tx(c);
  r.code = CheckCodeIn(c, email, code, lifetimes_.max_code_tries);
  if (r.code != CodeCheck::kOk) {
    tx.Commit();  // keeps the counted try
    r.outcome = Outcome::kCode;
    return r;
  }
  if (QueryUser(c, "email = ?1", email)) {
    r.outcome = Outcome::kEmailTaken;
    return r;
  }
  if (QueryUser(c, "username_key = ?1", ToLowerInvariant(username))) {
    r.outcome = Outcome::kUsernameTaken;
    return r;
  }
  UserRow u;
  u.id = NewGuid();
  u.username = username;
  u.email = email;
  u.password = password;
  u.created_at_ms = NowMs();
  c.Prepare(
       "INSERT INTO users (id, username, username_key, email, password_hash, password_salt, password_iterations, "
       "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
      .Bind(1, u.id)
      .Bind(2, u.username)
      .Bind(3, ToLowerInvariant(u.username))
      .Bind(4, u.email)
      .Bind(5, u.password.hash)
      .Bind(6, u.password.salt)
      .Bind(7, u.password.iterations)
      .Bind(8, u.created_at_ms)
      .Run();
  UseCodeUp(c, email);
  r.session = InsertSession(c, u.id, lifetimes_.session);
  r.user = std::move(u);
  tx.Commit();
  return r;
}

AccountStore::Result AccountStore::CodeLogin(const std::string& email, const std::string& code) {
  Result r;
  auto lease = pool_->Take();
  Connection& c = lease.c;
  Transaction tx(c);
  r.code = CheckCodeIn(c, email, code, lifetimes_.max_code_tries);
  if (r.code != CodeCheck::kOk) {
    tx.Commit();
    r.outcome = Outcome::kCode;
    return r;
  }
  r.user = QueryUser(c, "email = ?1", email);
  if (!r.user) {
    r.outcome = Outcome::kNoAccount;
    return r;
  }
  UseCodeUp(c, email);
  r.session = InsertSession(c, r.user->id, lifetimes_.session);
  tx.Commit();
  return r;
}

AccountStore::Result AccountStore::ResetPassword(const std::string& email, const std::string& code,
                                                 const PasswordHash& password) {
  Result r;
  auto lease = pool_->Take();
  Connection& c = lease.c;
  Transaction tx(c);
  r.code = CheckCodeIn(c, email, code, lifetimes_.max_code_tries);
  if (r.code != CodeCheck::kOk) {
    tx.Commit();
    r.outcome = Outcome::kCode;
    return r;
  }
  r.user = QueryUser(c, "email = ?1", email);
  if (!r.user) {
    r.outcome = Outcome::kNoAccount;
    return r;
  }
  c.Prepare("UPDATE users SET password_hash = ?2, password_salt = ?3, password_iterations = ?4 WHERE id = ?1")
      .Bind(1, r.user->id)
      .Bind(2, password.hash)
      .Bind(3, password.salt)
      .Bind(4, password.iterations)
      .Run();
  r.user->password = password;
  c.Prepare("DELETE FROM sessions WHERE user_id = ?1").Bind(1, r.user->id).Run();
  UseCodeUp(c, email);
  r.session = InsertSession(c, r.user->id, lifetimes_.session);
  tx.Commit();
  return r;
}

NewSession AccountStore::CreateSession(const std::string& user_id) {
  auto lease = pool_->Take();
  Transaction tx(lease.c);
  NewSession s = InsertSession(lease.c, user_id, lifetimes_.session);
  tx.Commit();
  return s;
}

std::optional<std::string> AccountStore::SessionUser(const std::string& token) {
  auto lease = pool_->Take();
  auto st = lease.c.Prepare("SELECT user_id FROM sessions WHERE token_hash = ?1 AND expires_at > ?2");
  st.Bind(1, TokenHash(token)).Bind(2, NowMs());
  if (!st.Step()) return std::nullopt;
  return st.Text(0);
}

std::optional<std::int64_t> AccountStore::RefreshSession(const std::string& token) {
  std::int64_t now = NowMs();
  std::int64_t expires_at = now + std::chrono::duration_cast<std::chrono::milliseconds>(lifetimes_.session).count();
  auto lease = pool_->Take();
  lease.c.Prepare("UPDATE sessions SET expires_at = ?3 WHERE token_hash = ?1 AND expires_at > ?2")
      .Bind(1, TokenHash(token))
      .Bind(2, now)
      .Bind(3, expires_at)
      .Run();
  if (lease.c.Changes() == 0) return std::nullopt;
  return expires_at;
}

bool AccountStore::EndSession(const std::string& token) {
  auto lease = pool_->Take();
  lease.c.Prepare("DELETE FROM sessions WHERE token_hash = ?1").Bind(1, TokenHash(token)).Run();
  return lease.c.Changes() > 0;
}

std::int64_t AccountStore::CountUsers() {
  auto lease = pool_->Take();
  return lease.c.QueryInt64("SELECT COUNT(*) FROM users");
}

std::int64_t AccountStore::CountSessions() {
  auto lease = pool_->Take();
  return lease.c.QueryInt64("SELECT COUNT(*) FROM sessions");
}

}  // namespace engram::server
