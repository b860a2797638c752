// Sync against the real engram-server on loopback.
//
// FirstSync: a fresh device of an account that holds 10,000 records pulls them all
// (SyncService::SyncOnceAsync, call to return; the background indexing it starts is waited for
// outside the timed region). Beside it, in the same iteration, the bare transfer of the same
// bytes: every request body the device sent and every answer body the server gave, posted in
// the same order with the same client over loopback to a scripted HTTP server that answers with
// the recorded bodies (best of three). Counters: sync_s, bare_s, ratio (target at most 3), rounds,
// answer_MB.
//
// ApplyPulledAnswers: the same answers parsed and applied without a network, to show where the
// first sync's time goes (manual time: applying; counter parse_s: parsing).
//
// IdleRun / IdleRound: a device that is caught up asks again (one run of one round, and the
// round alone); beside each, the bare exchange of the same idle request and answer bodies.
// Target: at most 5 ms per round.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "accounts/auth_service.h"
#include "accounts/fake_secret_store.h"
#include "accounts/keychain.h"
#include "doubles/fault_proxy.h"
#include "doubles/http_double.h"
#include "engram_server_process.h"
#include "memory/memory_service.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "settings/credential_store.h"
#include "storage/db.h"
#include "storage/item_repository.h"
#include "support/temp_dir.h"
#include "sync/sync_service.h"
#include "sync/wire.h"
#include "util/files.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/log.h"

namespace engram {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;
constexpr int kRecords = 10'000;

struct Session {
  std::string token;
  std::string user_id;
  std::string username;
  std::string email;
};

// The account server with one account of kRecords records, made once per process.
struct Rig {
  testing::TempDir dir;
  std::unique_ptr<testing::EngramServerProcess> server;
  std::string url;
  HttpClient client{std::chrono::seconds(120)};
  std::shared_ptr<AppConfig> config = std::make_shared<AppConfig>();
  int devices = 0;

  Rig() {
    App::ResetForTesting();
    CredentialStore::ResetForTesting();
    Keychain::ResetForTesting();
    Keychain::SetStore(std::make_shared<testing::FakeSecretStore>());
    SetLogPath((dir.path() / "bench.log").string());
    server = std::make_unique<testing::EngramServerProcess>((dir.path() / "server").string());
    url = server->WaitForUrl();
    if (url.empty()) throw std::runtime_error("engram-server did not start: " + server->Stderr());
    Post("/api/auth/send-code", R"({"email":"bench@example.com"})");
    std::string code = server->WaitForCode("bench@example.com");
    Session first =
        SessionFrom(Post("/api/auth/register", R"({"email":"bench@example.com","username":"bench",)"
                                               R"("password":"bench password","code":")" +
                                                   code + "\"}"));
    Populate(first.token);
  }

  HttpClientResponse Post(const std::string& path, const std::string& body,
                          const std::string& token = "") {
    HttpClientRequest r;
    r.method = "POST";
    r.url = url + path;
    r.body = body;
    r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    return client.Send(r);
  }
  static Session SessionFrom(const HttpClientResponse& reply) {
    auto j = TryParseJson(reply.body);
    if (reply.status != 200 || !j) throw std::runtime_error("sign-in failed: " + reply.body);
    return Session{GetString(*j, "token").value_or(""), GetString(*j, "id").value_or(""),
                   GetString(*j, "username").value_or(""), GetString(*j, "email").value_or("")};
  }
  Session NewSession() {
    return SessionFrom(
        Post("/api/auth/login", R"({"account":"bench","password":"bench password"})"));
  }

  // kRecords records of everyday size, pushed the way a device would: 500 per round.
  void Populate(const std::string& token) {
    Instant base = Db::UtcNowFloored() - std::chrono::hours(24 * 365);
    for (int start = 0; start < kRecords; start += SyncService::kBatchSize) {
      WireRequest req;
      for (int i = start; i < std::min(kRecords, start + SyncService::kBatchSize); ++i) {
        WireItem w;
        w.Id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
        w.Title = "Dentist on Tuesday, record " + std::to_string(i);
        w.Content =
            "Remember to book the dentist for next Tuesday afternoon, and ask about the bill from "
            "the "
            "last visit. Bring the insurance card; the office moved to the second floor of the new "
            "building next to the bakery. Number " +
            std::to_string(i) + ".";
        w.Summary = "Book the dentist for Tuesday and ask about the last bill.";
        w.Tags = std::vector<std::string>{"health", "todo"};
        w.People = std::vector<std::string>{"Dr. Ruiz"};
        w.Todo = "book the dentist";
        w.Status = kStatusReady;
        w.Origin = "capture";
        w.CreatedAt = base + std::chrono::seconds(i);
        w.UpdatedAt = w.CreatedAt;
        req.Items.push_back(std::move(w));
      }
      auto reply = Post(SyncService::kSyncPath, SerializeWireRequest(req), token);
      if (reply.status != 200) throw std::runtime_error("populating failed: " + reply.body);
    }
  }
};

