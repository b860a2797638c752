/*
 * Turns an authorization header into a live caller or a refusal: CheckSession looks the token up
 * in the store and records status and error, from which Refusal later builds the reply.
 */
#include "session_check.h"

#include "util/json.h"
#include "util/text.h"

namespace engram::server {

std::string BearerToken(std::string_view authorization) {
  if (!StartsWithIgnoreCase(authorization, "Bearer ")) return {};
  return Trim(authorization.substr(7));
}

HttpReply SessionCheck::Refusal() const {
  // Meant for a check that is not ok(), since error is null for a live session.
  if (status != 410) return JsonError(status, error);
  Json body = Json::object();
  body["success"] = false;
  body["error"] = error;
  body[kDeletedAccountKey] = caller.user_id;
  return HttpReply{status, DumpJson(body)};
}

SessionCheck CheckSession(AccountStore& store, std::string_view authorization) {
  SessionCheck check;
  check.caller = store.Authenticate(BearerToken(authorization));
  if (check.caller.kind == Caller::Kind::kDeleted) {
    check.status = 410;
    check.error = kAccountDeleted;
  } else if (check.caller.kind == Caller::Kind::kNone) {
    check.status = 401;
    check.error = kUnauthorized;
  }
  return check;
}

}  // namespace engram::server
