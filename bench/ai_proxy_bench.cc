// The AI proxy's added latency: the same embeddings request sent straight to a local fake AI
// service and through engram-server (token check, forwarding with the server's key, relaying
// the answer), side by side in one run. Each benchmark reports its p50 and p99 in
// microseconds; the Interleaved one alternates the two paths in one loop, so that both see the
// same machine state, and reports the added p50 directly. Target: at most 1 ms added at p50.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "doubles/fake_ai_server.h"
#include "engram_server_process.h"
#include "support/temp_dir.h"
#include "util/http_client.h"
#include "util/json.h"

namespace engram {
namespace {

using Micros = std::chrono::duration<double, std::micro>;

const std::string kBody =
    R"({"model":"text-embedding-3-small","input":["remember to call the plumber on friday"]})";

// One fake AI service and one engram-server in front of it, signed in, for the whole run.
struct Rig {
  testing::TempDir dir;
  testing::FakeAiServer ai;
  std::unique_ptr<testing::EngramServerProcess> server;
  std::string url;
  std::string token;
  HttpClient client{std::chrono::seconds(30)};

  Rig() {
    server = std::make_unique<testing::EngramServerProcess>(
        (dir.path() / "data").string(),
        // The benchmark sends far more than an account's rate of AI requests.
        testing::EngramServerProcess::Env{{"ENGRAM_SERVER_AI_BASE_URL", ai.BaseUrl()},
                                          {"ENGRAM_SERVER_AI_KEY", "bench-key"},
                                          {"ENGRAM_SERVER_AI_REQUESTS_PER_MINUTE", "1000000"}});
    url = server->WaitForUrl();
    if (url.empty()) throw std::runtime_error("engram-server did not start: " + server->Stderr());
    Post(url + "/api/auth/send-code", R"({"email":"bench@example.com"})", "");
    std::string code = server->WaitForCode("bench@example.com");
    auto reply = Post(
        url + "/api/auth/register",
        R"({"email":"bench@example.com","username":"bench","password":"bench password","code":")" +
            code + "\"}",
        "");
    auto json = TryParseJson(reply.body);
    token = json ? GetString(*json, "token").value_or("") : "";
    if (token.empty()) throw std::runtime_error("registration failed: " + reply.body);
  }

  HttpClientResponse Post(const std::string& target, const std::string& body,
                          const std::string& bearer) {
    HttpClientRequest r;
    r.method = "POST";
    r.url = target;
    r.body = body;
    r.headers.emplace_back("Content-Type", "application/json");
    if (!bearer.empty()) r.headers.emplace_back("Authorization", "Bearer " + bearer);
    return client.Send(r);
  }

  // One request; its latency.
  Micros Direct() {
    auto t0 = std::chrono::steady_clock::now();
    auto r = Post(ai.BaseUrl() + "/embeddings", kBody, "bench-key");
    auto t1 = std::chrono::steady_clock::now();
    if (r.status != 200) throw std::runtime_error("direct request failed");
    return t1 - t0;
  }
  Micros Proxied() {
    auto t0 = std::chrono::steady_clock::now();
    auto r = Post(url + "/api/ai/v1/embeddings", kBody, token);
    auto t1 = std::chrono::steady_clock::now();
    if (r.status != 200) throw std::runtime_error("proxied request failed: " + r.body);
    return t1 - t0;
  }
};

Rig& SharedRig(int dimension) {
  // Destroyed at exit, which stops the server process with it.
  static Rig rig;
  rig.ai.SetDimension(dimension);
  return rig;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void Report(benchmark::State& state, const std::vector<double>& us) {
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p99_us"] = Percentile(us, 0.99);
}

void BM_EmbeddingsDirect(benchmark::State& state) {
  Rig& rig = SharedRig(static_cast<int>(state.range(0)));
  for (int i = 0; i < 20; ++i) rig.Direct();
  std::vector<double> us;
  for (auto _ : state) us.push_back(rig.Direct().count());
  Report(state, us);
}

void BM_EmbeddingsThroughServer(benchmark::State& state) {
  Rig& rig = SharedRig(static_cast<int>(state.range(0)));
  for (int i = 0; i < 20; ++i) rig.Proxied();
  std::vector<double> us;
  for (auto _ : state) us.push_back(rig.Proxied().count());
  Report(state, us);
}

void BM_EmbeddingsInterleaved(benchmark::State& state) {
  Rig& rig = SharedRig(static_cast<int>(state.range(0)));
  for (int i = 0; i < 20; ++i) {
    rig.Direct();
    rig.Proxied();
  }
  std::vector<double> direct, proxied;
  for (auto _ : state) {
    direct.push_back(rig.Direct().count());
    proxied.push_back(rig.Proxied().count());
  }
  state.counters["direct_p50_us"] = Percentile(direct, 0.5);
  state.counters["proxied_p50_us"] = Percentile(proxied, 0.5);
  state.counters["added_p50_us"] = Percentile(proxied, 0.5) - Percentile(direct, 0.5);
  state.counters["added_p99_us"] = Percentile(proxied, 0.99) - Percentile(direct, 0.99);
}

// 64 dimensions: a small reply; 1536: the size of a common embedding model's reply.
BENCHMARK(BM_EmbeddingsDirect)->Arg(64)->Arg(1536)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_EmbeddingsThroughServer)
    ->Arg(64)
    ->Arg(1536)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);
BENCHMARK(BM_EmbeddingsInterleaved)
    ->Arg(64)
    ->Arg(1536)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

}  // namespace
}  // namespace engram

BENCHMARK_MAIN();
