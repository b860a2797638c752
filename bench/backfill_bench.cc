// Start-up backfill figures: MemoryService::BackfillVectorsAsync embedding 500 unindexed
// records into a workspace that already holds 10k chunks (2,500 records of 4 chunks,
// dimension 256), beside baselines measured in the same run:
//  - the backfill with the default batches (64 records per write), with one write at the
//    end (500), and with one workspace write per record (1: what embedding the records one
//    by one through VectorStore::UpsertAsync costs);
//  - the 500 embedding requests alone against the same loopback double, with no store at
//    all: the floor that no backfill can go below;
//  - one write of the whole workspace file, the unit the per-record path pays 500 times.
// Embeddings come from the fake AI server on 127.0.0.1, so the figures show our own cost
// plus a loopback round trip per record, not a provider's latency.

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ai/ai_service.h"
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

#if __has_include("doubles/fake_ai_server.h")
#include "doubles/fake_ai_server.h"
#define ENGRAM_BENCH_HAS_AI_DOUBLE 1
#endif

namespace engram {
namespace {

#ifdef ENGRAM_BENCH_HAS_AI_DOUBLE

namespace fs = std::filesystem;
constexpr const char* kUser = "bench-user";
constexpr const char* kModel = "bench-embed";
constexpr int kDim = 256;
constexpr int kStoredRecords = 2500;  // 4 chunks each: 10k chunks
constexpr int kChunksPerRecord = 4;
constexpr int kNewRecords = 500;

constexpr const char* kInsertSql =
    "INSERT INTO items (id, title, content, summary, tags, people, event_date, todo, file_name, "
    "stored_name, "
    "mime_type, status, content_type, source_type, index_status, indexed_at, index_error, "
    "created_at, updated_at, "
    "origin, source_id, user_id) VALUES (?1, ?2, ?3, ?3, '[\"work\"]', '[]', NULL, NULL, NULL, "
    "NULL, NULL, 'ready', "
    "'text', 'manual', ?4, NULL, NULL, ?5, ?5, NULL, NULL, 'bench-user')";

std::string NoteText(int i) {
  return "Note " + std::to_string(i) + ": follow up with the supplier about the delayed parts. " +
         "Ask for a new delivery date and check the invoice before Friday.";
}

// One data directory: 3,000 records in the database, 2,500 of them already in the vector
// file; the other 500 (the newest) wait to be embedded.
struct Fixture {
  Fixture() : server("/v1", kDim) {
    dir = fs::temp_directory_path() / ("engram-backfill-bench-" + RandomHex(6));
    Db::Initialize(dir.string());
    {
      Connection c = Db::Open();
      Transaction tx(c);
      Statement s = c.Prepare(kInsertSql);
      for (int i = 0; i < kStoredRecords + kNewRecords; ++i) {
        bool stored = i < kStoredRecords;
        s.Reset();
        s.Bind(1, "record-" + std::to_string(i)).Bind(2, "Supplier follow-up " + std::to_string(i));
        s.Bind(3, NoteText(i)).Bind(4, stored ? kIndexIndexed : kIndexPending);
        s.Bind(5, Db::Iso(Db::Floor(NowUtc()) -
                          Ticks(static_cast<std::int64_t>(kStoredRecords + kNewRecords - i) *
                                10'000'000)));
        s.Run();
      }
      tx.Commit();
    }
    config = std::make_shared<AppConfig>();
    config->Update([&](Settings& st) {
      st.AiUseProxy = false;
      st.ApiKey = "bench";
      st.BaseUrl = server.Origin();
      st.EmbeddingModel = kModel;
    });

    VectorStore store(dir.string());
    VectorStore::StoreFile file;
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0, 1);
    for (int r = 0; r < kStoredRecords; ++r) {
      std::string rid = "record-" + std::to_string(r);
      for (int k = 0; k < kChunksPerRecord; ++k) {
        VectorStore::ChunkEntry e;
        e.ChunkId = rid + VectorStore::kIdSeparator + std::to_string(k);
        e.ChunkIndex = k;
        e.Text =
            "Chunk " + std::to_string(k) + " of " + rid + ", about the length of a short sentence.";
        e.Vector.resize(kDim);
        double norm = 0;
        for (auto& x : e.Vector) {
          x = dist(rng);
          norm += static_cast<double>(x) * x;
        }
        for (auto& x : e.Vector) x = static_cast<float>(x / std::sqrt(norm));
        e.EmbeddingModel = kModel;
        e.EmbeddingVersion = 1;
        file.Items[rid].push_back(std::move(e));
      }
    }
    store.SaveAsync(kUser, file, std::nullopt);
    base = *ReadFileBytes(store.VectorsPath(kUser));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::shared_ptr<MemoryService> Service(std::size_t batch) {
    MemoryServiceOptions options;
    options.current_user = [] { return std::optional<std::string>(kUser); };
    options.backfill_batch_records = batch;
    auto service = std::make_shared<MemoryService>(dir.string(), config, options);
    service->Repo().SetScopeUserId(kUser);
    return service;
  }
  // Puts the workspace back to the 2,500 stored records.
  void Restore(const VectorStore& store) { WriteFileAtomic(store.VectorsPath(kUser), base); }

  testing::FakeAiServer server;
  fs::path dir;
  std::shared_ptr<AppConfig> config;
  std::string base;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_Backfill(benchmark::State& state) {
  auto& f = Shared();
  auto service = f.Service(static_cast<std::size_t>(state.range(0)));
  std::size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.Restore(service->Vectors());
    f.server.ClearRequests();
    state.ResumeTiming();
    service->BackfillVectorsAsync();
    state.PauseTiming();
    requests = f.server.EmbeddingCount();
    state.ResumeTiming();
  }
  auto stored = service->Vectors().LoadAsync(kUser);
  state.counters["records_in_file"] = static_cast<double>(stored->Items.size());
  state.counters["embed_requests"] = static_cast<double>(requests);
  state.counters["file_MB"] =
      static_cast<double>(fs::file_size(service->Vectors().VectorsPath(kUser))) / 1e6;
  state.SetItemsProcessed(state.iterations() * kNewRecords);
}

// The floor: the same 500 embedding requests, nothing stored.
void BM_EmbeddingRequestsOnly(benchmark::State& state) {
  auto& f = Shared();
  AiService ai(f.config);
  std::vector<std::vector<std::string>> inputs;
  {
    ItemRepository repo;
    repo.SetScopeUserId(kUser);
    for (const auto& item : repo.GetReady(kNewRecords))
      inputs.push_back(VectorStore::SplitIntoChunks(item.SearchText()));
  }
  for (auto _ : state) {
    for (const auto& chunks : inputs) benchmark::DoNotOptimize(ai.EmbedAsync(chunks));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(inputs.size()));
}

// One whole-file save of the 10k-chunk workspace.
void BM_OneWorkspaceWrite(benchmark::State& state) {
  auto& f = Shared();
  VectorStore store(f.dir.string());
  f.Restore(store);
  auto file = store.LoadAsync(kUser);
  for (auto _ : state) store.SaveAsync("bench-copy", *file, std::nullopt);
  state.counters["file_MB"] =
      static_cast<double>(fs::file_size(store.VectorsPath("bench-copy"))) / 1e6;
}

BENCHMARK(BM_EmbeddingRequestsOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OneWorkspaceWrite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Backfill)->ArgName("batch")->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Backfill)->ArgName("batch")->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Backfill)->ArgName("batch")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

#endif  // ENGRAM_BENCH_HAS_AI_DOUBLE

}  // namespace
}  // namespace engram

BENCHMARK_MAIN();
