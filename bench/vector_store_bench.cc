// Vector store figures, each beside a baseline measured in the same run:
//  - a search (scoring a query vector over every stored chunk, top 24) at 50k x 256,
//    50k x 1536 and 200k x 768, as the store runs it (large tables split over idle cores) and
//    on one thread, beside the plain loop over the same floats in one flat array
//    (bench/plain_scan.h) built with this build's flags, with -O3 -march=native, and with
//    -ffast-math on top;
//  - an upsert of one record into a 10k-chunk workspace (embedding over loopback HTTP,
//    rewriting the whole file), beside writing the same number of bytes with one write() call,
//    with and without fsync;
//  - a burst of 100 upserts of different records arriving together at a 50k-chunk
//    workspace: saves are group commits, so the counters show how many saves carried them;
//  - loading a workspace (a new store's first search by vector) at 50k x 1536 and 200k x 768,
//    beside reading the same bytes, and beside reading the JSON file of earlier versions;
//  - the first question after a start at 100,000 records (a new store and search service over
//    the same files, the question asked the moment start-up begins loading) beside the same
//    question asked warm;
//  - the same with the real executable on that folder: the question sent over the local API the
//    moment the page URL is printed, beside the same question (spelled otherwise, so that the
//    search cache does not hold it) once start-up's background work is over. ENGRAM_ASK_EXE
//    names another engram executable to measure (an older build).
// Search workspaces use vectors rounded to three decimals to keep the set-up small; the scan
// cost does not depend on the values. Upsert workspaces use full-precision floats, as an
// embedding service returns them.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai_service.h"
#include "plain_scan.h"
#include "search/search_service.h"
#include "settings/app_config.h"
#include "storage/db.h"
#include "storage/item.h"
#include "storage/item_repository.h"
#include "storage/sqlite.h"
#include "util/files.h"
#include "vectors/block_scorer.h"
#include "vectors/vector_file.h"
#include "vectors/vector_store.h"

#if __has_include("doubles/fake_ai_server.h")
#include "doubles/fake_ai_server.h"
#define ENGRAM_BENCH_HAS_AI_DOUBLE 1
#endif
#ifdef ENGRAM_EXE_PATH
#include "engram_process.h"
#include "process_figures.h"
#include "seeded_data_dir.h"
#include "util/http_client.h"
#include "util/json.h"
#endif

