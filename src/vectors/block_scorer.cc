#include "vectors/block_scorer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "vectors/chunker.h"

namespace engram::vectors {

namespace {

using F8 = float __attribute__((vector_size(32)));
using D4 = double __attribute__((vector_size(32)));

// GCC builds the block kernel for AVX2 beside the baseline and picks one at load time. Not
// under the sanitizers, whose start-up the load-time choice would run before.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ENGRAM_BLOCK_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define ENGRAM_BLOCK_KERNEL
#endif

// Dot products of the query with the kLanes rows of one block. Each row's products are
// formed in float and added in double in dimension order, exactly as Cosine forms them: the
// rows run side by side in vector lanes, and no row's sum is reordered.
ENGRAM_BLOCK_KERNEL
void DotBlock(const float* q, const float* block, std::size_t dim, double* out) {
  D4 lo = {0, 0, 0, 0};
  D4 hi = {0, 0, 0, 0};
  for (std::size_t i = 0; i < dim; ++i) {
    F8 row;
    std::memcpy(&row, block + i * kLanes, sizeof row);
    const F8 p = row * q[i];
    lo += __builtin_convertvector(__builtin_shufflevector(p, p, 0, 1, 2, 3), D4);
    hi += __builtin_convertvector(__builtin_shufflevector(p, p, 4, 5, 6, 7), D4);
  }
  std::memcpy(out, &lo, sizeof lo);
  std::memcpy(out + 4, &hi, sizeof hi);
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

std::vector<SearchHit> BlockScorer::Score(const Snapshot& s, const std::vector<float>& q, int k,
                                          const RecordFilter& accept) {
  std::vector<SearchHit> hits;
  if (k <= 0) return hits;
  auto table = s.tables.find(static_cast<std::uint32_t>(q.size()));
  if (table == s.tables.end() || q.size() != table->first) return hits;
  const std::size_t dim = q.size();
  // Cosine as Cosine() forms it, with the query's and each row's sums of
  // squares computed once.
  const double sqrt_na = std::sqrt(SumOfSquares(q.data(), dim));
  struct Scored {
    double score;
    const Snapshot::Block* block;
    std::size_t lane;
  };
  std::vector<Scored> scored;
  scored.reserve(table->second.live);
  // The filter's answer for the record met last: a record's rows mostly lie side by side.
  const Snapshot::Record* last_owner = nullptr;
  bool last_taken = true;
  auto taken = [&](const Snapshot::Record* owner) {
    if (!accept) return true;
    if (owner != last_owner) {
      last_owner = owner;
      last_taken = accept(owner->id);
    }
    return last_taken;
  };
  double dots[kLanes] = {};
  for (const auto& block_ptr : table->second.blocks) {
    const Snapshot::Block& b = *block_ptr;
    std::uint32_t lanes = b.live;
    for (std::size_t lane = 0; lane < kLanes && accept; ++lane) {
      if ((lanes & (1u << lane)) && !taken(b.owner[lane].get())) lanes &= ~(1u << lane);
    }
    if (!lanes) continue;
    if (dim) DotBlock(q.data(), b.v.data(), dim, dots);
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      if (!(lanes & (1u << lane))) continue;
      double score = dim ? dots[lane] / (sqrt_na * b.root[lane] + 1e-9) : 0.0;
      scored.push_back({score, &b, lane});
    }
  }
  std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(k), scored.size());
  auto by_score = [](const Scored& x, const Scored& y) { return x.score > y.score; };
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(take),
                    scored.end(), by_score);
  hits.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    const auto& row = scored[i];
    const Snapshot::Record& rec = *row.block->owner[row.lane];
    const std::uint32_t position = row.block->pos[row.lane];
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

}  // namespace engram::vectors
