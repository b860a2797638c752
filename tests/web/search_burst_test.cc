// A burst of searches larger than the pool that runs the handlers, all at once over loopback.
// Each search forks its vector leg to that same pool; with every thread taken by a handler,
// the legs queued behind the waiting handlers must still run, or the process wedges for good.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "memory/memory_service.h"
#include "search/search_service.h"
#include "util/executor.h"
#include "web/api_fixture.h"
#include "web/local_api.h"
#include "web/socket_client.h"
#include "web/web_server.h"

namespace engram::testing {
namespace {

class SearchBurstTest : public ApiTest {};

TEST_F(SearchBurstTest, MoreSearchesThanPoolThreadsAreAllAnswered) {
  constexpr std::size_t kPoolThreads = 8;  // two of them run the server's I/O
  constexpr int kSearches = 48;
  CaptureText("Buy oat milk at the corner shop on Friday");

  // Handlers and the vector legs they fork share one small bounded pool: a forked leg must never
  // wait for a thread that its own handler holds.
  auto pool = std::make_unique<Executor>(1, kPoolThreads);
  SearchServiceOptions search_options;
  search_options.config = config_;
  search_options.workspace_id = [m = memory_.get()] { return m->WorkspaceId(); };
  search_options.executor = pool.get();
  auto search = std::make_shared<SearchService>(memory_->RepoPtr(), memory_->VectorsPtr(),
                                                memory_->AiPtr(), search_options);
  LocalApi::Options api_options;
  api_options.config = config_;
  LocalApi api(memory_, search, memory_->RepoPtr(), std::move(api_options));
  WebServer::Options server_options;
  server_options.executor = pool.get();
  auto server = std::make_unique<WebServer>(
      0, [&api](const HttpRequest& r) { return api.HandleAsync(r); }, server_options);
  api.SetOrigin(server->Origin());

  std::vector<std::unique_ptr<SocketClient>> clients;
  for (int i = 0; i < kSearches; ++i) {
    // A question of its own each, so that no answer comes from the cache.
    const std::string body = R"({"query":"oat milk )" + std::to_string(i) + R"(","limit":2})";
    clients.push_back(std::make_unique<SocketClient>(server->Port()));
    clients.back()->Send(
        "POST /api/search HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->Port()) +
        "\r\nX-Engram-Token: " + api.LocalToken() +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body);
  }
  // One generous deadline for the whole burst (sanitizer builds are slow); a wedged pool would
  // answer none of the rest.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int answered = 0;
  for (auto& client : clients) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    ApiReply reply = ParseReply(client->ReadAll(std::max(left, std::chrono::milliseconds(1))));
    if (reply.status == 200 && reply.json().contains("results")) ++answered;
  }
  EXPECT_EQ(answered, kSearches);
  clients.clear();
  server->Dispose();
  server.reset();
  // A wedged pool would never finish its tasks: leave it rather than hang in its destructor.
  if (answered != kSearches) (void)pool.release();
}

}  // namespace
}  // namespace engram::testing
