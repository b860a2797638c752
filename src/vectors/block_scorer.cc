#include "vectors/block_scorer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "util/executor.h"
#include "vectors/chunker.h"

namespace engram::vectors {

namespace {

using F8 = float __attribute__((vector_size(32)));
using D4 = double __attribute__((vector_size(32)));
static_assert(kLanes == 8, "the kernels hold one block row in one F8");

// GCC builds the block kernels for AVX2 beside the baseline and picks one at load time. Not
// under the sanitizers, whose start-up the load-time choice would run before.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ENGRAM_BLOCK_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define ENGRAM_BLOCK_KERNEL
#endif

// Adds row i of a block, times the query's float i, to the block's two accumulators. Each
// product is formed in float and added in double, exactly as Cosine forms them: the rows run
// side by side in vector lanes, and no row's sum is reordered.
#define ENGRAM_ACCUMULATE(block, lo, hi)                                          \
  do {                                                                            \
    F8 row;                                                                       \
    std::memcpy(&row, (block) + i * kLanes, sizeof row);                          \
    const F8 p = row * qi;                                                        \
    lo += __builtin_convertvector(__builtin_shufflevector(p, p, 0, 1, 2, 3), D4); \
    hi += __builtin_convertvector(__builtin_shufflevector(p, p, 4, 5, 6, 7), D4); \
  } while (0)

// Dot products of the query with the rows of four blocks at once: eight independent sums in
// flight hide the latency of each double addition.
ENGRAM_BLOCK_KERNEL
void DotBlocks4(const float* q, const float* b0, const float* b1, const float* b2, const float* b3,
                std::size_t dim, double* out) {
  D4 l0 = {}, h0 = {}, l1 = {}, h1 = {}, l2 = {}, h2 = {}, l3 = {}, h3 = {};
  for (std::size_t i = 0; i < dim; ++i) {
    const float qi = q[i];
    ENGRAM_ACCUMULATE(b0, l0, h0);
    ENGRAM_ACCUMULATE(b1, l1, h1);
    ENGRAM_ACCUMULATE(b2, l2, h2);
    ENGRAM_ACCUMULATE(b3, l3, h3);
  }
  std::memcpy(out, &l0, sizeof l0);
  std::memcpy(out + 4, &h0, sizeof h0);
  std::memcpy(out + 8, &l1, sizeof l1);
  std::memcpy(out + 12, &h1, sizeof h1);
  std::memcpy(out + 16, &l2, sizeof l2);
  std::memcpy(out + 20, &h2, sizeof h2);
  std::memcpy(out + 24, &l3, sizeof l3);
  std::memcpy(out + 28, &h3, sizeof h3);
}

ENGRAM_BLOCK_KERNEL
void DotBlock(const float* q, const float* b0, std::size_t dim, double* out) {
  D4 l0 = {}, h0 = {};
  for (std::size_t i = 0; i < dim; ++i) {
    const float qi = q[i];
    ENGRAM_ACCUMULATE(b0, l0, h0);
  }
  std::memcpy(out, &l0, sizeof l0);
  std::memcpy(out + 4, &h0, sizeof h0);
}

#undef ENGRAM_ACCUMULATE

// One scored row: its block's place in the table and its lane.
struct Scored {
  double score;
  std::size_t row;  // block index * kLanes + lane
};

// Score first (a NaN, which vectors holding infinities give, last), then the row stored
// first: a total order, so the best k do not depend on how the scan was split.
bool Better(const Scored& a, const Scored& b) {
  const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.row < b.row;
}

// The best k rows seen so far, best first. A row that does not beat the k-th costs one
// comparison; the few that do are inserted in place.
class TopK {
 public:
  explicit TopK(std::size_t k) : k_(k) { best_.reserve(k); }
  void Offer(double score, std::size_t row) {
    if (k_ == 0) return;
    Scored s{score, row};
    if (best_.size() == k_) {
      if (!Better(s, best_.back())) return;
      best_.pop_back();
    }
    auto at = std::upper_bound(best_.begin(), best_.end(), s, Better);
    best_.insert(at, s);
  }
  std::vector<Scored>& Rows() { return best_; }

