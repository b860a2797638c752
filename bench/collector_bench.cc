// The message collector's costs, each beside a baseline measured in the same run:
//
// - The rule-based analyzer: messages per second over a mix of text messages and meeting
//   notes (keywords of every group, entities, plain chatter), beside the bare upper-casing of
//   the same texts, the one step every keyword test needs.
// - One collection pass over 10,000 files dropped into the SMS folder: listing, reading,
//   parsing, analysing, storing 10,000 records of a new user and moving the files to the
//   processed folder, beside listing and reading the same 10,000 files. A second pass over
//   10,000 files that are all stored already (a user who got them before) shows the skip
//   path. The background processing that each new record starts (AI off: rule-based, and
//   vectorizing fails at once without an embedding service) is waited for outside the timed
//   region; the folder is refilled there too.
// - Beside that pass, in the same iterations, raw SQLite inserting the same 10,000 rows into
//   the same database (the same schema and full-text index) on one kept-open connection, 500
//   rows per transaction: the floor for storing them (raw_sqlite_ms, and pass_per_raw).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory/collector_service.h"
#include "memory/memory_service.h"
#include "memory/message_sources.h"
#include "memory/rule_based_analyzer.h"
#include "settings/app_config.h"
#include "storage/db.h"
#include "storage/item.h"
#include "storage/item_repository.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {
namespace {

namespace fs = std::filesystem;
constexpr int kFiles = 10'000;

std::vector<CollectedMessage> MessageMix() {
  const std::vector<std::pair<const char*, const char*>> texts = {
      {"SMS from Bank", "Your invoice of $42.10 was paid by bank transfer. Balance: $1,204.55."},
      {"SMS from Post", "Your parcel has shipped. Tracking number 1Z999 - courier arrives Tue."},
      {"SMS from Anna",
       "Remember to call Bo about the deadline, and don't forget the #budget sheet!"},
      {"SMS from Shop", "Special offer: use coupon SAVE10. Reply STOP to unsubscribe."},
      {"SMS from Mum", "Birthday dinner for the kids on Sunday at 6, call me on +44 20 7946 0958"},
      {"SMS from 2FA", "Your verification code is 482913."},
      {"Weekly sync",
       "Anna Berg: release slips a week. Bo: infra ready. Next check-in Monday, book room."},
      {"Retro", "What went well, what did not; notes for the team at team@example.com"},
      {"SMS from Cy", "ok see you later"},
  };
  std::vector<CollectedMessage> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    CollectedMessage m;
    m.Type = i >= 6 ? MessageType::kMeeting : MessageType::kSms;
    m.Subject = texts[i].first;
    m.Body = texts[i].second;
    m.From = i < 6 ? std::optional<std::string>(m.Subject.substr(9)) : std::nullopt;
    out.push_back(std::move(m));
  }
  return out;
}

