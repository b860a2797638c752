#pragma once
// The local API as the page meets it: a real WebServer on 127.0.0.1 port 0 in front of
// LocalApi, real SQLite files in a temporary data directory, the memory and search services
// over the fake AI server, and a signed-in account. Requests go over real sockets.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "doubles/fake_ai_server.h"
#include "memory/memory_service.h"
#include "settings/app.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "web/http_request.h"

namespace engram {
class AppConfig;
class LocalApi;
class MemoryService;
class SearchService;
class WebServer;
}  // namespace engram

namespace engram::testing {

inline constexpr const char* kApiUser = "user-1";

struct ApiReply {
  int status = 0;  // 0 when no answer came back
  CaseInsensitiveMap headers;
  std::string body;

  Json json() const;
  std::optional<std::string> Header(std::string_view name) const;
};

// The status line, header fields and body of one HTTP/1.1 answer.
ApiReply ParseReply(const std::string& wire);

// A multipart/form-data body with boundary kBoundary: an optional content field and an
// optional file part.
inline constexpr const char* kBoundary = "----engram-test-boundary";
std::string CaptureBody(
    const std::optional<std::string>& content,
    const std::optional<std::pair<std::string, std::string>>& file = std::nullopt);

// Sync requests as the API and the memory service make them.
struct SyncRecorder : SyncRequester {
  void RequestSync(int delay_ms) override {
    std::lock_guard lock(mutex);
    delays.push_back(delay_ms);
  }
  std::size_t Count() {
    std::lock_guard lock(mutex);
    return delays.size();
  }
  std::mutex mutex;
  std::vector<int> delays;
};

class ApiTest : public ::testing::Test {
 protected:
  ApiTest();
  ~ApiTest() override;
  void SetUp() override;
  void TearDown() override;

  // Sends one request with the loopback Host of our port and the token header unless the
  // extra header lines say otherwise (no_defaults: send exactly extra).
  ApiReply Send(const std::string& method, const std::string& target, const std::string& extra = "",
                const std::string& body = "", bool no_defaults = false);
  ApiReply Get(const std::string& target) { return Send("GET", target); }
  ApiReply Delete(const std::string& target) { return Send("DELETE", target); }
  ApiReply PostJson(const std::string& target, const std::string& json) {
    return Send("POST", target, "Content-Type: application/json\r\n", json);
  }
  ApiReply PatchJson(const std::string& target, const std::string& json) {
    return Send("PATCH", target, "Content-Type: application/json\r\n", json);
  }
  ApiReply Capture(const std::string& body) {
    return Send("POST", "/api/capture",
                std::string("Content-Type: multipart/form-data; boundary=") + kBoundary + "\r\n",
                body);
  }
  // (Re)builds the memory and search services, the API and the server (on a new port) over the
  // fixture's data folder and settings; SetUp builds them with short budgets.
  void BuildServices(MemoryServiceOptions options);
  // Captures text and waits until its processing and vectorizing are done; the record id.
  std::string CaptureText(const std::string& text);
  bool WaitForBackground();

  std::string HostHeader() const;
  std::string TokenHeader() const;
  int Port() const;
  const std::string& Token() const;
  std::string LogText() const;

  TempDir dir_;
  FakeAiServer ai_;
  std::shared_ptr<AppConfig> config_;
  std::shared_ptr<MemoryService> memory_;
  std::shared_ptr<SearchService> search_;
  std::shared_ptr<SyncRecorder> sync_;
  std::unique_ptr<LocalApi> api_;
  std::unique_ptr<WebServer> server_;
};

}  // namespace engram::testing