 private:
  std::size_t k_;
  std::vector<Scored> best_;
};

// The rows of a snapshot's table, as a scan reads them.
class SnapshotRows {
 public:
  explicit SnapshotRows(const Snapshot::Table& table) : table_(table) {}
  std::size_t Blocks() const { return table_.blocks.size(); }
  const float* Floats(std::size_t b) const { return table_.blocks[b]->v; }
  std::uint32_t Live(std::size_t b) const { return table_.blocks[b]->live; }
  double Root(std::size_t b, std::size_t lane) const { return table_.blocks[b]->root[lane]; }
  // Alike for the rows of one record, and only for them.
  const void* Owner(std::size_t b, std::size_t lane) const {
    return table_.blocks[b]->owner[lane].get();
  }
  bool Accepts(const BlockScorer::RecordFilter& accept, std::size_t b, std::size_t lane) const {
    return accept(table_.blocks[b]->owner[lane]->id);
  }

 private:
  const Snapshot::Table& table_;
};

// The rows of a block file's table before its records are built: all of them live.
class FileRows {
 public:
  FileRows(const BlockRows& rows, const BlockRows::Table& table) : rows_(rows), table_(table) {}
  std::size_t Blocks() const { return (table_.rows + kLanes - 1) / kLanes; }
  const float* Floats(std::size_t b) const {
    return table_.floats + b * std::size_t{table_.key.dim} * kLanes;
  }
  std::uint32_t Live(std::size_t b) const {
    const std::size_t n = std::min(kLanes, table_.rows - b * kLanes);
    return n == kLanes ? 0xffu : (1u << n) - 1;
  }
  double Root(std::size_t b, std::size_t lane) const { return table_.roots[b * kLanes + lane]; }
  std::uint64_t Owner(std::size_t b, std::size_t lane) const {
    return table_.record_at[b * kLanes + lane];
  }
  bool Accepts(const BlockScorer::RecordFilter& accept, std::size_t b, std::size_t lane) const {
    return accept(std::string(rows_.RecordId(Owner(b, lane))));
  }

 protected:
  const BlockRows& rows_;
  const BlockRows::Table& table_;
};

// A stretch of a block file's table copied from the file into a buffer of the scan's own.
// These rows are scored before the load has read the mapping's pages once, and a first read of
// a fresh mapping's page costs far more than copying it from the file (a third of a second for
// 100,000 rows of 768 floats here, against a few milliseconds). The same floats either way.
class FileWindow : public FileRows {
 public:
  explicit FileWindow(const FileRows& rows)
      : FileRows(rows), block_floats_(std::size_t{table_.key.dim} * kLanes) {
    // About 128 KiB, which stays in the core's cache, in whole groups of four blocks.
    const std::size_t block_bytes = std::max<std::size_t>(block_floats_ * sizeof(float), 1);
    step_ = std::max<std::size_t>(4, (std::size_t{128} << 10) / block_bytes / 4 * 4);
    buffer_.resize(step_ * block_floats_);
  }
  // How many blocks one Read takes at most.
  std::size_t Step() const { return step_; }
  // Reads blocks [from, to), at most Step() of them; the mapping serves them when the file
  // cannot be read.
  void Read(std::size_t from, std::size_t to) {
    from_ = from;
    in_buffer_ = rows_.ReadBlocks(table_, from, to, buffer_.data());
  }
  const float* Floats(std::size_t b) const {
    return in_buffer_ ? buffer_.data() + (b - from_) * block_floats_ : FileRows::Floats(b);
  }