Rig& Shared() {
  static Rig rig;
  return rig;
}

// One device: its own data folder, database and session; one device is the process's at a time.
class Device {
 public:
  Device(Rig& rig, const std::string& server_url) {
    data_dir_ = (rig.dir.path() / ("device-" + std::to_string(++rig.devices))).string();
    EnsurePrivateDirectory(data_dir_);
    Session s = rig.NewSession();
    rig.config->Update([&](Settings& st) {
      st.AuthServerUrl = server_url;
      st.AiUseProxy = false;
      st.ApiKey = "";
    });
    Db::ResetForTesting();
    Db::Initialize(data_dir_);
    AuthService::ResetForTesting();
    CredentialStore::ResetForTesting();
    Keychain::InstallKeyHooks();
    AuthService::Initialize(data_dir_);
    App::SetDataDir(data_dir_);
    App::SetConfig(rig.config);
    AuthService::AcceptCloudSession(s.token, s.user_id, s.username, s.email, std::nullopt);
    MemoryServiceOptions o;
    o.current_user = [] { return AuthService::CurrentUserId(); };
    o.retry_pause = std::chrono::milliseconds(0);
    memory_ = std::make_shared<MemoryService>(data_dir_, rig.config, o);
    memory_->Repo().SetScopeUserId(AuthService::CurrentUserId());
    sync_ = std::make_shared<SyncService>(memory_);
  }
  ~Device() {
    sync_->Stop();
    sync_.reset();
    memory_->StopBackground();
    memory_->WaitForBackgroundWork(std::chrono::seconds(120));
    memory_.reset();
    AuthService::WaitForBackgroundWork();
    std::error_code ec;
    fs::remove_all(data_dir_, ec);
  }
  SyncService& Sync() { return *sync_; }
  MemoryService& Memory() { return *memory_; }
  void Settle() { memory_->WaitForBackgroundWork(std::chrono::seconds(120)); }

 private:
  std::string data_dir_;
  std::shared_ptr<MemoryService> memory_;
  std::shared_ptr<SyncService> sync_;
};

// The recorded sync exchanges replayed over loopback: each request body posted, answered with
// the recorded answer body. Gives the time of the posts alone.
Seconds BareTransfer(const std::vector<testing::ProxiedExchange>& exchanges,
                     const std::string& token) {
  testing::HttpDouble peer;
  for (const auto& e : exchanges) {
    testing::ScriptedReply r;
    r.body = e.response_body;
    r.content_type = "application/json; charset=utf-8";
    peer.Enqueue(std::move(r));
  }
  HttpClient client(std::chrono::seconds(120));
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& e : exchanges) {
    HttpClientRequest r;
    r.method = "POST";
    r.url = peer.BaseUrl() + SyncService::kSyncPath;
    r.body = e.request_body;
    r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    r.headers.emplace_back("Authorization", "Bearer " + token);
    auto res = client.Send(r);
    if (res.body.size() != e.response_body.size())
      throw std::runtime_error("bare transfer lost bytes");
  }
  return std::chrono::steady_clock::now() - t0;
}

// The sync exchanges of one first sync, recorded through a pass-through proxy (untimed).
const std::vector<testing::ProxiedExchange>& FirstSyncExchanges() {
  static std::vector<testing::ProxiedExchange> exchanges = [] {
    Rig& rig = Shared();
    testing::FaultProxy proxy(rig.url);
    proxy.SetKeepBodies(true);
    Device d(rig, proxy.BaseUrl());
    if (!d.Sync().SyncOnceAsync())
      throw std::runtime_error("first sync failed: " + d.Sync().LastError().value_or(""));
    if (d.Memory().Repo().All().size() != kRecords)
      throw std::runtime_error("first sync pulled too little");
    return proxy.Exchanges();
  }();
  return exchanges;
}

