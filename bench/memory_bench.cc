// Capture cost at 100k stored records: MemoryService::Ingest of a text note (call to return)
// beside the bare SQLite insert of the same row, once on a fresh connection per insert (what
// every repository call pays) and once on a connection kept open.
//
// AI is off, so the background processing each capture starts is the cheap rule-based path;
// it is waited for outside the timed region.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "memory/memory_service.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "storage/db.h"
#include "storage/item.h"
#include "storage/item_repository.h"
#include "storage/sqlite.h"
#include "util/crypto.h"
#include "util/files.h"

namespace engram {
namespace {

namespace fs = std::filesystem;
constexpr int kStoredItems = 100'000;
constexpr const char* kNote = "Remember to book the dentist for next Tuesday afternoon, and ask about the bill.";

constexpr const char* kInsertSql =
    "INSERT INTO items (id, title, content, summary, tags, people, event_date, todo, file_name, stored_name, "
    "mime_type, status, content_type, source_type, index_status, indexed_at, index_error, created_at, updated_at, "
    "origin, source_id, user_id) VALUES (?1, ?2, ?3, '', '[]', '[]', NULL, NULL, NULL, NULL, NULL, ?4, 'text', "
    "'manual', 'pending', NULL, NULL, ?5, ?5, NULL, NULL, 'bench-user')";

void InsertRow(Connection& c, Statement& s, const std::string& id) {
  (void)c;
  std::string now = Db::IsoNow();
  s.Reset();
  s.Bind(1, id).Bind(2, MemoryService::kPlaceholderTitle).Bind(3, kNote).Bind(4, kStatusPending).Bind(5, now);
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

}  // namespace
}  // namespace engram

BENCHMARK_MAIN();