 private:
  std::size_t block_floats_;
  std::size_t step_ = 0;
  std::vector<float> buffer_;
  std::size_t from_ = 0;
  bool in_buffer_ = false;
};

// Scores blocks [from, to) of the table into top.
template <typename Rows>
void ScoreRange(const Rows& rows, const float* q, std::size_t dim, double sqrt_na, std::size_t from,
                std::size_t to, const BlockScorer::RecordFilter& accept, TopK& top) {
  // The filter's answer for the record met last: a record's rows mostly lie side by side.
  std::optional<decltype(rows.Owner(0, 0))> last_owner;
  bool last_taken = true;
  auto lanes_of = [&](std::size_t index) {
    std::uint32_t lanes = rows.Live(index);
    if (!accept) return lanes;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      if (!(lanes & (1u << lane))) continue;
      const auto owner = rows.Owner(index, lane);
      if (owner != last_owner) {
        last_owner = owner;
        last_taken = rows.Accepts(accept, index, lane);
      }
      if (!last_taken) lanes &= ~(1u << lane);
    }
    return lanes;
  };
  auto offer = [&](std::size_t index, std::uint32_t lanes, const double* dots) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      if (!(lanes & (1u << lane))) continue;
      const double score = dim ? dots[lane] / (sqrt_na * rows.Root(index, lane) + 1e-9) : 0.0;
      top.Offer(score, index * kLanes + lane);
    }
  };

  double dots[4 * kLanes];
  const float* group[4];
  std::uint32_t group_lanes[4];
  std::size_t group_index[4];
  std::size_t n = 0;
  auto flush = [&] {
    if (n == 4) {
      DotBlocks4(q, group[0], group[1], group[2], group[3], dim, dots);
    } else {
      for (std::size_t g = 0; g < n; ++g) DotBlock(q, group[g], dim, dots + g * kLanes);
    }
    for (std::size_t g = 0; g < n; ++g) offer(group_index[g], group_lanes[g], dots + g * kLanes);
    n = 0;
  };
  for (std::size_t index = from; index < to; ++index) {
    const std::uint32_t lanes = lanes_of(index);
    if (!lanes) continue;
    group[n] = rows.Floats(index);
    group_lanes[n] = lanes;
    group_index[n] = index;
    if (++n == 4) flush();
  }
  if (n) flush();
}

// Scores blocks [from, to) of a part of the scan into top.
template <typename Rows>
void ScorePart(const Rows& rows, const float* q, std::size_t dim, double sqrt_na, std::size_t from,
               std::size_t to, const BlockScorer::RecordFilter& accept, TopK& top) {
  ScoreRange(rows, q, dim, sqrt_na, from, to, accept, top);
}

// A block file's part is copied from the file a window at a time.
void ScorePart(const FileRows& rows, const float* q, std::size_t dim, double sqrt_na,
               std::size_t from, std::size_t to, const BlockScorer::RecordFilter& accept,
               TopK& top) {
  if (dim == 0) return ScoreRange(rows, q, dim, sqrt_na, from, to, accept, top);
  FileWindow window(rows);
  for (std::size_t at = from; at < to; at += window.Step()) {
    const std::size_t end = std::min(to, at + window.Step());
    window.Read(at, end);
    ScoreRange(window, q, dim, sqrt_na, at, end, accept, top);
  }
}

// Below this many floats a table is scanned by the calling thread alone; each further part
// takes at least as many.
constexpr std::size_t kFloatsPerPart = std::size_t{1} << 20;

std::size_t PartsFor(std::size_t blocks, std::size_t dim, std::size_t cap) {
  const std::size_t floats = blocks * kLanes * std::max<std::size_t>(dim, 1);
  std::size_t parts = std::max<std::size_t>(1, floats / kFloatsPerPart);
  if (cap == 0) cap = std::max(1u, std::thread::hardware_concurrency());
  parts = std::min({parts, cap, blocks});
  return std::max<std::size_t>(parts, 1);
}

