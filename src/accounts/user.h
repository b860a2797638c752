#pragma once
// The account record: the built-in local user, accounts registered locally, and a row for
// every account that signed in through the account server.

#include <optional>
#include <string>

#include "util/instant.h"

namespace engram {

struct User {
  // The built-in local user, the same in every installation. The id is also the owner of
  // records that carry no user and the name of the local vector workspace.
  static constexpr const char* kLocalId = "local";
  static constexpr const char* kLocalName = "local";

  std::string Id;
  std::string Username;
  std::optional<std::string> Email;
  std::string PasswordHash;  // Base64 of the PBKDF2 output
  std::string Salt;          // Base64 of the PBKDF2 salt
  Instant CreatedAt = ZeroInstant();

  // Exact, case-sensitive comparison with the local user's id.
  bool IsLocal() const { return Id == kLocalId; }
};

}  // namespace engram
