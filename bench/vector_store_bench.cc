// Vector store figures, each beside a baseline measured in the same run:
//  - a search (scoring a query vector over every stored chunk, top 24) over 10k and 50k
//    chunks of dimension 256 and 1536, beside a plain cosine scan of the same vectors held
//    in one flat array;
//  - an upsert of one record into a 10k-chunk workspace (embedding over loopback HTTP,
//    re-serialising and atomically replacing the whole file), beside writing the same number
//    of bytes with one write() call, with and without fsync.
// Search workspaces use vectors rounded to three decimals to keep the files (and set-up)
// small; the scan cost does not depend on the values. Upsert workspaces use full-precision
// floats, as an embedding service returns them.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ai/ai_service.h"
#include "vectors/vector_store.h"
#include "settings/app_config.h"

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
      e.Text = "Chunk " + std::to_string(i) + " of a stored record, about the length of a short sentence.";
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
  int round = 0;
  for (auto _ : state) {
    // Different text every round, so that the record is embedded and written each time.
    std::string text = "An edited record, round " + std::to_string(++round) + ". It has two sentences.";
    w.store->UpsertAsync(ai, kWs, "record-0", text, CancellationToken::None(), "bench-model", 1);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(w.file_bytes));
  state.counters["file_MB"] = static_cast<double>(w.file_bytes) / 1e6;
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

void SearchShapes(benchmark::internal::Benchmark* b) { b->ArgNames({"chunks", "dim"})->Unit(benchmark::kMillisecond); }

}  // namespace

// Registered shape by shape, so each workspace is built once.
BENCHMARK(BM_VectorStoreSearch)->Args({10000, 256})->Apply(SearchShapes);
BENCHMARK(BM_PlainCosineScan)->Args({10000, 256})->Apply(SearchShapes);
BENCHMARK(BM_VectorStoreSearch)->Args({10000, 1536})->Apply(SearchShapes);
BENCHMARK(BM_PlainCosineScan)->Args({10000, 1536})->Apply(SearchShapes);
BENCHMARK(BM_VectorStoreSearch)->Args({50000, 256})->Apply(SearchShapes);
BENCHMARK(BM_PlainCosineScan)->Args({50000, 256})->Apply(SearchShapes);
BENCHMARK(BM_VectorStoreSearch)->Args({50000, 1536})->Apply(SearchShapes);
BENCHMARK(BM_PlainCosineScan)->Args({50000, 1536})->Apply(SearchShapes);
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

}  // namespace engram

BENCHMARK_MAIN();