namespace engram {
namespace {

namespace fs = std::filesystem;
constexpr const char* kWs = "bench";
constexpr const char* kModel = "bench-model";
constexpr int kTopK = 24;
constexpr int kChunksPerRecord = 4;

fs::path MakeTempDir() {
  std::string templ = (fs::temp_directory_path() / "engram-vbench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  return templ;
}

std::vector<float> RandomVector(std::mt19937& rng, int dim, bool rounded) {
  std::normal_distribution<float> dist(0, 1);
  std::vector<float> v(static_cast<std::size_t>(dim));
  double norm = 0;
  for (auto& x : v) {
    x = dist(rng);
    norm += static_cast<double>(x) * x;
  }
  for (auto& x : v) {
    x = static_cast<float>(x / std::sqrt(norm));
    if (rounded) x = std::round(x * 1000.0f) / 1000.0f;
  }
  return v;
}

// One workspace on disk, loaded into a store, plus the same vectors in one flat array.
struct Workspace {
  int chunks = 0, dim = 0;
  fs::path dir;
  std::unique_ptr<VectorStore> store;
  std::vector<float> flat;
  std::vector<double> roots;  // each row's norm, as the store keeps it
  std::vector<float> query;
  std::size_t file_bytes = 0;

  Workspace(int n, int d, bool rounded, bool keep_flat) : chunks(n), dim(d), dir(MakeTempDir()) {
    store = std::make_unique<VectorStore>(dir.string());
    std::mt19937 rng(static_cast<unsigned>(n * 31 + d));
    VectorStore::StoreFile file;
    if (keep_flat) flat.reserve(static_cast<std::size_t>(n) * static_cast<std::size_t>(d));
    for (int i = 0; i < n; ++i) {
      std::string rid = "record-" + std::to_string(i / kChunksPerRecord);
      VectorStore::ChunkEntry e;
      int index = i % kChunksPerRecord;
      e.ChunkId = rid + VectorStore::kIdSeparator + std::to_string(index);
      e.ChunkIndex = index;
      e.Text = "Chunk " + std::to_string(i) +
               " of a stored record, about the length of a short sentence.";
      e.Vector = RandomVector(rng, d, rounded);
      e.EmbeddingModel = kModel;
      e.EmbeddingVersion = 1;
      if (keep_flat) flat.insert(flat.end(), e.Vector.begin(), e.Vector.end());
      file.Items[rid].push_back(std::move(e));
    }
    store->SaveAsync(kWs, file, std::nullopt);
    file = {};
    file_bytes = fs::file_size(store->VectorsPath(kWs));
    for (std::size_t r = 0; keep_flat && r < static_cast<std::size_t>(n); ++r) {
      const float* v = flat.data() + r * static_cast<std::size_t>(d);
      double nb = 0;
      for (int i = 0; i < d; ++i) nb += static_cast<double>(v[i] * v[i]);
      roots.push_back(std::sqrt(nb));
    }
    query = RandomVector(rng, d, rounded);
    store->SearchVector(kWs, kModel, query, kTopK);  // load and index outside the timing
  }
  ~Workspace() {
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// One workspace alive at a time; benchmarks of the same shape run one after another.
std::unique_ptr<Workspace>& Current() {
  static std::unique_ptr<Workspace> w;
  return w;
}
Workspace& Get(int n, int d, bool rounded, bool keep_flat) {
  auto& w = Current();
  if (!w || w->chunks != n || w->dim != d || w->flat.empty() == keep_flat) {
    w.reset();
    w = std::make_unique<Workspace>(n, d, rounded, keep_flat);
  }
  return *w;
}

// The search as the store runs it: a table this large is split over idle cores.
void BM_VectorStoreSearch(benchmark::State& state) {
  auto& w = Get(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), true, true);
  for (auto _ : state) {
    auto hits = w.store->SearchVector(kWs, kModel, w.query, kTopK);
    benchmark::DoNotOptimize(hits.data());
  }
  state.SetItemsProcessed(state.iterations() * w.chunks);
  state.counters["file_MB"] = static_cast<double>(w.file_bytes) / 1e6;
}

// The same scan on the calling thread alone: the figure to set beside the plain loop.
void BM_VectorStoreScanOneThread(benchmark::State& state) {
  auto& w = Get(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), true, true);
  for (auto _ : state) {
    auto hits = w.store->SearchVector(kWs, kModel, w.query, kTopK, {}, 1);
    benchmark::DoNotOptimize(hits.data());
  }
  state.SetItemsProcessed(state.iterations() * w.chunks);
}

template <void (*Scan)(const float*, const float*, const double*, std::size_t, std::size_t,
                       std::size_t, bench::ScoredRows&)>
void PlainLoop(benchmark::State& state) {
  auto& w = Get(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), true, true);
  bench::ScoredRows scored;
  for (auto _ : state) {
    Scan(w.query.data(), w.flat.data(), w.roots.data(), static_cast<std::size_t>(w.chunks),
         static_cast<std::size_t>(w.dim), kTopK, scored);
    benchmark::DoNotOptimize(scored.data());
  }
  state.SetItemsProcessed(state.iterations() * w.chunks);
}
void BM_PlainLoopBuildFlags(benchmark::State& state) {
  PlainLoop<bench::PlainScanBuildFlags>(state);
}
void BM_PlainLoopNative(benchmark::State& state) { PlainLoop<bench::PlainScanNative>(state); }
void BM_PlainLoopNativeFastMath(benchmark::State& state) {
  PlainLoop<bench::PlainScanNativeFastMath>(state);
}

#ifdef ENGRAM_BENCH_HAS_AI_DOUBLE
// Settings that embed with kModel at the fake service, directly (no account proxy).
std::shared_ptr<AppConfig> EmbeddingAt(const testing::FakeAiServer& server) {
  auto config = std::make_shared<AppConfig>();
  config->Update([&](Settings& s) {
    s.AiUseProxy = false;
    s.ApiKey = "bench";
    s.BaseUrl = server.Origin();
    s.EmbeddingModel = kModel;
  });
  return config;
}

void BM_VectorStoreUpsertOne(benchmark::State& state) {
  const int dim = static_cast<int>(state.range(1));
  auto& w = Get(static_cast<int>(state.range(0)), dim, false, false);
  testing::FakeAiServer server("/v1", dim);
  AiService ai(EmbeddingAt(server));
  // Never the same text twice, across runs and repetitions too, so that every round embeds
  // and writes instead of meeting the skip test.
  static int round = 0;
  for (auto _ : state) {
    std::string text =
        "An edited record, round " + std::to_string(++round) + ". It has two sentences.";
    w.store->UpsertAsync(ai, kWs, "record-0", text, CancellationToken::None(), kModel, 1);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(w.file_bytes));
  state.counters["file_MB"] = static_cast<double>(w.file_bytes) / 1e6;
}

// 100 writers of different records arrive together; each returns once its record is on disk.
void BM_VectorStoreUpsertBurst(benchmark::State& state) {
  constexpr int kWriters = 100;
  const int dim = static_cast<int>(state.range(1));
  auto& w = Get(static_cast<int>(state.range(0)), dim, false, false);
  testing::FakeAiServer server("/v1", dim);
  AiService ai(EmbeddingAt(server));
  static std::atomic<int> round{0};
  const auto before = w.store->StatsOf(kWs);
  std::atomic<int> failed{0};
  for (auto _ : state) {
    std::vector<std::thread> writers;
    writers.reserve(kWriters);
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        const int r = ++round;
        try {
          w.store->UpsertAsync(
              ai, kWs, "burst-" + std::to_string(i),
              "A captured note, number " + std::to_string(r) + ". It has two sentences.",
              CancellationToken::None(), kModel, 1);
        } catch (const std::exception&) {
          ++failed;
        }
      });
    }
    for (auto& t : writers) t.join();
  }
  const auto after = w.store->StatsOf(kWs);
  const double bursts = static_cast<double>(state.iterations());
  state.counters["saves_per_burst"] = static_cast<double>(after.Saves - before.Saves) / bursts;
  state.counters["writes_per_save"] =
      static_cast<double>(after.Changes - before.Changes) /
      static_cast<double>(std::max<std::uint64_t>(1, after.Saves - before.Saves));
  state.counters["failed"] = failed.load();
  state.counters["file_MB"] = static_cast<double>(w.file_bytes) / 1e6;
}
#endif

