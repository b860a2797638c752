/*
 * Turns places in ranked lists into scores, where a better place adds more and several lists add
 * up. Score handles one record whose ranks are already known, while Fuse derives the places from
 * whole lists and scores every id in them. Fuse does not sort its result, so a caller that needs
 * the best first must do so.
 */
#include "search/rrf_fusion.h"

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "util/text.h"

namespace engram {

double RrfFusion::Score(std::optional<int> a, std::optional<int> b, std::optional<int> c,
                        std::optional<int> d, int k) {
  double score = 0.0;
  for (const auto& rank : {a, b, c, d}) {
    if (!rank || *rank <= 0) continue;
    // The sum wraps like 32-bit arithmetic instead of overflowing.
    auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(k) +
                                         static_cast<std::uint32_t>(*rank));
    score += 1.0 / static_cast<double>(sum);
  }
  return score;
}

std::vector<std::pair<std::string, double>> RrfFusion::Fuse(
    const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::pair<std::string, double>> out;
  std::unordered_map<std::string, std::size_t> slot;
  for (const auto& list : lists) {
    std::unordered_set<std::string> seen;
    int position = 0;
    for (const auto& id : list) {
      if (IsBlank(id) || !seen.insert(id).second) continue;
      ++position;
      // An index stays valid while the output grows, unlike a pointer into it. The lists {a, b}
      // and {b} give a 1/61 and b 1/62 + 1/61.
      auto [it, inserted] = slot.try_emplace(id, out.size());
      if (inserted) out.emplace_back(id, 0.0);
      out[it->second].second += 1.0 / (kDefaultK + position);
    }
  }
  return out;
}

}  // namespace engram
