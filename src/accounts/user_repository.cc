/*
 * Keeps the account rows in SQLite and makes and checks password hashes. Initialize has to run
 * before the other database operations, which rely on its table and indexes. The three lookups
 * share QueryOne and Read. Create refuses a name or e-mail that is taken, while UpsertCloudUser
 * writes by id and gives up the e-mail before it gives up the row.
 */
#include "accounts/user_repository.h"

#include "storage/db.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {
namespace {

// The order matches the parameters ?1 to ?6 of both INSERT statements, so a change here must be
// made in their Bind calls too. Read goes by column name and does not depend on the order.
constexpr const char* kColumns = "id, username, email, password_hash, salt, created_at";

int ColumnIndex(const Statement& st, const char* name) {
  for (int i = 0; i < st.ColumnCount(); ++i)
    if (st.ColumnName(i) == name) return i;
  // A missing column is an error here, instead of an index that reads some other column's value.
  throw SqliteError(1, std::string("no column ") + name);
}

User Read(const Statement& st) {
  User u;
  u.Id = st.Text(ColumnIndex(st, "id"));
  u.Username = st.Text(ColumnIndex(st, "username"));
  u.Email = st.OptText(ColumnIndex(st, "email"));
  u.PasswordHash = st.Text(ColumnIndex(st, "password_hash"));
  u.Salt = st.Text(ColumnIndex(st, "salt"));
  // A creation time that cannot be parsed becomes ZeroInstant, so one bad value does not make the
  // account unreadable.
  u.CreatedAt = Db::ParseUtc(st.Text(ColumnIndex(st, "created_at"))).value_or(ZeroInstant());
  return u;
}

std::optional<User> QueryOne(const std::string& sql, const std::string& value) {
  Connection c = Db::Open();
  Statement st = c.Prepare(sql);
  st.Bind(1, value);
  if (!st.Step()) return std::nullopt;
  return Read(st);
}

// SQLite's unique index accepts many NULLs but only one empty string; as NULL, any number of
// accounts can go without an e-mail.
std::optional<std::string> NullIfBlank(const std::optional<std::string>& s) {
  if (!s || IsBlank(*s)) return std::nullopt;
  return s;
}

}  // namespace

void UserRepository::Initialize() {
  Connection c = Db::Open();
  c.Exec(
      "CREATE TABLE IF NOT EXISTS users ("
      " id TEXT PRIMARY KEY NOT NULL,"
      " username TEXT NOT NULL,"
      " email TEXT,"
      " password_hash TEXT NOT NULL,"
      " salt TEXT NOT NULL,"
      " created_at TEXT NOT NULL)");
  // Must come before the index on email: a table made without that column would make the index
  // statement fail.
  TryAddColumn(c, "email", "ALTER TABLE users ADD COLUMN email TEXT");
  c.Exec("CREATE UNIQUE INDEX IF NOT EXISTS idx_users_email ON users(email)");
  c.Exec("CREATE INDEX IF NOT EXISTS idx_users_username ON users(username)");
}

void UserRepository::TryAddColumn(Connection& c, const std::string& column,
                                  const std::string& statement) {
  // SQLite's ADD COLUMN fails on a column that exists, so the table is asked first. This keeps
  // Initialize repeatable.
  Statement st = c.Prepare("SELECT COUNT(*) FROM pragma_table_info('users') WHERE name = ?1");
  st.Bind(1, column);
  if (st.Step() && st.Int64(0) > 0) return;
  c.Exec(statement);
}