// ---- Loading ----

// A workspace of full-precision vectors, one chunk per record, as a block file and as the
// JSON file of earlier versions (in a folder of its own, so that nothing migrates it).
struct LoadFile {
  int chunks = 0, dim = 0;
  fs::path dir = MakeTempDir();
  fs::path legacy_dir = MakeTempDir();
  std::size_t bytes = 0, legacy_bytes = 0;
  std::vector<float> query;
  LoadFile(int n, int d) : chunks(n), dim(d) {
    VectorStore store(dir.string());
    std::mt19937 rng(static_cast<unsigned>(n + d));
    VectorStore::StoreFile file;
    for (int i = 0; i < n; ++i) {
      std::string rid = "record-" + std::to_string(i);
      VectorStore::ChunkEntry e;
      e.ChunkId = rid + VectorStore::kIdSeparator + "0";
      e.Text = "Record " + std::to_string(i) + ", a captured note of about one sentence.";
      e.Vector = RandomVector(rng, d, false);
      e.EmbeddingModel = kModel;
      e.EmbeddingVersion = 1;
      file.Items[rid].push_back(std::move(e));
    }
    store.SaveAsync(kWs, file, std::nullopt);
    bytes = fs::file_size(store.VectorsPath(kWs));
    VectorStore legacy(legacy_dir.string());
    WriteFileAtomic(legacy.LegacyVectorsPath(kWs), VectorStore::Serialize(file));
    legacy_bytes = fs::file_size(legacy.LegacyVectorsPath(kWs));
    query = RandomVector(rng, d, false);
  }
  ~LoadFile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove_all(legacy_dir, ec);
  }
};
LoadFile& Load(benchmark::State& state) {
  static std::unique_ptr<LoadFile> f;
  const int n = static_cast<int>(state.range(0)), d = static_cast<int>(state.range(1));
  if (!f || f->chunks != n || f->dim != d) {
    Current().reset();  // the search workspaces' memory is not needed here
    f.reset();
    f = std::make_unique<LoadFile>(n, d);
  }
  return *f;
}

