#pragma once
// The proofs this device received from account servers with a successful sign-in: each is shown
// with the next sign-in to the same account, so that the server lets this device try its
// password even while strangers' guesses at the account are being held back. They are kept in
// one file of the data directory, each sealed with the device key (never in clear), and never
// written to the log. Private to accounts/; safe from any thread. No operation throws.

#include <optional>
#include <string>

#include "accounts/user.h"

namespace engram {

class DeviceProofs {
 public:
  static constexpr const char* kFileName = "device_proofs.json";
  // Accounts remembered at most; the one signed in to longest ago goes first.
  static constexpr std::size_t kMaxKept = 20;

  // The proof to show when signing in to the server at `server` as `account` (a user name or an
  // e-mail, as typed): the one kept for an account of that server whose user name is `account`
  // by its case fold, or whose e-mail is `account` ignoring case. Nothing when none is kept or it
  // does not open.
  static std::optional<std::string> For(const std::string& data_dir, const std::string& server,
                                        const std::string& account);
  // Keeps the proof that `user` received from `server`, replacing the one kept before. Nothing
  // is kept when it cannot be sealed.
  static void Keep(const std::string& data_dir, const std::string& server, const User& user,
                   const std::string& proof);
  // Forgets the proofs of the account with that id (its account was deleted).
  static void Forget(const std::string& data_dir, const std::string& user_id);
};

}  // namespace engram