// The best `want` rows of the table, best first.
template <typename Rows>
std::vector<Scored> BestRows(const Rows& rows, const std::vector<float>& q, std::size_t want,
                             const BlockScorer::RecordFilter& accept, std::size_t parts) {
  const std::size_t dim = q.size();
  // Cosine as Cosine() forms it, with the query's and each row's sums of squares computed once.
  const double sqrt_na = std::sqrt(SumOfSquares(q.data(), dim));
  const std::size_t blocks = rows.Blocks();
  const std::size_t n_parts = PartsFor(blocks, dim, parts);
  std::vector<TopK> tops(n_parts, TopK(want));
  auto run_part = [&](std::size_t p) {
    ScorePart(rows, q.data(), dim, sqrt_na, blocks * p / n_parts, blocks * (p + 1) / n_parts,
              accept, tops[p]);
  };
  if (n_parts == 1) {
    run_part(0);
  } else {
    // The parts beyond the first go to the pool; Join runs any that no pool thread has begun,
    // so the search never waits for a free thread.
    std::vector<ForkedWork<void>> forked;
    forked.reserve(n_parts - 1);
    for (std::size_t p = 1; p < n_parts; ++p)
      forked.push_back(Executor::Shared().Fork([&run_part, p] { run_part(p); }));
    run_part(0);
    for (auto& f : forked) f.Join();
  }

  std::vector<Scored> best = std::move(tops[0].Rows());
  for (std::size_t p = 1; p < n_parts; ++p) {
    auto& more = tops[p].Rows();
    best.insert(best.end(), more.begin(), more.end());
  }
  if (n_parts > 1) std::sort(best.begin(), best.end(), Better);
  if (best.size() > want) best.resize(want);
  return best;
}

}  // namespace

double BlockScorer::Cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i] * b[i]);
    na += static_cast<double>(a[i] * a[i]);
    nb += static_cast<double>(b[i] * b[i]);
  }
  return dot / (std::sqrt(na) * std::sqrt(nb) + 1e-9);
}

std::vector<SearchHit> BlockScorer::Score(const Snapshot& s, const std::vector<float>& q,
                                          const std::optional<std::string>& model, int k,
                                          const RecordFilter& accept, std::size_t parts) {
  std::vector<SearchHit> hits;
  if (k <= 0) return hits;
  auto found = s.tables.find(TableKey{model, static_cast<std::uint32_t>(q.size())});
  if (found == s.tables.end() || q.size() != found->first.dim) return hits;
  const Snapshot::Table& table = found->second;
  const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(k), table.live);
  const std::vector<Scored> best = BestRows(SnapshotRows(table), q, want, accept, parts);

  hits.reserve(best.size());
  for (const auto& row : best) {
    const Snapshot::Block& b = *table.blocks[row.row / kLanes];
    const std::size_t lane = row.row % kLanes;
    const Snapshot::Record& rec = *b.owner[lane];
    const std::uint32_t position = b.pos[lane];
    const auto& c = *rec.chunks[position];
    SearchHit h;
    h.RecordId = rec.id;
    h.ChunkId = c.id ? *c.id : Chunker::ChunkId(rec.id, position);
    h.ChunkIndex = c.index;
    h.Text = c.text;
    h.Score = row.score;
    h.EmbeddingModel = c.model.value_or("");
    h.EmbeddingVersion = c.version;
    hits.push_back(std::move(h));
  }
  return hits;
}

std::vector<SearchHit> BlockScorer::Score(const BlockRows& rows, const std::vector<float>& q,
                                          const std::optional<std::string>& model, int k,
                                          const RecordFilter& accept, std::size_t parts) {
  std::vector<SearchHit> hits;
  if (k <= 0) return hits;
  const BlockRows::Table* table = rows.Find(TableKey{model, static_cast<std::uint32_t>(q.size())});
  if (!table || table->rows == 0) return hits;
  const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(k), table->rows);
  const std::vector<Scored> best = BestRows(FileRows(rows, *table), q, want, accept, parts);
  hits.reserve(best.size());
  for (const auto& row : best) hits.push_back(rows.Hit(*table, row.row, row.score));
  return hits;
}

}  // namespace engram::vectors