// A new store's first search by vector: loading the whole workspace, then one scan.
void BM_LoadWorkspace(benchmark::State& state) {
  auto& f = Load(state);
  for (auto _ : state) {
    VectorStore store(f.dir.string());
    auto hits = store.SearchVector(kWs, kModel, f.query, kTopK);
    benchmark::DoNotOptimize(hits.data());
  }
  state.counters["file_MB"] = static_cast<double>(f.bytes) / 1e6;
}

// The baseline: reading the same bytes.
void BM_LoadReadSameBytes(benchmark::State& state) {
  auto& f = Load(state);
  for (auto _ : state) {
    auto bytes = ReadFileBytes(VectorStore::DirectoryIn(f.dir) / VectorStore::VectorsFileName(kWs));
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["file_MB"] = static_cast<double>(f.bytes) / 1e6;
}

// What earlier versions did at every start: read and parse the JSON file of the same workspace
// (now done once, when the file is moved to the block format).
void BM_LoadLegacyJson(benchmark::State& state) {
  auto& f = Load(state);
  const fs::path path =
      VectorStore::DirectoryIn(f.legacy_dir) / VectorStore::LegacyVectorsFileName(kWs);
  for (auto _ : state) {
    vectors::FileId id;
    auto snapshot = vectors::VectorFile::ReadLegacy(path, id);
    benchmark::DoNotOptimize(snapshot.get());
  }
  state.counters["file_MB"] = static_cast<double>(f.legacy_bytes) / 1e6;
}

#ifdef ENGRAM_BENCH_HAS_AI_DOUBLE
// ---- The first question after a start ----

constexpr int kAskRecords = 100'000;
constexpr int kAskDim = 768;
constexpr const char* kAskUser = "bench-user";
constexpr const char* kQuestion = "dentist appointment on friday";
constexpr const char* kPausedQuestion = "DENTIST APPOINTMENT on friday";
constexpr std::chrono::seconds kAskPause{10};

// 100,000 records of two sentences each in SQLite with their full-text index, and their
// vectors (one chunk each) in the block file, made once per process.
struct AskData {
  fs::path dir = MakeTempDir();
  testing::FakeAiServer server{"/v1", kAskDim};
  std::shared_ptr<AppConfig> config = EmbeddingAt(server);
  std::shared_ptr<AiService> ai;

  AskData() {
    Db::Initialize(dir.string());
    server.SetDefaultChat(testing::FakeAiServer::Chat("Your dentist appointment moved [1]."));
    ai = std::make_shared<AiService>(config);
    const char* words[] = {"garden", "budget",  "meeting", "invoice", "holiday", "train",
                           "doctor", "project", "review",  "lunch",   "report",  "school",
                           "flight", "hotel",   "kitchen", "repair",  "ticket",  "museum"};
    std::mt19937 rng(9);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
    VectorStore::StoreFile file;
    Connection c = Db::Open();
    Transaction tx(c);
    auto st = c.Prepare(
        "INSERT INTO items (id, title, content, summary, tags, people, status, index_status, "
        "created_at, updated_at, user_id) VALUES (?1, ?2, ?3, '', '[\"note\"]', '[]', 'ready', "
        "'indexed', ?4, ?4, ?5)");
    const std::string now = Db::IsoNow();
    for (int i = 0; i < kAskRecords; ++i) {
      std::string text = i % 150 == 0 ? "Moved the dentist appointment on friday." : "Notes on";
      for (int w = 0; w < 12; ++w) text += std::string(" ") + words[pick(rng)];
      text += ".";
      Item item;
      item.Id = "record-" + std::to_string(i);
      item.Title = "Note " + std::to_string(i);
      item.Content = text;
      st.Reset();
      st.Bind(1, item.Id).Bind(2, item.Title).Bind(3, item.Content).Bind(4, now).Bind(5, kAskUser);
      st.Run();
      VectorStore::ChunkEntry e;
      e.ChunkId = item.Id + VectorStore::kIdSeparator + "0";
      e.Text = item.SearchText();
      e.Vector = testing::FakeAiServer::EmbedText(e.Text, kAskDim);
      e.EmbeddingModel = kModel;
      e.EmbeddingVersion = 1;
      file.Items[item.Id].push_back(std::move(e));
    }
    tx.Commit();
    VectorStore(dir.string()).SaveAsync(kAskUser, file, std::nullopt);
  }
  ~AskData() {
    Db::ResetForTesting();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The store and search service of a process that has just started.
  struct Started {
    std::shared_ptr<ItemRepository> repo = std::make_shared<ItemRepository>();
    std::shared_ptr<VectorStore> vectors;
    std::shared_ptr<SearchService> search;
  };
  Started Start() {
    Started s;
    s.repo->SetScopeUserId(kAskUser);
    s.vectors = std::make_shared<VectorStore>(dir.string());
    SearchServiceOptions options;
    options.workspace_id = [] { return std::string(kAskUser); };
    options.config = config;
    s.search = std::make_shared<SearchService>(s.repo, s.vectors, ai, options);
    return s;
  }
};
AskData& Ask() {
  static AskData data;
  return data;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double g_warm_ask_ms = 0;

void BM_AskWarm(benchmark::State& state) {
  Current().reset();
  auto& data = Ask();
  auto started = data.Start();
  started.vectors->PreloadAsync(kAskUser).get();
  started.search->AskAsync(kQuestion, 5);
  std::vector<double> ms;
  std::size_t sources = 0;
  for (auto _ : state) {
    started.search->InvalidateCache();
    const auto t0 = std::chrono::steady_clock::now();
    sources = started.search->AskAsync(kQuestion, 5)->Sources.size();
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  g_warm_ask_ms = Median(ms);
  state.counters["median_ms"] = g_warm_ask_ms;
  state.counters["sources"] = static_cast<double>(sources);
}

// Start-up begins loading the workspace in the background; the question arrives at that very
// moment, so it waits for whatever of the load is left.
void BM_AskFirstAfterStart(benchmark::State& state) {
  auto& data = Ask();
  std::vector<double> ms;
  std::size_t sources = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto started = data.Start();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto preload = started.vectors->PreloadAsync(kAskUser);
    sources = started.search->AskAsync(kQuestion, 5)->Sources.size();
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    state.PauseTiming();
    preload.get();
    started = {};
    state.ResumeTiming();
  }
  const double median = Median(ms);
  state.counters["median_ms"] = median;
  state.counters["sources"] = static_cast<double>(sources);
  if (g_warm_ask_ms > 0) state.counters["x_warm"] = median / g_warm_ask_ms;
}

#ifdef ENGRAM_EXE_PATH
// ---- The first question to the real executable ----

// Waits until the process spends under 2% of one core over half a second: start-up's
// background work is over.
void WaitUntilIdle(testing::EngramProcess& engram) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  double before = bench::CpuSeconds(engram.Pid());
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    engram.Drain();
    const double now = bench::CpuSeconds(engram.Pid());
    if (now - before < 0.01) return;
    before = now;
  }
}

// The AskData folder as a signed-in run of its user left it, with the AI at the fake service.
void PrepareAskDataFolder() {
  static const bool prepared = [] {
    auto& data = Ask();
    testing::SeedSession(data.dir.string(), "bench-session", kAskUser, "Bench");
    testing::WriteSettings(data.dir.string(), data.server.Origin(),
                           Json{{"EmbeddingModel", kModel}, {"AutoTidy", false}});
    Db::Initialize(data.dir.string());  // the session seeding closed it
    return true;
  }();
  (void)prepared;
}

// One question over the local API; its time in milliseconds, or a negative number when it
// failed.
double AskOverApi(HttpClient& client, const std::string& base, const std::string& token,
                  const std::string& question, std::size_t& results) {
  HttpClientRequest r;
  r.method = "POST";
  r.url = base + "api/search";
  r.headers = {{"X-Engram-Token", token}, {"Content-Type", "application/json"}};
  r.body = DumpJson(Json{{"query", question}, {"limit", 5}});
  r.timeout = std::chrono::seconds(120);
  const auto t0 = std::chrono::steady_clock::now();
  auto answer = client.Send(r);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (answer.status != 200) return -1;
  results = ParseJson(answer.body).at("results").size();
  return ms;
}

// The real executable started on the 100,000-record folder: the question is sent the moment
// the page URL is printed (first_ms), then, once start-up's background work is over, the same
// question in other spellings that the search cache does not hold (warm_ms, their median).
// Also start-up's CPU time until the process is quiet (start_cpu_s), its peak resident size
// (start_peak_MB, the mapped vector file's 310 MB included) and one more spelling asked after a
// pause of 10 s (after_10s_pause_ms).
void BM_AskProcessFirstAndWarm(benchmark::State& state) {
  PrepareAskDataFolder();
  auto& data = Ask();
  const std::vector<std::string> warm_questions = {
      "Dentist appointment on friday", "dentist appointment on Friday",
      "Dentist Appointment on friday", "dentist Appointment on Friday",
      "DENTIST appointment on friday", "dentist APPOINTMENT on friday",
      "dentist appointment ON friday"};
  std::vector<double> first, warm, to_url, start_cpu, start_peak, after_pause;
  std::size_t first_results = 0, warm_results = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    // engram --headless on the data folder: ENGRAM_ASK_EXE, else the executable of this build.
    const char* exe = std::getenv("ENGRAM_ASK_EXE");
    auto engram =
        testing::EngramProcess::OfExecutable(exe ? exe : ENGRAM_EXE_PATH, data.dir.string());
    const std::string url = engram.WaitForUrl(std::chrono::seconds(60));
    if (url.empty()) {
      state.SkipWithError("engram did not start");
      break;
    }
    to_url.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count());
    const auto q = url.find("?token=");
    const std::string base = url.substr(0, q), token = url.substr(q + 7);
    HttpClient client(std::chrono::seconds(120));
    const double ms = AskOverApi(client, base, token, kQuestion, first_results);
    if (ms < 0) {
      state.SkipWithError("the first question failed");
      break;
    }
    first.push_back(ms);
    WaitUntilIdle(engram);
    start_cpu.push_back(bench::CpuSeconds(engram.Pid()));
    start_peak.push_back(bench::PeakResidentMb(engram.Pid()));
    std::vector<double> round;
    for (const auto& question : warm_questions) {
      const double w = AskOverApi(client, base, token, question, warm_results);
      if (w >= 0) round.push_back(w);
    }
    warm.push_back(Median(round));
    // The same process asked once more after a pause, as a person asks: on some virtual
    // machines memory left idle for seconds costs a trap per page on its next touch, which the
    // back-to-back warm questions never meet.
    std::this_thread::sleep_for(kAskPause);
    const double paused = AskOverApi(client, base, token, kPausedQuestion, warm_results);
    if (paused >= 0) after_pause.push_back(paused);
    engram.Stop(SIGTERM, std::chrono::minutes(10));
  }
  const double first_ms = Median(first), warm_ms = Median(warm);
  state.counters["start_to_url_ms"] = Median(to_url);
  // Everything start-up did (records, vectors, the backfill's checks) until the process went
  // quiet, and the resident peak it reached.
  state.counters["start_cpu_s"] = Median(start_cpu);
  state.counters["start_peak_MB"] = Median(start_peak);
  state.counters["first_ms"] = first_ms;
  state.counters["warm_ms"] = warm_ms;
  state.counters["after_10s_pause_ms"] = Median(after_pause);
  if (warm_ms > 0) state.counters["x_warm"] = first_ms / warm_ms;
  state.counters["first_results"] = static_cast<double>(first_results);
  state.counters["warm_results"] = static_cast<double>(warm_results);
}
#endif
#endif

