// Vector store figures, each beside a baseline measured in the same run:
//  - a search (scoring a query vector over every stored chunk, top 24) over 10k and 50k
//    chunks of dimension 256 and 1536, beside a plain cosine scan of the same vectors held
//    in one flat array, and beside a tight single-thread scan that forms only the dot
//    products (norms precomputed) row after row;
//  - an upsert of one record into a 10k-chunk workspace (embedding over loopback HTTP,
//    re-serialising and atomically replacing the whole file), beside writing the same number
//    of bytes with one write() call, with and without fsync;
//  - a burst of 100 upserts of different records arriving together at a 50k-chunk
//    workspace: saves are group commits, so the counters show how many saves carried them;
//  - start-up at 10,000 records of one 1536-dimension chunk each: parsing the file (a new
//    store's first search by vector) beside reading its bytes, and the first search by text
//    once the background load that start-up begins has ended.
// Search workspaces use vectors rounded to three decimals to keep the files (and set-up)
// small; the scan cost does not depend on the values. Upsert workspaces use full-precision
// floats, as an embedding service returns them.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai_service.h"
#include "settings/app_config.h"
#include "util/files.h"
#include "vectors/vector_store.h"

#if __has_include("doubles/fake_ai_server.h")
#include "doubles/fake_ai_server.h"
#define ENGRAM_BENCH_HAS_AI_DOUBLE 1
#endif

namespace engram {
namespace {

namespace fs = std::filesystem;
constexpr const char* kWs = "bench";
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
      e.EmbeddingModel = "bench-model";
      e.EmbeddingVersion = 1;
      if (keep_flat) flat.insert(flat.end(), e.Vector.begin(), e.Vector.end());
      file.Items[rid].push_back(std::move(e));
    }
    store->SaveAsync(kWs, file, std::nullopt);
    file = {};
    file_bytes = fs::file_size(store->VectorsPath(kWs));
    query = RandomVector(rng, d, rounded);
    store->SearchVector(kWs, query, kTopK);  // load and index outside the timing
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

void BM_VectorStoreSearch(benchmark::State& state) {
  auto& w = Get(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), true, true);
  for (auto _ : state) {
    auto hits = w.store->SearchVector(kWs, w.query, kTopK);
    benchmark::DoNotOptimize(hits.data());
  }
  state.SetItemsProcessed(state.iterations() * w.chunks);
  state.counters["file_MB"] = static_cast<double>(w.file_bytes) / 1e6;
}

// The baseline: the same cosine over a flat array, keeping the best k indices.
void BM_PlainCosineScan(benchmark::State& state) {
  auto& w = Get(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), true, true);
  const std::size_t dim = static_cast<std::size_t>(w.dim);
  std::vector<std::pair<double, int>> scored(static_cast<std::size_t>(w.chunks));
  for (auto _ : state) {
    const float* q = w.query.data();
    for (int c = 0; c < w.chunks; ++c) {
      const float* v = w.flat.data() + static_cast<std::size_t>(c) * dim;
      double dot = 0, na = 0, nb = 0;
      for (std::size_t i = 0; i < dim; ++i) {
        dot += static_cast<double>(q[i] * v[i]);
        na += static_cast<double>(q[i] * q[i]);
        nb += static_cast<double>(v[i] * v[i]);
      }
      scored[static_cast<std::size_t>(c)] = {dot / (std::sqrt(na) * std::sqrt(nb) + 1e-9), c};
    }
    std::partial_sort(scored.begin(), scored.begin() + kTopK, scored.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    benchmark::DoNotOptimize(scored.data());
  }
  state.SetItemsProcessed(state.iterations() * w.chunks);
}