int UserRepository::Create(const User& user) {
  Connection c = Db::Open();
  // The name and e-mail checks and the insert are one transaction: two sign-ups racing for
  // one name never both get it.
  Transaction tx(c);
  {
    Statement st = c.Prepare("SELECT 1 FROM users WHERE username = ?1 LIMIT 1");
    st.Bind(1, user.Username);
    // Both early returns leave before anything is written and without a Commit.
    if (st.Step()) return 1;
  }
  std::optional<std::string> email = NullIfBlank(user.Email);
  // GetByEmail lower-cases its argument in the same way; the two must stay alike for a row stored
  // here to be found.
  if (email) email = ToLowerInvariant(*email);
  if (email) {
    Statement st = c.Prepare("SELECT 1 FROM users WHERE email = ?1 LIMIT 1");
    st.Bind(1, *email);
    if (st.Step()) return 2;
  }
  Statement st = c.Prepare(std::string("INSERT INTO users (") + kColumns +
                           ") VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  st.Bind(1, user.Id)
      .Bind(2, user.Username)
      .Bind(3, email)
      .Bind(4, user.PasswordHash)
      .Bind(5, user.Salt);
  st.Bind(6, Db::Iso(user.CreatedAt));
  st.Run();
  tx.Commit();
  return 0;
}

std::optional<User> UserRepository::GetByUsername(const std::string& username) {
  return QueryOne(std::string("SELECT ") + kColumns + " FROM users WHERE username = ?1 LIMIT 1",
                  username);
}

std::optional<User> UserRepository::GetByEmail(const std::optional<std::string>& email) {
  // A missing e-mail is searched as an empty string, and SQL's = never matches a row whose e-mail
  // is NULL.
  return QueryOne(std::string("SELECT ") + kColumns + " FROM users WHERE email = ?1 LIMIT 1",
                  ToLowerInvariant(email.value_or("")));
}

std::optional<User> UserRepository::GetById(const std::string& id) {
  return QueryOne(std::string("SELECT ") + kColumns + " FROM users WHERE id = ?1 LIMIT 1", id);
}

void UserRepository::UpdateProfile(const std::string& id, const std::string& username,
                                   const std::optional<std::string>& email) {
  Connection c = Db::Open();
  // An unknown id updates no row and is not reported. An e-mail held by another row breaks the
  // unique index, and that error reaches the caller.
  Statement st = c.Prepare("UPDATE users SET username = ?1, email = ?2 WHERE id = ?3");
  st.Bind(1, username).Bind(2, email).Bind(3, id);
  st.Run();
}

bool UserRepository::TryUpsertCloudUser(const User& user, const std::optional<std::string>& email) {
  try {
    Connection c = Db::Open();
    // Only a clash on id turns into an update, and it keeps the stored hash, salt and creation
    // time. A clash on the e-mail index is still an error, which becomes false below.
    Statement st = c.Prepare(
        std::string("INSERT INTO users (") + kColumns +
        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
        " ON CONFLICT(id) DO UPDATE SET username = excluded.username, email = excluded.email");
    st.Bind(1, user.Id).Bind(2, user.Username).Bind(3, email);
    // The columns are NOT NULL, so random bytes fill them; they come from no password.
    st.Bind(4, Base64Encode(RandomBytes(24))).Bind(5, Base64Encode(RandomBytes(16)));
    st.Bind(6, Db::Iso(user.CreatedAt));
    st.Run();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void UserRepository::UpsertCloudUser(const User& user) {
  try {
    if (TryUpsertCloudUser(user, user.Email)) return;
    // Any failure of the first try leads here, not just a taken e-mail. On an existing row this
    // second write sets the e-mail to NULL.
    if (TryUpsertCloudUser(user, std::nullopt))
      LogInfo("Users: stored account " + user.Id + " without its e-mail (held by another account)");
    else
      LogInfo("Users: could not store account " + user.Id);
  } catch (...) {
    LogInfo("Users: could not store account " + user.Id + ": " +
            MessageOf(std::current_exception()));
  }
}

int UserRepository::Count() {
  Connection c = Db::Open();
  // COUNT without GROUP BY yields exactly one row, even for an empty table, so the result of Step
  // needs no test.
  Statement st = c.Prepare("SELECT COUNT(*) FROM users");
  st.Step();
  return static_cast<int>(st.Int64(0));
}

std::pair<std::string, std::string> UserRepository::HashPassword(const std::string& password) {
  // A fresh salt gives two accounts with the same password different hashes. The iteration count
  // is not stored with the hash, so changing kPbkdf2Iterations would make existing hashes fail in
  // VerifyPassword.
  std::string salt = RandomBytes(16);
  std::string hash = Pbkdf2Sha256(password, salt, kPbkdf2Iterations, 32);
  return {Base64Encode(hash), Base64Encode(salt)};
}

bool UserRepository::VerifyPassword(const std::string& password, const std::string& hash,
                                    const std::string& salt) {
  if (hash.empty() || salt.empty()) return false;
  auto hash_bytes = Base64Decode(hash);
  auto salt_bytes = Base64Decode(salt);
  if (!hash_bytes || !salt_bytes || hash_bytes->empty() || salt_bytes->empty()) return false;
  try {
    // The stored hash sets the length to derive: 32 bytes for one made by HashPassword.
    std::string derived =
        Pbkdf2Sha256(password, *salt_bytes, kPbkdf2Iterations, hash_bytes->size());
    // The comparison takes the same time wherever the first difference is, so timing does not show
    // how much of the hash matched.
    return ConstantTimeEquals(derived, *hash_bytes);
  } catch (...) {
    return false;
  }
}

}  // namespace engram