void BM_Analyzer(benchmark::State& state) {
  const auto messages = MessageMix();
  RuleBasedAnalyzer analyzer;
  std::size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(analyzer.Analyze(messages[n++ % messages.size()]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_Analyzer);

void BM_Baseline_UpperCaseOfTheSameTexts(benchmark::State& state) {
  const auto messages = MessageMix();
  std::size_t n = 0;
  for (auto _ : state) {
    const auto& m = messages[n++ % messages.size()];
    benchmark::DoNotOptimize(ToUpperInvariant(m.Subject + "\n" + m.Body));
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_Baseline_UpperCaseOfTheSameTexts);

// A data folder, a memory service with AI off, and an SMS folder, made once per process.
struct Fixture {
  Fixture() {
    dir = fs::temp_directory_path() / ("engram-collector-bench-" + RandomHex(6));
    drop = dir / "sms";
    fs::create_directories(drop);
    SetLogPath((dir / "engram.log").string());
    Db::Initialize(dir.string());
    auto config = std::make_shared<AppConfig>();
    config->Update([](Settings& s) {
      s.AiUseProxy = false;
      s.ApiKey = "";
    });
    MemoryServiceOptions options;
    options.retry_pause = std::chrono::milliseconds(0);
    options.current_user = [this] {
      std::lock_guard lock(user_mutex);
      return std::optional<std::string>(user);
    };
    service = std::make_shared<MemoryService>(dir.string(), config, options);
  }
  ~Fixture() {
    service->StopBackground();
    service->WaitForBackgroundWork(std::chrono::minutes(5));
    service.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void SignIn(const std::string& id) {
    {
      std::lock_guard lock(user_mutex);
      user = id;
    }
    service->Repo().SetScopeUserId(id);
  }
  // Outside the timed region: the processing of the last pass ended and its writes moved from
  // the write-ahead log into the database, so that a timed pass does not pay for them.
  void Settle() {
    service->WaitForBackgroundWork(std::chrono::minutes(5));
    Db::Open().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  void Fill() {
    for (int i = 0; i < kFiles; ++i) {
      std::ofstream(drop / ("msg-" + std::to_string(i) + ".json"))
          << R"({"From":"+4917012345)" << i % 100 << R"(","Body":"Message )" << i
          << R"(: remember to pick up the parcel before the deadline","TimestampUtc":)"
          << 1700000000 + i << "}";
    }
  }
  void Empty() {
    std::error_code ec;
    fs::remove_all(drop, ec);
    fs::create_directories(drop);
  }

  fs::path dir, drop;
  std::mutex user_mutex;
  std::string user = "bench-user-0";  // under user_mutex
  std::shared_ptr<MemoryService> service;
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_Baseline_ListAndReadTheFiles(benchmark::State& state) {
  Fixture& f = F();
  f.Empty();
  f.Fill();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& entry : fs::directory_iterator(f.drop)) {
      if (!entry.is_regular_file()) continue;
      auto text = ReadFileBytes(entry.path());
      bytes += text ? text->size() : 0;
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_Baseline_ListAndReadTheFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

// The pass without storing: listing, reading, parsing and analysing the same files.
void BM_CollectAndAnalyzeOnly(benchmark::State& state) {
  Fixture& f = F();
  f.Empty();
  f.Fill();
  LocalFileQueueSmsSource source(f.drop.string(), false);
  RuleBasedAnalyzer analyzer;
  for (auto _ : state) {
    auto batch = source.CollectAsync("bench-user-0", CancellationToken::None());
    for (auto& m : batch) benchmark::DoNotOptimize(analyzer.Analyze(m));
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_CollectAndAnalyzeOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

// The rows a pass stores for user: the columns IngestMessages fills, as stored.
std::vector<std::vector<std::optional<std::string>>> RowsOfAPass(Fixture& f,
                                                                 const std::string& user) {
  LocalFileQueueSmsSource source(f.drop.string(), false);
  RuleBasedAnalyzer analyzer;
  std::vector<std::vector<std::optional<std::string>>> rows;
  for (CollectedMessage& m : source.CollectAsync(user, CancellationToken::None())) {
    AnalysisResult verdict = analyzer.Analyze(m);
    m.Category = verdict.Category;
    m.Tags = std::move(verdict.Tags);
    if (m.Category == MessageCategory::kDiscard) continue;
    const std::string key = MemoryService::MessageKey(m);
    Item item;
    item.Id = MemoryService::MessageRecordId(user, key);
    item.Title = MemoryService::kPlaceholderTitle;
    item.Content = MemoryService::MessageToContent(m);
    item.Tags = MemoryService::MessageToTags(m);
    item.Todo = MemoryService::MessageToTodo(m);
    item.Status = kStatusPending;
    item.CreatedAt = Db::Floor(m.OccurredAt);
    item.UpdatedAt = Db::Floor(NowUtc());
    item.Origin = m.Source;
    item.SourceId = key;
    item.UserId = user;
    rows.push_back({item.Id, item.Title, item.Content, Item::ToJsonList(item.Tags),
                    Item::ToJsonList({}), item.Todo, item.Status, Db::Iso(item.CreatedAt),
                    Db::Iso(item.UpdatedAt), item.Origin, item.SourceId, item.UserId,
                    item.ResolveContentType(), item.ResolveSourceType(), std::string(kIndexPending),
                    Item::ToJsonList({}), std::to_string(rows.size() + 1)});
  }
  return rows;
}

// Raw SQLite on one kept-open connection: the rows inserted 500 per transaction.
class RawInserter {
 public:
  RawInserter() {
    if (sqlite3_open_v2(Db::DbPath().c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open the raw connection");
    sqlite3_busy_timeout(db_, Db::kBusyTimeoutMs);
    Exec("PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY;");
    if (sqlite3_prepare_v2(
            db_,
            "INSERT INTO items (id, title, content, tags, people, todo, status, "
            "created_at, updated_at, origin, source_id, user_id, content_type, "
            "source_type, index_status, edited_fields, change_seq) VALUES (?1, "
            "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)",
            -1, &insert_, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }
  ~RawInserter() {
    sqlite3_finalize(insert_);
    sqlite3_close_v2(db_);
  }
  void Insert(const std::vector<std::vector<std::optional<std::string>>>& rows) {
    constexpr std::size_t kBatch = 500;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i % kBatch == 0) Exec("BEGIN IMMEDIATE");
      for (std::size_t col = 0; col < rows[i].size(); ++col) {
        const auto& v = rows[i][col];
        if (v) {
          sqlite3_bind_text(insert_, static_cast<int>(col + 1), v->data(),
                            static_cast<int>(v->size()), SQLITE_STATIC);
        } else {
          sqlite3_bind_null(insert_, static_cast<int>(col + 1));
        }
      }
      if (sqlite3_step(insert_) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
      sqlite3_reset(insert_);
      if (i % kBatch == kBatch - 1 || i + 1 == rows.size()) Exec("COMMIT");
    }
  }

 private:
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

double SecondsOf(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The pass's time is the benchmark's; raw SQLite storing the same rows is measured in the same
// iteration against the same database (each of the two first in every other iteration, each
// after the processing of the last pass has ended), and printed beside it as raw_sqlite_ms.
void BM_CollectorPass_NewRecords(benchmark::State& state) {
  Fixture& f = F();
  RawInserter raw;
  int round = 0;
  int inserted = 0;
  double raw_seconds = 0, pass_seconds = 0;
  for (auto _ : state) {
    ++round;
    f.Settle();
    f.Empty();
    f.Fill();
    const auto rows = RowsOfAPass(f, "bench-raw-" + std::to_string(round));
    f.SignIn("bench-new-" + std::to_string(round));
    auto collector = std::make_shared<CollectorService>(f.service);
    collector->SetSources({std::make_shared<LocalFileQueueSmsSource>(f.drop.string(), false)});
    double pass = 0, baseline = 0;
    auto run_pass = [&] { pass = SecondsOf([&] { inserted = collector->RunCycleAsync(); }); };
    auto run_raw = [&] { baseline = SecondsOf([&] { raw.Insert(rows); }); };
    if (round % 2 == 1) {
      run_raw();
      f.Settle();
      run_pass();
    } else {
      run_pass();
      f.Settle();
      run_raw();
    }
    state.SetIterationTime(pass);
    pass_seconds += pass;
    raw_seconds += baseline;
  }
  f.service->WaitForBackgroundWork(std::chrono::minutes(5));  // after the loop: not timed
  state.counters["inserted"] = inserted;
  state.counters["raw_sqlite_ms"] = 1000 * raw_seconds / static_cast<double>(state.iterations());
  state.counters["pass_per_raw"] = raw_seconds > 0 ? pass_seconds / raw_seconds : 0;
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_CollectorPass_NewRecords)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(4);

void BM_CollectorPass_AllStoredAlready(benchmark::State& state) {
  Fixture& f = F();
  f.service->WaitForBackgroundWork(std::chrono::minutes(5));
  f.SignIn("bench-known");
  f.Empty();
  f.Fill();
  {
    auto first = std::make_shared<CollectorService>(f.service);
    first->SetSources({std::make_shared<LocalFileQueueSmsSource>(f.drop.string(), false)});
    first->RunCycleAsync();
    f.service->WaitForBackgroundWork(std::chrono::minutes(5));
  }
  int inserted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.Empty();
    f.Fill();
    auto collector = std::make_shared<CollectorService>(f.service);
    collector->SetSources({std::make_shared<LocalFileQueueSmsSource>(f.drop.string(), false)});
    state.ResumeTiming();
    inserted = collector->RunCycleAsync();
  }
  state.counters["inserted"] = inserted;
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_CollectorPass_AllStoredAlready)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace engram

BENCHMARK_MAIN();