// The tight baseline: only the dot products, each row's float products summed in double in
// order, with the rows' norms computed once outside the timing (as the store keeps them).
void BM_PlainDotScan(benchmark::State& state) {
  auto& w = Get(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), true, true);
  const std::size_t dim = static_cast<std::size_t>(w.dim);
  std::vector<double> roots(static_cast<std::size_t>(w.chunks));
  for (int c = 0; c < w.chunks; ++c) {
    const float* v = w.flat.data() + static_cast<std::size_t>(c) * dim;
    double nb = 0;
    for (std::size_t i = 0; i < dim; ++i) nb += static_cast<double>(v[i] * v[i]);
    roots[static_cast<std::size_t>(c)] = std::sqrt(nb);
  }
  std::vector<std::pair<double, int>> scored(static_cast<std::size_t>(w.chunks));
  for (auto _ : state) {
    const float* q = w.query.data();
    double na = 0;
    for (std::size_t i = 0; i < dim; ++i) na += static_cast<double>(q[i] * q[i]);
    const double root_a = std::sqrt(na);
    for (int c = 0; c < w.chunks; ++c) {
      const float* v = w.flat.data() + static_cast<std::size_t>(c) * dim;
      double dot = 0;
      for (std::size_t i = 0; i < dim; ++i) dot += static_cast<double>(q[i] * v[i]);
      scored[static_cast<std::size_t>(c)] = {
          dot / (root_a * roots[static_cast<std::size_t>(c)] + 1e-9), c};
    }
    std::partial_sort(scored.begin(), scored.begin() + kTopK, scored.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    benchmark::DoNotOptimize(scored.data());
  }
  state.SetItemsProcessed(state.iterations() * w.chunks);
}

#ifdef ENGRAM_BENCH_HAS_AI_DOUBLE
void BM_VectorStoreUpsertOne(benchmark::State& state) {
  const int dim = static_cast<int>(state.range(1));
  auto& w = Get(static_cast<int>(state.range(0)), dim, false, false);
  testing::FakeAiServer server("/v1", dim);
  auto config = std::make_shared<AppConfig>();
  config->Update([&](Settings& s) {
    s.AiUseProxy = false;
    s.ApiKey = "bench";
    s.BaseUrl = server.Origin();
  });
  AiService ai(config);
  // Never the same text twice, across runs and repetitions too, so that every round embeds
  // and writes instead of meeting the skip test.
  static int round = 0;
  for (auto _ : state) {
    std::string text =
        "An edited record, round " + std::to_string(++round) + ". It has two sentences.";
    w.store->UpsertAsync(ai, kWs, "record-0", text, CancellationToken::None(), "bench-model", 1);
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
  auto config = std::make_shared<AppConfig>();
  config->Update([&](Settings& s) {
    s.AiUseProxy = false;
    s.ApiKey = "bench";
    s.BaseUrl = server.Origin();
  });
  AiService ai(config);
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
              CancellationToken::None(), "bench-model", 1);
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

// ---- Start-up ----

// 10,000 records of one full-precision 1536-dimension chunk, written once per process.
struct StartupFile {
  static constexpr int kRecords = 10000;
  static constexpr int kDim = 1536;
  fs::path dir = MakeTempDir();
  std::size_t bytes = 0;
  std::vector<float> query;
  StartupFile() {
    VectorStore store(dir.string());
    std::mt19937 rng(5);
    VectorStore::StoreFile file;
    for (int i = 0; i < kRecords; ++i) {
      std::string rid = "record-" + std::to_string(i);
      VectorStore::ChunkEntry e;
      e.ChunkId = rid + VectorStore::kIdSeparator + "0";
      e.Text = "Record " + std::to_string(i) + ", a captured note of about one sentence.";
      e.Vector = RandomVector(rng, kDim, false);
      e.EmbeddingModel = "bench-model";
      e.EmbeddingVersion = 1;
      file.Items[rid].push_back(std::move(e));
    }
    store.SaveAsync(kWs, file, std::nullopt);
    bytes = fs::file_size(store.VectorsPath(kWs));
    query = RandomVector(rng, kDim, false);
  }
  ~StartupFile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};
StartupFile& Startup() {
  static StartupFile f;
  return f;
}

// A new store's first search by vector: reading, parsing and indexing the whole file.
void BM_StartupParseWorkspace(benchmark::State& state) {
  auto& f = Startup();
  Current().reset();  // the search workspaces' memory is not needed here
  for (auto _ : state) {
    VectorStore store(f.dir.string());
    auto hits = store.SearchVector(kWs, f.query, kTopK);
    benchmark::DoNotOptimize(hits.data());
  }
  state.counters["file_MB"] = static_cast<double>(f.bytes) / 1e6;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes));
}