void RawWrite(benchmark::State& state, bool sync) {
  auto& w = Get(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), false, false);
  std::string bytes(w.file_bytes, 'x');
  fs::path path = w.dir / "raw.bin";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      state.SkipWithError("open failed");
      break;
    }
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (sync) ::fsync(fd);
    ::close(fd);
    if (n != static_cast<ssize_t>(bytes.size())) {
      state.SkipWithError("short write");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(w.file_bytes));
}
void BM_RawWriteSameBytes(benchmark::State& state) { RawWrite(state, false); }
void BM_RawWriteSameBytesFsync(benchmark::State& state) { RawWrite(state, true); }

void SearchShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"chunks", "dim"})->Unit(benchmark::kMillisecond);
}

}  // namespace

// Registered shape by shape, so each workspace is built once.
#define ENGRAM_SCAN_SHAPE(n, d)                                              \
  BENCHMARK(BM_VectorStoreSearch)->Args({n, d})->Apply(SearchShapes);        \
  BENCHMARK(BM_VectorStoreScanOneThread)->Args({n, d})->Apply(SearchShapes); \
  BENCHMARK(BM_PlainLoopBuildFlags)->Args({n, d})->Apply(SearchShapes);      \
  BENCHMARK(BM_PlainLoopNative)->Args({n, d})->Apply(SearchShapes);          \
  BENCHMARK(BM_PlainLoopNativeFastMath)->Args({n, d})->Apply(SearchShapes)
