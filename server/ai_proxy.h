#pragma once
// Forwards the app's AI requests (chat, vision, embeddings) to the one OpenAI-compatible
// service configured on the server, with the server's own key. The caller has already checked
// the session token; nothing of the app's request but its body goes upstream.

#include <chrono>
#include <string>

#include "http_server.h"
#include "util/cancellation.h"
#include "util/http_client.h"

namespace engram::server {

class AiProxy {
 public:
  static constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;

  // base_url up to and including /v1; empty: no service, every request answers 503.
  AiProxy(std::string base_url, std::string key,
          std::chrono::milliseconds timeout = std::chrono::seconds(120));

  bool Configured() const { return !base_url_.empty(); }

  // suffix: "/chat/completions" or "/embeddings". The upstream status and body come back
  // unchanged; a body that is not a JSON object, or asks for streaming, answers 400.
  HttpReply Forward(const std::string& suffix, const std::string& body) const;
  // Ends the upstream calls in progress and refuses new ones (502), so that stopping the
  // server never waits on a slow AI service.
  void CancelAll() { stopping_.Cancel(); }

 private:
  std::string base_url_;
  std::string key_;
  std::chrono::milliseconds timeout_;
  HttpClient client_;
  CancellationSource stopping_;
};

}  // namespace engram::server
