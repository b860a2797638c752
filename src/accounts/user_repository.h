#pragma once
// The users table in the application database, and PBKDF2 password hashes. Every operation
// opens its own connection (Db::Open); database errors propagate unless said otherwise.

#include <optional>
#include <string>
#include <utility>

#include "accounts/user.h"

namespace engram {

class Connection;

class UserRepository {
 public:
  static constexpr int kPbkdf2Iterations = 100'000;

  // Creates the table, adds the e-mail column to older tables, and the unique e-mail index.
  void Initialize();
  // 0 inserted, 1 the user name exists, 2 the e-mail (lower-cased) exists.
  int Create(const User& user);
  std::optional<User> GetByUsername(const std::string& username);
  std::optional<User> GetByEmail(const std::optional<std::string>& email);
  std::optional<User> GetById(const std::string& id);
  void UpdateProfile(const std::string& id, const std::string& username,
                     const std::optional<std::string>& email);
  // Inserts or updates the row of a server account with an unusable password. An e-mail held
  // by another row is dropped; a row that cannot be written is only logged. Never throws.
  void UpsertCloudUser(const User& user);
  int Count();

  // (Base64 hash, Base64 salt) of a fresh 16-byte salt.
  static std::pair<std::string, std::string> HashPassword(const std::string& password);
  // False for an empty or malformed stored hash or salt, and for a wrong password.
  static bool VerifyPassword(const std::string& password, const std::string& hash,
                             const std::string& salt);

 private:
  static void TryAddColumn(Connection& c, const std::string& column, const std::string& statement);
  bool TryUpsertCloudUser(const User& user, const std::optional<std::string>& email);
};

}  // namespace engram
