/*
 * Decides which of the records found by a search are kept, in what order, and whether the result
 * deserves confidence. Rank turns the id lists into places, filters the pool, and adds a small
 * keyword bonus to each fused score. RankByKeywords scores records it reads itself by keywords
 * alone. Both hand index and score pairs to TakeBest, which sorts them and moves the winners out
 * of the pool. IsConfident reads the retrieval's Ranked list, so that list must be filled before
 * the call.
 */
#include "search/retrieval_fusion.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "search/keywords.h"
#include "search/retrieval_legs.h"
#include "search/rrf_fusion.h"
#include "storage/item_repository.h"

namespace engram {
namespace {

constexpr int kRrfK = 60;
// A term in the title adds 4 * 0.0001 = 0.0004, while places 1 and 2 of one list differ by 1/61 -
// 1/62, about 0.00026. The bonus can therefore also reorder close neighbours, and a larger weight
// would let keywords outweigh the legs.
constexpr double kRelevanceWeight = 0.0001;
constexpr double kConfidentSimilarity = 0.35;
constexpr std::size_t kConfidentTextRank = 3;
// How many of the newest ready records the keyword ranking reads.
constexpr int kKeywordScan = 500;

using Ranks = std::unordered_map<std::string, int>;

// 1-based places in a list; an id listed twice keeps its first place.
Ranks RanksOf(const std::vector<std::string>& ids) {
  Ranks ranks;
  for (std::size_t i = 0; i < ids.size(); ++i) ranks.try_emplace(ids[i], static_cast<int>(i + 1));
  return ranks;
}

std::optional<int> RankIn(const Ranks& ranks, const std::string& id) {
  auto it = ranks.find(id);
  if (it == ranks.end()) return std::nullopt;
  return it->second;
}

struct Scored {
  std::size_t index;  // into the pool
  double score;
};

// Takes at most `top` records of the pool, highest score first, the newer first on equal
// scores, the pool's order on equal times.
std::vector<Item> TakeBest(std::vector<Scored> scored, std::vector<Item>& pool, std::size_t top) {
  // The comparison reads CreatedAt from the pool, so sorting must be finished before any record is
  // moved out. Each index may occur only once in the scores, or a moved-from record would be
  // returned.
  std::stable_sort(scored.begin(), scored.end(), [&](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return pool[a.index].CreatedAt > pool[b.index].CreatedAt;
  });
  std::vector<Item> best;
  for (std::size_t i = 0; i < scored.size() && i < top; ++i)
    best.push_back(std::move(pool[scored[i].index]));
  return best;
}

}  // namespace

std::vector<Item> RetrievalFusion::Rank(const SearchService::Retrieval& r, std::vector<Item> pool,
                                        const PassingRecords& passing,
                                        const std::vector<std::string>& terms, std::size_t top) {
  const Ranks vector_rank = RanksOf(r.VectorIds);
  const Ranks text_rank = RanksOf(r.TextIds);
  const Ranks structured_rank = RanksOf(r.StructuredIds);
  const Ranks relation_rank = RanksOf(r.RelatedIds);
  std::vector<Scored> kept;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    const std::string& id = pool[i].Id;
    if (!passing.Passes(id)) continue;
    auto b = r.BestChunks.find(id);
    const double similarity = b == r.BestChunks.end() ? 0.0 : b->second.Score;
    // The similarity floor applies only to records without another leg behind them: a vector-only
    // hit at 0.12 is dropped, but the same hit stays when its id is also in the text list. A
    // record without a best chunk counts as similarity 0.
    if (!(text_rank.count(id) || similarity >= kKeepSimilarity || structured_rank.count(id) ||
          relation_rank.count(id))) {
      continue;
    }
    // First by vectors and third by text gives 1/61 + 1/63, about 0.0323; a missing rank adds
    // nothing.
    const double rrf =
        RrfFusion::Score(RankIn(vector_rank, id), RankIn(text_rank, id),
                         RankIn(structured_rank, id), RankIn(relation_rank, id), kRrfK);
    kept.push_back({i, rrf + kRelevanceWeight * Keywords::Relevance(pool[i], terms)});
  }
  return TakeBest(std::move(kept), pool, top);
}

std::vector<Item> RetrievalFusion::RankByKeywords(const ItemRepository& repo,
                                                  const std::vector<std::string>& terms,
                                                  std::size_t limit) {
  std::vector<Item> pool = repo.GetReady(kKeywordScan);
  std::vector<Scored> scored;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    const int score = Keywords::Relevance(pool[i], terms);
    // A zero score means no term was found, so an empty term list returns no records.
    if (score > 0) scored.push_back({i, static_cast<double>(score)});
  }
  return TakeBest(std::move(scored), pool, limit);
}

bool RetrievalFusion::IsConfident(const SearchService::Retrieval& r) {
  for (const auto& [id, chunk] : r.BestChunks) {
    if (chunk.Score >= kConfidentSimilarity) return true;
  }
  if (r.Ranked.empty()) return false;
  // The cut is clamped to the list's size, so a short or empty list is never read past its end. An
  // empty list makes the search return its own end, which means not confident.
  const auto top_text = r.TextIds.begin() +
                        static_cast<std::ptrdiff_t>(std::min(r.TextIds.size(), kConfidentTextRank));
  return std::find(r.TextIds.begin(), top_text, r.Ranked.front().Id) != top_text;
}

}  // namespace engram