void BM_FirstSync(benchmark::State& state) {
  Rig& rig = Shared();
  const auto& exchanges = FirstSyncExchanges();
  double answer_bytes = 0;
  for (const auto& e : exchanges) answer_bytes += static_cast<double>(e.response_bytes);
  double sync_total = 0, bare_total = 0;
  for (auto _ : state) {
    Seconds sync_time;
    {
      Device d(rig, rig.url);
      auto t0 = std::chrono::steady_clock::now();
      bool ok = d.Sync().SyncOnceAsync();
      sync_time = std::chrono::steady_clock::now() - t0;
      if (!ok)
        state.SkipWithError(("first sync failed: " + d.Sync().LastError().value_or("")).c_str());
      d.Settle();
      if (d.Memory().Repo().All().size() != kRecords)
        state.SkipWithError("first sync pulled too little");
    }
    // The best of three: one stray delayed acknowledgement costs the bare path 40 ms.
    Seconds bare = BareTransfer(exchanges, "bench-token");
    for (int i = 0; i < 2; ++i) bare = std::min(bare, BareTransfer(exchanges, "bench-token"));
    state.SetIterationTime(sync_time.count());
    sync_total += sync_time.count();
    bare_total += bare.count();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["sync_s"] = sync_total / n;
  state.counters["bare_s"] = bare_total / n;
  state.counters["ratio"] = sync_total / bare_total;
  state.counters["rounds"] = static_cast<double>(exchanges.size());
  state.counters["answer_MB"] = answer_bytes / (1 << 20);
}
BENCHMARK(BM_FirstSync)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

// Where the first sync's time goes: the recorded answers parsed and applied to a fresh device
// without any network (SyncService::ApplyResponse, as the round calls it).
void BM_ApplyPulledAnswers(benchmark::State& state) {
  Rig& rig = Shared();
  const auto& exchanges = FirstSyncExchanges();
  double parse_total = 0;
  for (auto _ : state) {
    Device d(rig, rig.url);
    Seconds parse{0}, apply{0};
    for (const auto& e : exchanges) {
      auto t0 = std::chrono::steady_clock::now();
      auto answer = ParseWireResponse(e.response_body);
      auto t1 = std::chrono::steady_clock::now();
      if (answer) d.Sync().ApplyResponse(*answer);
      apply += std::chrono::steady_clock::now() - t1;
      parse += t1 - t0;
    }
    state.SetIterationTime(apply.count());
    parse_total += parse.count();
    d.Settle();
  }
  state.counters["parse_s"] = parse_total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ApplyPulledAnswers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// A caught-up device with the account's 10,000 records, kept for the idle benchmarks, and the
// bodies of one idle exchange recorded through the proxy.
struct IdleDevice {
  Rig& rig = Shared();
  testing::FaultProxy proxy{rig.url};
  std::unique_ptr<Device> device;
  std::vector<testing::ProxiedExchange> idle;

  IdleDevice() {
    FirstSyncExchanges();  // before this device takes the process's database
    device = std::make_unique<Device>(rig, rig.url);
    if (!device->Sync().SyncOnceAsync()) throw std::runtime_error("sync failed");
    device->Settle();
    if (!device->Sync().SyncOnceAsync()) throw std::runtime_error("sync failed");
    rig.config->Update([&](Settings& st) { st.AuthServerUrl = proxy.BaseUrl(); });
    proxy.SetKeepBodies(true);
    if (!device->Sync().SyncOnceAsync()) throw std::runtime_error("sync failed");
    idle = proxy.Exchanges();
    if (idle.size() != 1) throw std::runtime_error("an idle run took more than one round");
    rig.config->Update([&](Settings& st) { st.AuthServerUrl = rig.url; });
  }
};

// Made on first use and ended by main before the statics it stands on.
std::unique_ptr<IdleDevice>& IdleSlot() {
  static std::unique_ptr<IdleDevice> idle;
  return idle;
}
IdleDevice& Idle() {
  if (!IdleSlot()) IdleSlot() = std::make_unique<IdleDevice>();
  return *IdleSlot();
}

void BM_IdleRun(benchmark::State& state) {
  auto& idle = Idle();
  for (auto _ : state) {
    if (!idle.device->Sync().SyncOnceAsync()) state.SkipWithError("idle run failed");
    if (idle.device->Sync().LastPulled() + idle.device->Sync().LastPushed() != 0)
      state.SkipWithError("an idle run moved something");
  }
}
BENCHMARK(BM_IdleRun)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_IdleRound(benchmark::State& state) {
  auto& idle = Idle();
  for (auto _ : state) {
    auto r = idle.device->Sync().OneRoundAsync(CancellationToken::None());
    if (!r.ok || r.more || r.pulled != 0) state.SkipWithError("idle round failed");
  }
}
BENCHMARK(BM_IdleRound)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same idle request and answer bodies over loopback to a scripted server.
void BM_IdleBareExchange(benchmark::State& state) {
  auto& idle = Idle();
  testing::HttpDouble peer;
  const auto& e = idle.idle.front();
  peer.SetHandler([&](const testing::RecordedRequest&) {
    testing::ScriptedReply r;
    r.body = e.response_body;
    r.content_type = "application/json; charset=utf-8";
    return r;
  });
  HttpClient client(std::chrono::seconds(30));
  HttpClientRequest r;
  r.method = "POST";
  r.url = peer.BaseUrl() + SyncService::kSyncPath;
  r.body = e.request_body;
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  r.headers.emplace_back("Authorization", "Bearer bench-token");
  for (auto _ : state) benchmark::DoNotOptimize(client.Send(r));
}
BENCHMARK(BM_IdleBareExchange)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace engram

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  engram::IdleSlot().reset();
  benchmark::Shutdown();
  return 0;
}
