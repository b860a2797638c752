#include "body_budget.h"

#include <gtest/gtest.h>

#include <map>

namespace engram::server {
namespace {

using namespace std::chrono_literals;
using Clock = BodyBudget::Clock;

// A budget of 100 bytes: 20 for bodies of at most 4 bytes alone, 60 per address or account.
class BodyBudgetTest : public ::testing::Test {
 protected:
  BodyBudget budget_{BodyBudget::Limits{100, 20, 4, 60, 10}};
  Clock::time_point t0_{};
  std::map<std::string, int> cut_;  // how often each holder's body was cut

  // Admits a body of `bytes` for the holder named `who` at address `address` (with an account
  // of the same name), `received` bytes of it in so far.
  std::optional<BodyBudget::Id> Hold(const std::string& who, const std::string& address,
                                     std::size_t bytes, std::size_t received = 0,
                                     Clock::time_point at = {}) {
    auto progress = std::make_shared<BodyBudget::Progress>();
    progress->received = received;
    progresses_.push_back(progress);
    return budget_.Admit(
        {address, who, bytes}, progress, [this, who] { ++cut_[who]; }, at);
  }
  std::vector<std::shared_ptr<BodyBudget::Progress>> progresses_;
};

TEST_F(BodyBudgetTest, LargeBodiesLeaveTheReserveToSmallOnes) {
  // Two bodies read whole (their handlers run) hold the 80 bytes that large bodies may take.
  for (const char* who : {"a", "b"}) {
    auto id = Hold(who, who, 40);
    ASSERT_TRUE(id);
    ASSERT_TRUE(budget_.Complete(*id));
  }
  EXPECT_FALSE(Hold("c", "c", 10));
  EXPECT_EQ(budget_.HeldLarge(), 80u);
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(Hold("s" + std::to_string(i), "s" + std::to_string(i), 4));
  EXPECT_FALSE(Hold("s9", "s9", 4)) << "the whole budget is held";
  EXPECT_TRUE(cut_.empty());
  EXPECT_EQ(budget_.Held(), 100u);
}

TEST_F(BodyBudgetTest, StaticSharesHoldPerAddressPerAccountAndForBodiesWithoutOne) {
  ASSERT_TRUE(Hold("a", "1", 50));
  EXPECT_FALSE(Hold("b", "1", 20)) << "one address past 60";
  EXPECT_FALSE(Hold("a", "2", 20)) << "one account past 60";
  EXPECT_TRUE(budget_.Admit({"3", "", 4}, nullptr, {}, t0_));
  EXPECT_TRUE(budget_.Admit({"3", "", 4}, nullptr, {}, t0_));
  EXPECT_FALSE(budget_.Admit({"3", "", 4}, nullptr, {}, t0_)) << "past 10 without an account";
  EXPECT_TRUE(cut_.empty());
}

TEST_F(BodyBudgetTest, ABodyWithinItsFairShareTakesRoomFromTheSlowestHolderAboveIts) {
  // Four addresses hold 20 each (the 80 of large bodies); the slowest is "slow".
  ASSERT_TRUE(Hold("fast", "1", 20, 15, t0_));
  ASSERT_TRUE(Hold("slow", "2", 20, 2, t0_));
  ASSERT_TRUE(Hold("mid", "3", 20, 8, t0_));
  ASSERT_TRUE(Hold("done", "4", 20, 20, t0_));
  const auto later = t0_ + 10s;
  // A fifth address may hold 80 / 5 = 16: a body of 16 is admitted, the slowest holder above 16
  // makes room; one of 17 is not, and nobody is cut for it.
  EXPECT_FALSE(Hold("greedy", "5", 17, 0, later));
  EXPECT_TRUE(cut_.empty());
  EXPECT_TRUE(Hold("new", "5", 16, 0, later));
  EXPECT_EQ(cut_, (std::map<std::string, int>{{"slow", 1}}));
  EXPECT_EQ(budget_.HeldLarge(), 76u);
}

TEST_F(BodyBudgetTest, AHolderWithinItsShareABodyReadWholeAndTheClaimantsOwnAreNeverCut) {
  auto whole = Hold("whole", "1", 30, 0, t0_);
  ASSERT_TRUE(whole);
  ASSERT_TRUE(budget_.Complete(*whole));
  ASSERT_TRUE(Hold("within", "2", 10, 0, t0_));
  ASSERT_TRUE(Hold("own", "3", 20, 5, t0_));
  ASSERT_TRUE(Hold("slow", "4", 20, 0, t0_));
  // Four addresses share the 80 bytes: 20 each. Address 3 holds its 20 already, and its own body
  // is not cut for another of its own.
  EXPECT_FALSE(Hold("own", "3", 5, 0, t0_ + 10s));
  // A fifth address may hold 16. Address 1 holds more, but read whole; address 2 holds less;
  // of addresses 3 and 4, the slower makes room.
  EXPECT_TRUE(Hold("new", "5", 16, 0, t0_ + 10s));
  EXPECT_EQ(cut_, (std::map<std::string, int>{{"slow", 1}}));
}

TEST_F(BodyBudgetTest, ACutBodyIsGoneForCompleteAndRelease) {
  auto slow = Hold("slow", "1", 40, 0, t0_);
  ASSERT_TRUE(Hold("other", "2", 40, 40, t0_));
  ASSERT_TRUE(Hold("new", "3", 26, 0, t0_ + 10s));
  ASSERT_EQ(cut_["slow"], 1);
  EXPECT_FALSE(budget_.Complete(*slow));
  budget_.Release(*slow);
  EXPECT_EQ(budget_.HeldLarge(), 66u) << "the cut body's room was given back once";
}

TEST_F(BodyBudgetTest, AnAddressIsCutOnlyDownToItsShareAndOnlyWhenThatMakesRoom) {
  auto whole = Hold("whole", "1", 50, 0, t0_);
  ASSERT_TRUE(budget_.Complete(*whole));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Hold("many" + std::to_string(i), "2", 10, 0, t0_));
  // Address 3 may hold 80 / 3 = 26. Address 2 holds 30 in three bodies; cutting one leaves it
  // within its share and frees 10: not enough for 26, so nothing is cut.
  EXPECT_FALSE(Hold("new", "3", 26, 0, t0_ + 10s));
  EXPECT_TRUE(cut_.empty());
  EXPECT_TRUE(Hold("new", "3", 10, 0, t0_ + 10s));
  int cut = 0;
  for (const auto& [who, times] : cut_) cut += times;
  EXPECT_EQ(cut, 1);
  EXPECT_EQ(budget_.HeldLarge(), 80u);
}

}  // namespace
}  // namespace engram::server
