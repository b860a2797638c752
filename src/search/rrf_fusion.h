#pragma once
// Reciprocal-rank fusion: several 1-based rankings of the same records become one score.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace engram {

class RrfFusion {
 public:
  static constexpr int kDefaultK = 60;

  // Sum of 1 / (k + rank) over the ranks that are present and above 0.
  static double Score(std::optional<int> a, std::optional<int> b, std::optional<int> c,
                      std::optional<int> d, int k = kDefaultK);

  // Fuses ranked id lists with k = 60. Within one list an id counts at its first position
  // only and blank ids take no position. Ids appear in the order they were first met.
  static std::vector<std::pair<std::string, double>> Fuse(
      const std::vector<std::vector<std::string>>& lists);
};

}  // namespace engram
