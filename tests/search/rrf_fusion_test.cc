/*
 * Pins down the arithmetic of reciprocal rank fusion: a rank r, counted from 1, adds 1 / (k + r),
 * while an absent, zero or negative rank adds nothing.
 */
#include "search/rrf_fusion.h"

#include <gtest/gtest.h>

#include <limits>

namespace engram {
namespace {

TEST(RrfFusion, Score) {
  EXPECT_EQ(RrfFusion::Score(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 60), 0.0);
  EXPECT_DOUBLE_EQ(RrfFusion::Score(1, std::nullopt, std::nullopt, std::nullopt, 60), 1.0 / 61);
  EXPECT_DOUBLE_EQ(RrfFusion::Score(1, 2, 0, -4, 60), 1.0 / 61 + 1.0 / 62);
  EXPECT_DOUBLE_EQ(RrfFusion::Score(3, 3, 3, 3, 10), 4.0 / 13);
  // An absurd rank neither crashes nor overflows into undefined behaviour.
  EXPECT_NO_THROW(RrfFusion::Score(std::numeric_limits<int>::max(), std::nullopt, std::nullopt,
                                   std::nullopt, 60));
}

TEST(RrfFusion, FuseCountsFirstOccurrenceAndSkipsBlanks) {
  auto fused = RrfFusion::Fuse({{"a", "a", "", "b", " "}, {"b", "c"}});
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].first, "a");
  EXPECT_DOUBLE_EQ(fused[0].second, 1.0 / 61);
  EXPECT_EQ(fused[1].first, "b");
  // The repeated a and the blank take up no rank, so b is second in the first list and first in
  // the second. Its score is the highest, yet it stays behind a: the result is not sorted by
  // score.
  EXPECT_DOUBLE_EQ(fused[1].second, 1.0 / 62 + 1.0 / 61);
  EXPECT_EQ(fused[2].first, "c");
  EXPECT_DOUBLE_EQ(fused[2].second, 1.0 / 62);
  EXPECT_TRUE(RrfFusion::Fuse({}).empty());
  // Ids are compared exactly.
  EXPECT_EQ(RrfFusion::Fuse({{"A", "a"}}).size(), 2u);
}

}  // namespace
}  // namespace engram
