#pragma once
// The speech-to-text proxy: the app's WebSocket (session token in its Authorization header) is
// passed through, message by message and in both directions, to the one speech-to-text service
// configured on the server, which gets the server's own key. Without a valid session the
// upgrade is answered 401 (410 for an account deleted since); without a configured service,
// 503 with a sentence the app shows; when the service cannot be reached, 502. A bridge ends
// when the session it was opened with ends (sign-out, password reset, account deletion). Both
// sockets run on the WebSocket I/O thread with
// deadlines (connect, idle with keep-alive pings, close), so no connection parks a thread.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_server.h"

namespace engram::server {

class AccountStore;

class AsrProxy {
 public:
  static constexpr const char* kPath = "/api/ai/v1/asr/ws";
  static constexpr const char* kNotConfigured =
      "This account server has no speech-to-text service configured; ask its owner to set "
      "ENGRAM_SERVER_ASR_URL.";

  // upstream_url: ws:// or wss://; empty: no service.
  AsrProxy(std::string upstream_url, std::string key, AccountStore& store);
  ~AsrProxy();

  bool Configured() const { return !upstream_url_.empty(); }
  // The upgrade hook of the HTTP server; owns request.socket_fd.
  void Accept(UpgradeRequest request);
  // Ends the bridges opened with the user's session (a token's hash), or with any session of
  // the user when session is empty: the service's side is dropped, the app's gets a close frame.
  void EndSessions(const std::string& user_id, const std::string& session);
  // Ends every bridged connection; new ones are refused.
  void CloseAll();

  struct Bridge;

 private:
  std::string upstream_url_;
  std::string key_;
  AccountStore& store_;
  std::mutex mutex_;
  bool closing_ = false;
  std::vector<std::weak_ptr<Bridge>> bridges_;
};

}  // namespace engram::server
