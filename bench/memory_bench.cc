// Capture cost at 100k stored records: MemoryService::Ingest of a text note (call to return)
// beside the bare SQLite insert of the same row, once on a fresh connection per insert (what
// every repository call pays) and once on a connection kept open.
//
// AI is off, so the background processing each capture starts takes the rule-based path, and
// each of its three vectorizing attempts (processing's, then the retry task's two) fails at
// once without a request: there is no embedding service to ask. That work is waited for
// outside the timed region.
//
// A burst of 100 captures with AI on (the fake AI server on loopback, 1536-dimension
// embeddings) into a workspace of 10,000 records that are stored and indexed: the time until
// every capture is processed and vectorized, and counters of how the 100 records ended
// (indexed, timed out, otherwise failed). Beside it, the same burst with AI off.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "doubles/fake_ai_server.h"
#include "memory/memory_service.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "storage/db.h"
#include "storage/item.h"
#include "storage/item_repository.h"
#include "storage/sqlite.h"
#include "util/crypto.h"
#include "util/files.h"
#include "vectors/vector_store.h"

namespace engram {
namespace {

namespace fs = std::filesystem;
constexpr int kStoredItems = 100'000;
constexpr const char* kNote =
    "Remember to book the dentist for next Tuesday afternoon, and ask about the bill.";

constexpr const char* kInsertSql =
    "INSERT INTO items (id, title, content, summary, tags, people, event_date, todo, file_name, "
    "stored_name, "
    "mime_type, status, content_type, source_type, index_status, indexed_at, index_error, "
    "created_at, updated_at, "
    "origin, source_id, user_id) VALUES (?1, ?2, ?3, '', '[]', '[]', NULL, NULL, NULL, NULL, NULL, "
    "?4, 'text', "
    "'manual', 'pending', NULL, NULL, ?5, ?5, NULL, NULL, 'bench-user')";

void InsertRow(Connection& c, Statement& s, const std::string& id) {
  (void)c;
  std::string now = Db::IsoNow();
  s.Reset();
  s.Bind(1, id)
      .Bind(2, MemoryService::kPlaceholderTitle)
      .Bind(3, kNote)
      .Bind(4, kStatusPending)
      .Bind(5, now);
  s.Run();
}

// One data directory with 100k records, made once per process.
struct Fixture {
  Fixture() {
    dir = fs::temp_directory_path() / ("engram-bench-" + RandomHex(6));
    Db::Initialize(dir.string());
    Connection c = Db::Open();
    Transaction tx(c);
    Statement s = c.Prepare(kInsertSql);
    for (int i = 0; i < kStoredItems; ++i) InsertRow(c, s, NewGuid());
    tx.Commit();

    auto config = std::make_shared<AppConfig>();
    config->Update([](Settings& st) {
      st.AiUseProxy = false;
      st.ApiKey = "";
    });
    MemoryServiceOptions options;
    options.retry_pause = std::chrono::milliseconds(0);
    options.current_user = [] { return std::optional<std::string>("bench-user"); };
    service = std::make_shared<MemoryService>(dir.string(), config, options);
    service->Repo().SetScopeUserId("bench-user");
  }
  ~Fixture() {
    service->WaitForBackgroundWork(std::chrono::seconds(60));
    service.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::shared_ptr<MemoryService> service;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_Ingest(benchmark::State& state) {
  auto& f = Shared();
  std::string error;
  for (auto _ : state) {
    auto item = f.service->Ingest(kNote, std::nullopt, error);
    benchmark::DoNotOptimize(item);
    state.PauseTiming();
    f.service->WaitForBackgroundWork(std::chrono::seconds(60));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Ingest)->Unit(benchmark::kMicrosecond);

void BM_BareInsertNewConnection(benchmark::State& state) {
  Shared();
  for (auto _ : state) {
    Connection c = Db::Open();
    Statement s = c.Prepare(kInsertSql);
    InsertRow(c, s, NewGuid());
  }
}
BENCHMARK(BM_BareInsertNewConnection)->Unit(benchmark::kMicrosecond);

void BM_BareInsertOpenConnection(benchmark::State& state) {
  Shared();
  Connection c = Db::Open();
  Statement s = c.Prepare(kInsertSql);
  for (auto _ : state) InsertRow(c, s, NewGuid());
}
BENCHMARK(BM_BareInsertOpenConnection)->Unit(benchmark::kMicrosecond);

// ---- A burst of captures ----

constexpr int kBurstStored = 10'000;
constexpr int kBurstCaptures = 100;
constexpr int kBurstDim = 1536;
constexpr const char* kBurstUser = "burst-user";

// 10,000 stored, indexed records with their vectors, and a memory service over them.
struct BurstFixture {
  explicit BurstFixture(bool ai_on) {
    dir = fs::temp_directory_path() / ("engram-burst-" + RandomHex(6));
    Db::Initialize(dir.string());
    std::vector<std::string> ids;
    {
      Connection c = Db::Open();
      Transaction tx(c);
      Statement s = c.Prepare(kInsertSql);
      for (int i = 0; i < kBurstStored; ++i) {
        ids.push_back(NewGuid());
        InsertRow(c, s, ids.back());
      }
      c.Prepare("UPDATE items SET status = ?1, index_status = ?2, user_id = ?3")
          .Bind(1, kStatusReady)
          .Bind(2, kIndexIndexed)
          .Bind(3, kBurstUser)
          .Run();
      tx.Commit();
    }
    {
      VectorStore store(dir.string());
      VectorStore::StoreFile file;
      std::mt19937 rng(3);
      std::normal_distribution<float> dist(0, 1);
      for (const auto& id : ids) {
        VectorStore::ChunkEntry e;
        e.ChunkId = id + VectorStore::kIdSeparator + "0";
        e.Text = kNote;
        e.Vector.resize(kBurstDim);
        for (auto& x : e.Vector) x = dist(rng) * 0.025f;
        e.EmbeddingModel = "text-embedding-3-small";
        e.EmbeddingVersion = 1;
        file.Items[id].push_back(std::move(e));
      }
      store.SaveAsync(kBurstUser, file, std::nullopt);
    }
    server.SetDefaultChat(testing::FakeAiServer::Chat(
        R"({"title":"Dentist","summary":"Book the dentist","tags":["health"],"people":[],"event_date":"","todo":""})"));
    auto config = std::make_shared<AppConfig>();
    config->Update([&](Settings& st) {
      st.AiUseProxy = false;
      st.ApiKey = ai_on ? "bench" : "";
      st.BaseUrl = server.Origin();
      st.EmbeddingModel = "text-embedding-3-small";
    });
    MemoryServiceOptions options;
    options.retry_pause = std::chrono::milliseconds(0);
    options.current_user = [] { return std::optional<std::string>(kBurstUser); };
    service = std::make_shared<MemoryService>(dir.string(), config, options);
    service->Repo().SetScopeUserId(kBurstUser);
    service->Vectors().PreloadAsync(service->WorkspaceId()).get();  // start-up
  }
  ~BurstFixture() {
    service->WaitForBackgroundWork(std::chrono::seconds(120));
    service.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  testing::FakeAiServer server{"/v1", kBurstDim};
  std::shared_ptr<MemoryService> service;
};

void CaptureBurst(benchmark::State& state, bool ai_on) {
  BurstFixture f(ai_on);
  int indexed = 0, timed_out = 0, failed = 0, other = 0, round = 0;
  const auto saves_before = f.service->Vectors().StatsOf(f.service->WorkspaceId()).Saves;
  for (auto _ : state) {
    std::vector<std::string> ids;
    std::string error;
    for (int i = 0; i < kBurstCaptures; ++i) {
      auto item = f.service->Ingest("Captured note " + std::to_string(++round) + ": " + kNote,
                                    std::nullopt, error);
      if (item) ids.push_back(item->Id);
    }
    f.service->WaitForBackgroundWork(std::chrono::seconds(120));
    state.PauseTiming();
    for (const auto& id : ids) {
      auto item = f.service->Repo().Get(id);
      if (!item)
        ++other;
      else if (item->IndexStatus == kIndexIndexed)
        ++indexed;
      else if (item->IndexError == MemoryService::kIndexTimeoutError)
        ++timed_out;
      else if (item->IndexStatus == kIndexFailed)
        ++failed;
      else
        ++other;
    }
    other += kBurstCaptures - static_cast<int>(ids.size());
    state.ResumeTiming();
  }
  const double bursts = static_cast<double>(state.iterations());
  state.counters["indexed"] = indexed / bursts;
  state.counters["timed_out"] = timed_out / bursts;
  state.counters["failed"] = failed / bursts;
  state.counters["not_indexed"] = other / bursts;
  state.counters["vector_saves"] =
      static_cast<double>(f.service->Vectors().StatsOf(f.service->WorkspaceId()).Saves -
                          saves_before) /
      bursts;
}
void BM_CaptureBurstAiOn(benchmark::State& state) { CaptureBurst(state, true); }
void BM_CaptureBurstAiOff(benchmark::State& state) { CaptureBurst(state, false); }
BENCHMARK(BM_CaptureBurstAiOn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_CaptureBurstAiOff)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace engram

BENCHMARK_MAIN();