// The baseline: reading the same bytes.
void BM_StartupReadSameBytes(benchmark::State& state) {
  auto& f = Startup();
  for (auto _ : state) {
    auto bytes = ReadFileBytes(VectorStore::DirectoryIn(f.dir) / VectorStore::VectorsFileName(kWs));
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes));
}

#ifdef ENGRAM_BENCH_HAS_AI_DOUBLE
// The first question after start-up: the load that start-up began in the background has
// ended (outside the timing), so the search embeds the question and scans, and parses nothing.
void BM_StartupFirstSearch(benchmark::State& state) {
  auto& f = Startup();
  testing::FakeAiServer server("/v1", StartupFile::kDim);
  auto config = std::make_shared<AppConfig>();
  config->Update([&](Settings& s) {
    s.AiUseProxy = false;
    s.ApiKey = "bench";
    s.BaseUrl = server.Origin();
  });
  AiService ai(config);
  std::uint64_t parses_by_search = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<VectorStore>(f.dir.string());
    store->PreloadAsync(kWs).get();
    state.ResumeTiming();
    auto hits = store->SearchAsync(ai, kWs, "What did I note about the garden?", kTopK);
    benchmark::DoNotOptimize(hits.data());
    state.PauseTiming();
    if (hits.size() != static_cast<std::size_t>(kTopK))
      state.SkipWithError("the search found too little");
    parses_by_search += store->StatsOf(kWs).Loads - 1;
    store.reset();
    state.ResumeTiming();
  }
  state.counters["parses_by_search"] = static_cast<double>(parses_by_search);
}

// Beside it, the embedding request alone, over the same loopback server.
void BM_StartupEmbedQuestionOnly(benchmark::State& state) {
  testing::FakeAiServer server("/v1", StartupFile::kDim);
  auto config = std::make_shared<AppConfig>();
  config->Update([&](Settings& s) {
    s.AiUseProxy = false;
    s.ApiKey = "bench";
    s.BaseUrl = server.Origin();
  });
  AiService ai(config);
  for (auto _ : state) {
    auto v = ai.EmbedAsync({"What did I note about the garden?"}, CancellationToken::None());
    benchmark::DoNotOptimize(v.data());
  }
}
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
BENCHMARK(BM_VectorStoreSearch)->Args({10000, 256})->Apply(SearchShapes);
BENCHMARK(BM_PlainCosineScan)->Args({10000, 256})->Apply(SearchShapes);
BENCHMARK(BM_PlainDotScan)->Args({10000, 256})->Apply(SearchShapes);
BENCHMARK(BM_VectorStoreSearch)->Args({10000, 1536})->Apply(SearchShapes);
BENCHMARK(BM_PlainCosineScan)->Args({10000, 1536})->Apply(SearchShapes);
BENCHMARK(BM_PlainDotScan)->Args({10000, 1536})->Apply(SearchShapes);
BENCHMARK(BM_VectorStoreSearch)->Args({50000, 256})->Apply(SearchShapes);
BENCHMARK(BM_PlainCosineScan)->Args({50000, 256})->Apply(SearchShapes);
BENCHMARK(BM_PlainDotScan)->Args({50000, 256})->Apply(SearchShapes);
#ifdef ENGRAM_BENCH_HAS_AI_DOUBLE
BENCHMARK(BM_VectorStoreUpsertBurst)->Args({50000, 256})->Apply(SearchShapes)->UseRealTime();
#endif
BENCHMARK(BM_VectorStoreSearch)->Args({50000, 1536})->Apply(SearchShapes);
BENCHMARK(BM_PlainCosineScan)->Args({50000, 1536})->Apply(SearchShapes);
BENCHMARK(BM_PlainDotScan)->Args({50000, 1536})->Apply(SearchShapes);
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
BENCHMARK(BM_StartupParseWorkspace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupReadSameBytes)->Unit(benchmark::kMillisecond);
#ifdef ENGRAM_BENCH_HAS_AI_DOUBLE
BENCHMARK(BM_StartupFirstSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupEmbedQuestionOnly)->Unit(benchmark::kMillisecond);
#endif

}  // namespace engram

BENCHMARK_MAIN();
