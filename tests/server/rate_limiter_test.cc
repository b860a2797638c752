#include "rate_limiter.h"

#include <gtest/gtest.h>

namespace engram::server {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

TEST(RateLimiterTest, LimitHoldsWithinTheWindowAndFreesAsEventsLeaveIt) {
  RateLimiter limiter(3, 60s);
  Clock::time_point t0{};
  EXPECT_TRUE(limiter.TryAcquire("a", t0));
  EXPECT_TRUE(limiter.TryAcquire("a", t0 + 10s));
  EXPECT_TRUE(limiter.TryAcquire("a", t0 + 20s));
  EXPECT_FALSE(limiter.TryAcquire("a", t0 + 30s)) << "fourth in the window";
  EXPECT_TRUE(limiter.TryAcquire("b", t0 + 30s)) << "keys are counted apart";
  EXPECT_FALSE(limiter.TryAcquire("a", t0 + 59s));
  EXPECT_TRUE(limiter.TryAcquire("a", t0 + 60s)) << "the first event left the window; refusals were not counted";
  EXPECT_FALSE(limiter.TryAcquire("a", t0 + 61s));
}

TEST(RateLimiterTest, AddCountsFailuresThatExhaustedReports) {
  RateLimiter limiter(2, 15min);
  Clock::time_point t0{};
  EXPECT_FALSE(limiter.Exhausted("acct", t0));
  limiter.Add("acct", t0);
  EXPECT_FALSE(limiter.Exhausted("acct", t0 + 1s));
  limiter.Add("acct", t0 + 2s);
  EXPECT_TRUE(limiter.Exhausted("acct", t0 + 3s));
  limiter.Add("acct", t0 + 4s);  // over the limit: still only the limit is kept
  EXPECT_TRUE(limiter.Exhausted("acct", t0 + 15min + 1s)) << "the two later failures are still inside";
  EXPECT_FALSE(limiter.Exhausted("acct", t0 + 15min + 4s));
}

}  // namespace
}  // namespace engram::server
