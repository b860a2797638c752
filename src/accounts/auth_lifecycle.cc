// AuthService: the start-up session refresh, sign-out and account deletion.

#include <condition_variable>
#include <mutex>

#include "accounts/account_server_client.h"
#include "accounts/auth_service.h"
#include "settings/app.h"
#include "settings/credential_store.h"
#include "util/executor.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {
namespace as = account_server;

namespace {

// Background requests in flight, so that tests and shutdown can wait for them.
struct Background {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};

Background& B() {
  static Background* b = new Background();  // outlives pool threads at exit
  return *b;
}

class BackgroundWork {
 public:
  BackgroundWork() {
    std::lock_guard lock(B().mutex);
    ++B().running;
  }
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
  ~BackgroundWork() {
    std::lock_guard lock(B().mutex);
    if (--B().running == 0) B().idle.notify_all();
  }
};

}  // namespace

void AuthService::RefreshSessionInBackground() {
  std::optional<std::string> token = SyncToken();
  std::string base = ServerBase();
  if (!token || IsBlank(*token) || base.empty()) return;
  auto work = std::make_shared<BackgroundWork>();
  Executor::Shared().Post([work, token = *token, base] {
    try {
      HttpClientResponse reply = as::Send("GET", base, as::kSessionPath, std::nullopt, token);
      if (reply.status == 410) {
        // The account was deleted on another device: its data here goes as deletion takes it.
        // Only the account server's own notice for this account says so; a 410 of anything
        // else at its address (a proxy's or a portal's page) changes nothing.
        std::optional<std::string> deleted = DeletedAccountNamedBy(reply.status, reply.body);
        if (deleted && EraseDeletedAccountIfCurrent(token, *deleted, App::Memory().get())) return;
        if (!deleted)
          LogInfo(
              "Accounts: the session check was answered 410 (gone) without the account server's "
              "notice that this account was deleted; nothing was erased");
        return;
      }
      if (reply.status == 401) {
        // A late answer about a token that was replaced meanwhile must not end the new session.
        if (!ClearSyncTokenIfCurrent(token)) {
          LogInfo(
              "Accounts: the account server refused an earlier session's token; the current "
              "session stays");
        }
        return;
      }
      if (!reply.IsSuccess()) return;
      Json root = as::ParseReply(reply);
      std::optional<Instant> expires_at = as::ReadTime(root, as::kExpiresAtKey);
      if (expires_at && UpdateExpiryIfCurrent(token, *expires_at)) {
        LogInfo("Accounts: the session now expires " + FormatIsoUtc(*expires_at));
      }
    } catch (const std::exception& e) {
      LogInfo("Accounts: the session check failed: " +
              as::FailureText(e, "could not reach the account server: "));
    }
  });
}

void AuthService::Logout() {
  std::optional<std::string> token = SyncToken();
  std::string base = ServerBase();
  if (token && !IsBlank(*token) && !base.empty()) {
    auto work = std::make_shared<BackgroundWork>();
    Executor::Shared().Post([work, token = *token, base] {
      try {
        as::Send("POST", base, as::kLogoutPath, std::nullopt, token);
      } catch (...) {
        // The local sign-out has happened; the server's session runs out on its own.
      }
    });
  }
  CredentialStore::Clear();
  ClearLocalAccountData();
  LogInfo("Accounts: signed out");
}

AuthService::CodeResult AuthService::DeleteAccount(const std::string& password) {
  std::optional<std::string> token = SyncToken();
  std::string base = ServerBase();
  if (!token || IsBlank(*token) || base.empty()) return {false, kNoSession};
  try {
    Json body = Json::object();
    body["password"] = password;
    HttpClientResponse reply = as::Send("POST", base, as::kDeletePath, body, token);
    // The status is not consulted: the reply's own flag decides.
    Json root = as::ParseReply(reply);
    if (as::LenientSuccess(root)) return {true, kDeleteSuccess};
    return {false, as::LenientText(root, as::kErrorKey).value_or(kDeleteFailed)};
  } catch (const std::exception& e) {
    return {false, as::FailureText(e, kDeletePrefix)};
  }
}

void AuthService::SetRequestTimeout(std::chrono::milliseconds timeout) { as::SetTimeout(timeout); }

void AuthService::WaitForBackgroundWork() {
  std::unique_lock lock(B().mutex);
  B().idle.wait(lock, [] { return B().running == 0; });
}

}  // namespace engram
