#pragma once
// The session behind a request's bearer token, for every route that needs one (the account
// requests that act on a session, sync, the AI and speech-to-text proxies): a live session, or
// the refusal to answer with. A token of an account deleted since is answered 410, apart from
// one that is unknown or expired (401), so that the account's other devices learn it is gone:
// that reply names the deleted account (kDeletedAccountKey), so that a device tells it from a
// 410 of anything else at the server's address (a proxy's page) and erases only for its own.

#include <string>
#include <string_view>

#include "account_store.h"
#include "http_server.h"

namespace engram::server {

inline constexpr const char* kUnauthorized =
    "Sign in first: the session token is missing, unknown or expired.";
inline constexpr const char* kAccountDeleted =
    "This account was deleted; its sessions and data are gone from the server.";
// The member of a 410 reply that holds the deleted account's id.
inline constexpr const char* kDeletedAccountKey = "deleted_account";

// The token of "Bearer TOKEN", "" for any other header.
std::string BearerToken(std::string_view authorization);

struct SessionCheck {
  Caller caller;
  int status = 200;             // 401 or 410 when refused
  const char* error = nullptr;  // the refusal's sentence
  bool ok() const { return caller.kind == Caller::Kind::kLive; }
  HttpReply Refusal() const;
};
SessionCheck CheckSession(AccountStore& store, std::string_view authorization);

}  // namespace engram::server