ENGRAM_SCAN_SHAPE(50000, 256);
#ifdef ENGRAM_BENCH_HAS_AI_DOUBLE
BENCHMARK(BM_VectorStoreUpsertBurst)->Args({50000, 256})->Apply(SearchShapes)->UseRealTime();
#endif
ENGRAM_SCAN_SHAPE(50000, 1536);
ENGRAM_SCAN_SHAPE(200000, 768);
#undef ENGRAM_SCAN_SHAPE
#ifdef ENGRAM_BENCH_HAS_AI_DOUBLE
BENCHMARK(BM_VectorStoreUpsertOne)->Args({10000, 256})->Apply(SearchShapes);
#endif
BENCHMARK(BM_RawWriteSameBytes)->Args({10000, 256})->Apply(SearchShapes);
BENCHMARK(BM_RawWriteSameBytesFsync)->Args({10000, 256})->Apply(SearchShapes);
#ifdef ENGRAM_BENCH_HAS_AI_DOUBLE
BENCHMARK(BM_VectorStoreUpsertOne)->Args({10000, 1536})->Apply(SearchShapes);
#endif
BENCHMARK(BM_RawWriteSameBytes)->Args({10000, 1536})->Apply(SearchShapes);
BENCHMARK(BM_RawWriteSameBytesFsync)->Args({10000, 1536})->Apply(SearchShapes);
BENCHMARK(BM_LoadWorkspace)->Args({50000, 1536})->Apply(SearchShapes);
BENCHMARK(BM_LoadReadSameBytes)->Args({50000, 1536})->Apply(SearchShapes);
BENCHMARK(BM_LoadLegacyJson)->Args({50000, 1536})->Apply(SearchShapes)->Iterations(3);
BENCHMARK(BM_LoadWorkspace)->Args({200000, 768})->Apply(SearchShapes);
BENCHMARK(BM_LoadReadSameBytes)->Args({200000, 768})->Apply(SearchShapes);
BENCHMARK(BM_LoadLegacyJson)->Args({200000, 768})->Apply(SearchShapes)->Iterations(3);
#ifdef ENGRAM_BENCH_HAS_AI_DOUBLE
BENCHMARK(BM_AskWarm)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_AskFirstAfterStart)->Unit(benchmark::kMillisecond)->Iterations(10);
#ifdef ENGRAM_EXE_PATH
BENCHMARK(BM_AskProcessFirstAndWarm)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
#endif
#endif

}  // namespace engram

BENCHMARK_MAIN();
