/*
 * Exercises the limits the server keeps per key and the way it works out which client a request
 * counts against. Time is passed in by the caller as offsets from a default time point, so windows
 * of an hour pass without sleeping and each boundary is checked to the second. Every test builds
 * its own limiter or back-off, and its steps depend on the state the earlier ones left.
 */
#include "rate_limiter.h"

#include <gtest/gtest.h>

#include "client_address.h"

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
  // An event exactly one window old no longer counts, so the place taken at t0 is free at 60s, not
  // just after it.
  EXPECT_TRUE(limiter.TryAcquire("a", t0 + 60s))
      << "the first event left the window; refusals were not counted";
  // The events at 10s, 20s and 60s fill the limit again; the next place opens at 70s.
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
  EXPECT_TRUE(limiter.Exhausted("acct", t0 + 15min + 1s))
      << "the two later failures are still inside";
  // At this moment the failure at 4s is exactly 15 minutes old, so it has left along with the one
  // at 2s.
  EXPECT_FALSE(limiter.Exhausted("acct", t0 + 15min + 4s));
}

TEST(BackOffTest, FreeFailuresThenWaitsThatDoubleUpToTheCapUntilForgotten) {
  // Two failures until the first wait, a first wait of 1 minute, a cap of 4 minutes, and failures
  // forgotten after 1 hour.
  BackOff backoff(2, 1min, 4min, 1h);
  Clock::time_point t0{};
  backoff.Fail("k", t0);
  EXPECT_FALSE(backoff.Blocked("k", t0)) << "the first failure is free";
  struct Step {
    Clock::duration at;    // of the failure
    Clock::duration wait;  // that it imposes
  };
  // The second and last free failure makes the key wait; each one after it waits twice as long.
  const Step steps[] = {{0s, 1min}, {1min, 2min}, {3min, 4min}, {7min, 4min}};
  // Each failure comes the moment the previous wait ends: waits from 0, 1 and 3 minutes end at 1,
  // 3 and 7. The fifth failure would double to 8 minutes but is capped at 4, so it ends at 11.
  for (const Step& s : steps) {
    backoff.Fail("k", t0 + s.at);
    EXPECT_TRUE(backoff.Blocked("k", t0 + s.at + s.wait - 1s));
    EXPECT_FALSE(backoff.Blocked("k", t0 + s.at + s.wait));
  }
  EXPECT_FALSE(backoff.Blocked("other", t0 + 7min)) << "keys wait apart";
  // An hour without failures forgets them: the first one is free again.
  backoff.Fail("k", t0 + 7min + 1h);
  EXPECT_FALSE(backoff.Blocked("k", t0 + 7min + 1h));
  backoff.Fail("k", t0 + 7min + 1h);
  EXPECT_TRUE(backoff.Blocked("k", t0 + 7min + 1h));
  backoff.Clear("k");
  EXPECT_FALSE(backoff.Blocked("k", t0 + 7min + 1h)) << "a success clears the key";
}

TEST(BackOffTest, OneTryOfAKeyAtATimeAndItsOutcomeCounts) {
  BackOff backoff(2, 1min, 4min, 1h);
  Clock::time_point t0{};
  ASSERT_TRUE(backoff.TryBegin("k", t0));
  // A successful TryBegin holds the key until End reports the outcome, so each one that succeeds
  // here is paired with an End before the key is tried again.
  EXPECT_FALSE(backoff.TryBegin("k", t0)) << "a second try while the first is under way";
  EXPECT_TRUE(backoff.TryBegin("other", t0));
  backoff.End("other", BackOff::Outcome::kNotTried, t0);
  backoff.End("k", BackOff::Outcome::kFailed, t0);
  ASSERT_TRUE(backoff.TryBegin("k", t0 + 1s)) << "the first failure is free";
  backoff.End("k", BackOff::Outcome::kFailed, t0 + 1s);
  // The second failure came at 1s, so its one-minute wait runs to 1min 1s, and this try is a
  // second early.
  EXPECT_FALSE(backoff.TryBegin("k", t0 + 1min)) << "the second makes it wait";
  ASSERT_TRUE(backoff.TryBegin("k", t0 + 1min + 1s));
  backoff.End("k", BackOff::Outcome::kNotTried, t0 + 1min + 1s);
  // Had the untried attempt counted as a third failure, the key would now wait two minutes.
  ASSERT_TRUE(backoff.TryBegin("k", t0 + 1min + 2s)) << "a try not made counts nothing";
  backoff.End("k", BackOff::Outcome::kSucceeded, t0 + 1min + 2s);
  ASSERT_TRUE(backoff.TryBegin("k", t0 + 1min + 3s));
  backoff.End("k", BackOff::Outcome::kFailed, t0 + 1min + 3s);
  EXPECT_TRUE(backoff.TryBegin("k", t0 + 1min + 4s)) << "a success cleared the failures";
}

TEST(RateLimiterTest, AnEventTakenBackFreesItsPlace) {
  RateLimiter limiter(2, 1h);
  Clock::time_point t0{};
  ASSERT_TRUE(limiter.TryAcquire("a", t0));
  ASSERT_TRUE(limiter.TryAcquire("a", t0 + 1s));
  EXPECT_FALSE(limiter.TryAcquire("a", t0 + 2s));
  limiter.Return("a");
  EXPECT_TRUE(limiter.TryAcquire("a", t0 + 3s));
  EXPECT_FALSE(limiter.TryAcquire("a", t0 + 4s));
  limiter.Return("nobody");  // nothing to take back
}

TEST(ClientAddressTest, TheForwardedClientOnlyFromATrustedPeerAndIpv6ByItsSlash64) {
  const std::vector<std::string> trusted = {"10.0.0.1", "::1"};
  struct Case {
    const char* peer;
    const char* forwarded_for;
    const char* client;
    const char* key;
  };
  const Case cases[] = {
      {"192.0.2.5", "", "192.0.2.5", "192.0.2.5"},
      {"192.0.2.5", "203.0.113.9", "192.0.2.5", "192.0.2.5"},     // not trusted
      {"10.0.0.1", "203.0.113.9", "203.0.113.9", "203.0.113.9"},  // trusted
      {"::ffff:10.0.0.1", "1.1.1.1, 203.0.113.9", "203.0.113.9",
       "203.0.113.9"},  // mapped; last hop
      {"10.0.0.1", "not an address", "10.0.0.1", "10.0.0.1"},
      {"10.0.0.1", "", "10.0.0.1", "10.0.0.1"},
      {"::1", " 2001:db8:a:b:1:2:3:4 ", "2001:db8:a:b:1:2:3:4", "2001:db8:a:b::/64"},
      {"2001:db8:a:b:ffff::9", "", "2001:db8:a:b:ffff::9", "2001:db8:a:b::/64"},
      {"::1", "[2001:db8::7]", "2001:db8::7", "2001:db8::/64"},
  };
  for (const Case& c : cases) {
    std::string client = ClientAddress(c.peer, c.forwarded_for, trusted);
    EXPECT_EQ(client, c.client) << c.peer << " / " << c.forwarded_for;
    // An IPv4 client is its own key, while IPv6 clients sharing their first 64 bits share one, as
    // the two 2001:db8:a:b addresses do.
    EXPECT_EQ(AddressKey(client), c.key) << client;
  }
}

}  // namespace
}  // namespace engram::server
