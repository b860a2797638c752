// Work an earlier run left unfinished: captures never processed, records without vectors,
// and the later retry of vectorizing that failed while the AI was away.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "ai/ai_service.h"
#include "memory/record_fixture.h"
#include "util/cancellation.h"
#include "util/json.h"

namespace engram {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::FakeAiServer;

class InterruptedWorkTest : public testing::RecordFixture {
 protected:
  void SetUp() override {
    RecordFixture::SetUp();
    GiveEachStep(2s);
  }

  // A capture as a run that was cut short leaves it: placeholder title, capture status.
  void StorePending(const std::string& id, const std::string& content,
                    Instant created = At(2025, 6, 1, 9), const char* index_status = kIndexPending) {
    Item item;
    item.Id = id;
    item.Title = MemoryService::kPlaceholderTitle;
    item.Content = content;
    item.Status = kStatusPending;
    item.CreatedAt = item.UpdatedAt = created;
    Service().Repo().Insert(item);
    if (std::string(index_status) != kIndexPending)
      Service().Repo().UpdateIndexStatus(id, index_status, std::nullopt);
  }
  // Waits (bounded) until the condition holds; false when it never did.
  bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 2000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return condition();
  }
};

TEST_F(InterruptedWorkTest, CapturesLeftInTheCaptureStatusAreProcessedAgainOnRecovery) {
  struct Case {
    const char* name;
    bool ai_on;
    std::string expected_title;  // of "p1"
  };
  const Case cases[] = {
      {"AI answers", true, "Dentist on Monday"},
      {"AI off: the rules", false, "Call the dentist on Monday"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseAi(c.ai_on);
    const std::string p1 = "p1-" + std::to_string(round), p2 = "p2-" + std::to_string(round);
    const std::string mine = "now-" + std::to_string(round);
    StorePending(p1, "Call the dentist on Monday");
    StorePending(p2, "Buy stamps", At(2025, 5, 1), kIndexIndexing);
    // Captured by this run: its own processing task owns it.
    StorePending(mine, "Captured a moment ago", clock_->Now());
    if (c.ai_on) {
      // Recovery processes a few records at once: each answer goes by the record it is asked about.
      ai_.SetChatHandler([](const testing::RecordedRequest& request,
                            const auto&) -> std::optional<FakeAiServer::Reply> {
        if (request.body.find("Buy stamps") != std::string::npos) {
          return FakeAiServer::Chat(
              R"({"title":"Stamps","summary":"Buy stamps","tags":["life"],"people":[],"event_date":"","todo":""})");
        }
        return FakeAiServer::Chat(
            R"({"title":"Dentist on Monday","summary":"Call the dentist","tags":["health"],"people":[],"event_date":"","todo":""})");
      });
    }

    Service().StartRecovery();
    Settle();

    for (const auto& id : {p1, p2}) {
      SCOPED_TRACE(id);
      auto item = Service().Repo().Get(id);
      ASSERT_TRUE(item);
      EXPECT_EQ(item->Status, kStatusReady);
      EXPECT_NE(item->Title, MemoryService::kPlaceholderTitle);
      EXPECT_EQ(item->IndexStatus, c.ai_on ? kIndexIndexed : kIndexPending);
    }
    EXPECT_EQ(Service().Repo().Get(p1)->Title, c.expected_title);
    auto untouched = Service().Repo().Get(mine);
    EXPECT_EQ(untouched->Status, kStatusPending);
    EXPECT_EQ(untouched->Title, MemoryService::kPlaceholderTitle);
    if (c.ai_on) {
      auto ids = VectorIds(kUser);
      EXPECT_NE(std::find(ids.begin(), ids.end(), p1), ids.end());
      EXPECT_NE(std::find(ids.begin(), ids.end(), p2), ids.end());
    }
    EXPECT_EQ(CountIn(Log(), "[Recovery] processing 2 records left unprocessed"), round + 1u);
    Service().Repo().Delete(mine);
    ++round;
  }
}

// A restart after a crash with an AI that accepts and never answers: the records left in the
// capture status are processed a few at a time; after a few time-outs the AI is left alone and
// the rest get their rule-based values at once. Their upgrades wait for the AI and all run once
// it answers again.
// Processing that a change of account cuts off goes on when that account is back: a record
// whose run lost it to the other account is processed again; one whose run is still at the AI
// when the account comes back is processed by that run alone, with one AI call.
TEST_F(InterruptedWorkTest, ProcessingCutOffByAnotherAccountGoesOnWhenItsAccountIsBack) {
  std::promise<void> answer_cut_off, answer_in_time;
  struct Release {
    std::promise<void>& p;
    ~Release() {
      try {
        p.set_value();
      } catch (const std::future_error&) {
        // Released already.
      }
    }
  } release_cut_off{answer_cut_off}, release_in_time{answer_in_time};
  std::shared_future<void> cut_off_answered = answer_cut_off.get_future().share();
  std::shared_future<void> in_time_answered = answer_in_time.get_future().share();
  ai_.SetChatHandler([=](const testing::RecordedRequest& request,
                         const auto&) -> std::optional<FakeAiServer::Reply> {
    if (request.body.find("Cut off") != std::string::npos) cut_off_answered.wait();
    if (request.body.find("Back in time") != std::string::npos) in_time_answered.wait();
    return FakeAiServer::Chat(R"({"title":"Processed","summary":"s","tags":["work"]})");
  });
  std::string error;
  auto cut_off = Service().Ingest("Cut off by the other account", std::nullopt, error);
  auto in_time = Service().Ingest("Back in time for its run", std::nullopt, error);
  ASSERT_TRUE(cut_off && in_time) << error;
  ASSERT_TRUE(Eventually([&] { return ai_.ChatCount() >= 2; }));

  SignIn("other");
  Service().ResumeProcessing();
  answer_cut_off.set_value();
  ASSERT_TRUE(Eventually([&] {
    return Log().find("[Process] " + cut_off->Id + ": the record is no longer there") !=
           std::string::npos;
  })) << Log();
  SignIn(kUser);
  Service().ResumeProcessing();
  answer_in_time.set_value();
  Settle();

  for (const auto& id : {cut_off->Id, in_time->Id}) {
    auto row = Service().Repo().Get(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Status, kStatusReady) << id;
    EXPECT_EQ(row->Title, "Processed") << id;
  }
  auto asked = [&](const std::string& text) {
    std::size_t n = 0;
    for (const auto& r : ai_.ChatRequests()) n += r.body.find(text) != std::string::npos;
    return n;
  };
  EXPECT_EQ(asked("Cut off"), 2u);
  EXPECT_EQ(asked("Back in time"), 1u);
}

TEST_F(InterruptedWorkTest, WithAHangingAiRecoveryTurnsToTheRulesAndUpgradesWhenTheAiIsBack) {
  AiServiceTimings timings;
  timings.embed_attempt_timeout = 100ms;
  timings.embed_retry_pause = 1ms;
  timings.backoff.failures_to_back_off = 3;
  timings.backoff.first_delay = 1h;  // no check of its own during the test: the ping brings it back
  options_.ai = std::make_shared<AiService>(config_, timings);
  options_.text_ai_budget = 200ms;
  options_.first_vectorize_budget = 200ms;
  options_.upgrade_ai_budget = 200ms;
  ai_.SetDefaultChat(FakeAiServer::Hang());
  ai_.SetEmbeddingsFailure(FakeAiServer::Hang());
  constexpr int kRecords = 20;
  for (int i = 0; i < kRecords; ++i) {
    StorePending("p" + std::to_string(i), "Water the roses, bed " + std::to_string(i),
                 At(2025, 6, 1, 8, i));
  }

  Service().StartRecovery();
  Settle();
  for (int i = 0; i < kRecords; ++i) {
    auto item = Service().Repo().Get("p" + std::to_string(i));
    EXPECT_EQ(item->Status, kStatusReady) << item->Id;
    EXPECT_EQ(item->Title, "Water the roses, bed " + std::to_string(i));
  }
  // The first few (those of one lane's width at most) paid their budget; the rest never
  // reached the AI.
  EXPECT_LE(ai_.ChatCount(), 6u);
  EXPECT_TRUE(Service().Ai().Backoff().BackingOff());
  EXPECT_EQ(Service().WaitingUpgrades(), static_cast<std::size_t>(kRecords));

  ai_.SetDefaultChat(FakeAiServer::Chat(
      R"({"title":"Roses","summary":"Garden work","tags":["life"],"people":[],"event_date":"","todo":""})"));
  ai_.SetEmbeddingsFailure(std::nullopt);
  EXPECT_TRUE(Service().Ai().PingAsync().Ok);
  EXPECT_TRUE(Eventually([&] {
    for (int i = 0; i < kRecords; ++i) {
      if (Service().Repo().Get("p" + std::to_string(i))->Title != "Roses") return false;
    }
    return true;
  }));
  Settle();
  EXPECT_EQ(Service().WaitingUpgrades(), 0u);
}

// Records whose embedding failed while the AI backed off are embedded as soon as it answers
// again, not at the vector retry's next (long) wait.
TEST_F(InterruptedWorkTest, VectorsThatWaitedOutTheBackOffAreEmbeddedWhenTheAiAnswers) {
  AiServiceTimings timings;
  timings.embed_attempt_timeout = 100ms;
  timings.embed_retry_pause = 1ms;
  timings.backoff.failures_to_back_off = 1;
  timings.backoff.first_delay = 1h;  // no check of its own during the test: the ping brings it back
  options_.ai = std::make_shared<AiService>(config_, timings);
  options_.vector_retry_delay = 1h;
  ai_.SetEmbeddingsFailure(FakeAiServer::Hang());
  constexpr int kRecords = 3;
  for (int i = 0; i < kRecords; ++i) {
    Item item;
    item.Id = "r" + std::to_string(i);
    item.Title = "Roses " + std::to_string(i);
    item.Content = "Water the roses, bed " + std::to_string(i);
    item.Status = kStatusReady;
    item.CreatedAt = item.UpdatedAt = At(2025, 6, 1, 8, i);
    Service().Repo().Insert(item);
  }
  Service().BackfillVectorsAsync();
  ASSERT_TRUE(Service().Ai().Backoff().BackingOff());
  EXPECT_NE(Service().Repo().Get("r0")->IndexStatus, kIndexIndexed);

  ai_.SetEmbeddingsFailure(std::nullopt);
  EXPECT_TRUE(Service().Ai().PingAsync().Ok);
  EXPECT_TRUE(Eventually([&] {
    for (int i = 0; i < kRecords; ++i) {
      if (Service().Repo().Get("r" + std::to_string(i))->IndexStatus != kIndexIndexed) return false;
    }
    return true;
  }));
  Settle();
}

// A capture processed by the rules while the AI backs off keeps its upgrade waiting; when the
// back-off allows a check, the waiting upgrade itself is the check, and the AI's values land.
TEST_F(InterruptedWorkTest, AWaitingUpgradeChecksTheAiWhenTheBackOffAllows) {
  AiServiceTimings timings;
  timings.embed_attempt_timeout = 100ms;
  timings.embed_retry_pause = 1ms;
  timings.backoff.failures_to_back_off = 1;
  timings.backoff.first_delay = 300ms;
  options_.ai = std::make_shared<AiService>(config_, timings);
  options_.text_ai_budget = 200ms;
  options_.first_vectorize_budget = 200ms;
  options_.upgrade_ai_budget = 200ms;
  ai_.SetDefaultChat(FakeAiServer::Hang());
  std::string error;
  auto item = Service().Ingest("Call the plumber about the sink", std::nullopt, error);
  ASSERT_TRUE(item) << error;
  ASSERT_TRUE(Eventually([&] { return Service().WaitingUpgrades() == 1u; }));
  EXPECT_EQ(Service().Repo().Get(item->Id)->Title, "Call the plumber about the sink");

  ai_.SetDefaultChat(FakeAiServer::Chat(
      R"({"title":"Plumber","summary":"Sink","tags":["work"],"people":[],"event_date":"","todo":""})"));
  EXPECT_TRUE(Eventually([&] { return Service().Repo().Get(item->Id)->Title == "Plumber"; }));
  EXPECT_FALSE(Service().Ai().Backoff().BackingOff());
  EXPECT_EQ(Service().WaitingUpgrades(), 0u);
}

TEST_F(InterruptedWorkTest, RecordsWithoutVectorsAreEmbeddedBatchAfterBatchUntilNoneIsLeft) {
  options_.backfill_limit = 2;
  // Newest first: the first batch takes "n1" and "n2", which are stored already.
  Item n1 = Store("n1", "Newest", "stored and unchanged", At(2025, 5, 9));
  Item n2 = Store("n2", "Newer", "stored too", At(2025, 5, 8));
  Embed(kUser, "n1", n1.SearchText());
  Embed(kUser, "n2", n2.SearchText());
  Service().Repo().UpdateIndexStatus("n1", kIndexIndexed, std::nullopt);
  Service().Repo().UpdateIndexStatus("n2", kIndexIndexed, std::nullopt);
  struct Older {
    const char* id;
    const char* index_status;
  };
  const Older older[] = {
      {"missing", kIndexIndexed},  // marked indexed, but its vectors are not in the file
      {"failed", kIndexFailed},     {"indexing", kIndexIndexing}, {"pending-1", kIndexPending},
      {"pending-2", kIndexPending}, {"pending-3", kIndexPending},
  };
  int day = 7;
  for (const auto& o : older) {
    Store(o.id, std::string("Record ") + o.id, std::string("text of ") + o.id, At(2025, 5, day--));
    if (std::string(o.index_status) != kIndexPending)
      Service().Repo().UpdateIndexStatus(o.id, o.index_status, std::nullopt);
  }
  ai_.ClearRequests();

  Service().BackfillVectorsAsync();

  for (const auto& o : older) {
    SCOPED_TRACE(o.id);
    EXPECT_EQ(Service().Repo().Get(o.id)->IndexStatus, kIndexIndexed);
  }
  auto ids = VectorIds(kUser);
  EXPECT_EQ(ids, (std::vector<std::string>{"failed", "indexing", "missing", "n1", "n2", "pending-1",
                                           "pending-2", "pending-3"}));
  EXPECT_EQ(ai_.EmbeddingCount(), 6u);
  // The first batch (stored already, so no request), then three batches of two.
  EXPECT_EQ(CountIn(Log(), "[Backfill] embedded 2, failed 0, of 2 records"), 4u);

  // Nothing is left: a second run makes no request and writes only the first batch's line.
  ai_.ClearRequests();
  Service().BackfillVectorsAsync();
  EXPECT_EQ(ai_.EmbeddingCount(), 0u);
  EXPECT_EQ(CountIn(Log(), "[Backfill] embedded 2, failed 0, of 2 records"), 5u);
}

TEST_F(InterruptedWorkTest, ARecordThatFailsIsTriedOncePerRunAndTheRunEnds) {
  options_.backfill_limit = 1;
  Store("a", "Older", "older record", At(2025, 1, 1));
  Store("b", "Newer", "newer record", At(2025, 1, 2));
  ai_.SetEmbeddingsFailure(FakeAiServer::Status(400));
  Service().BackfillVectorsAsync();
  EXPECT_EQ(ai_.EmbeddingCount(), 2u);
  EXPECT_EQ(Service().Repo().Get("a")->IndexStatus, kIndexFailed);
  EXPECT_EQ(Service().Repo().Get("b")->IndexStatus, kIndexFailed);
}

TEST_F(InterruptedWorkTest, FailedVectorsAreRetriedOnceTheAiAnswersAgain) {
  options_.vector_retry_delay = 20ms;
  options_.vector_retry_max_delay = 80ms;
  Store("a", "Older", "older record", At(2025, 1, 1));
  Store("b", "Newer", "newer record", At(2025, 1, 2));
  ai_.SetEmbeddingsFailure(FakeAiServer::Status(400));
  Service().BackfillVectorsAsync();
  ASSERT_EQ(Service().Repo().Get("a")->IndexStatus, kIndexFailed);
  ASSERT_EQ(Service().Repo().Get("b")->IndexStatus, kIndexFailed);

  // While the AI still fails, each retry pass asks for one record only and records nothing.
  ASSERT_TRUE(ai_.WaitForRequests(ai_.Requests().size() + 3));
  EXPECT_EQ(CountIn(Log(), "[Backfill] embedded 0, failed 2, of 2 records"), 1u);
  EXPECT_EQ(CountIn(Log(), "[Vector retry]"), 0u);

  ai_.SetEmbeddingsFailure(std::nullopt);
  EXPECT_TRUE(Eventually([&] {
    return Service().Repo().Get("a")->IndexStatus == kIndexIndexed &&
           Service().Repo().Get("b")->IndexStatus == kIndexIndexed;
  }));
  Settle();
  EXPECT_EQ(VectorIds(kUser), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(CountIn(Log(), "[Vector retry] embedded 1, failed 0, of 1 records"), 1u);
}

TEST_F(InterruptedWorkTest, AFailedAttemptOfProcessingArmsTheRetryToo) {
  options_.vector_retry_delay = 20ms;
  options_.vector_retry_max_delay = 80ms;
  ai_.SetEmbeddingsFailure(FakeAiServer::Status(400));
  std::string error;
  auto item = Service().Ingest("Water the plants", std::nullopt, error);
  ASSERT_TRUE(item) << error;
  ASSERT_TRUE(
      Eventually([&] { return Service().Repo().Get(item->Id)->IndexStatus == kIndexFailed; }));
  ai_.SetEmbeddingsFailure(std::nullopt);
  EXPECT_TRUE(
      Eventually([&] { return Service().Repo().Get(item->Id)->IndexStatus == kIndexIndexed; }));
  Settle();
  EXPECT_EQ(VectorIds(kUser), std::vector<std::string>{item->Id});
}

// Captures made while there is no AI are processed by the rules, found by their text and
// marked nowhere as failed; once the AI comes (a key saved), they are embedded at once, not
// after the retry's long wait, and a service that does not answer at first is asked again soon.
TEST_F(InterruptedWorkTest, RecordsCapturedWithoutAiAreEmbeddedOnceItComes) {
  options_.vector_retry_delay = 1h;
  options_.vector_retry_max_delay = 1h;
  options_.vector_quick_retry_delay = 20ms;
  UseAi(false);
  std::vector<std::string> ids;
  for (const char* text : {"Water the plants", "Call the plumber", "Buy basil seeds"}) {
    std::string error;
    auto item = Service().Ingest(text, std::nullopt, error);
    ASSERT_TRUE(item) << error;
    ids.push_back(item->Id);
  }
  Settle();
  Service().BackfillVectorsAsync();
  Service().AiAvailabilityChanged();  // still no AI: nothing to do
  Settle();
  for (const auto& id : ids) {
    auto item = Service().Repo().Get(id);
    EXPECT_EQ(item->Status, kStatusReady);
    EXPECT_EQ(item->IndexStatus, kIndexPending);
    EXPECT_FALSE(item->IndexError);
  }
  EXPECT_EQ(ai_.EmbeddingCount(), 0u);
  EXPECT_NE(Log().find("[Backfill] no AI"), std::string::npos);

  // The key is saved while the service still refuses: the first pass fails, a short wait later
  // the next one embeds them all.
  ai_.EnqueueEmbeddings(FakeAiServer::Status(503));  // the client's own two attempts
  ai_.EnqueueEmbeddings(FakeAiServer::Status(503));
  UseAi(true);
  Service().AiAvailabilityChanged();
  EXPECT_TRUE(Eventually([&] {
    for (const auto& id : ids)
      if (Service().Repo().Get(id)->IndexStatus != kIndexIndexed) return false;
    return true;
  }));
  Settle();
  auto stored = VectorIds(kUser);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(stored, ids);
}

TEST_F(InterruptedWorkTest, StoppingEndsTheRecoveryQuietlyAndNothingStartsAfterwards) {
  options_.text_ai_budget = 60s;
  options_.ai_concurrency = 1;  // so that the second record waits behind the first
  StorePending("p1", "First capture", At(2025, 6, 1, 8));
  StorePending("p2", "Second capture", At(2025, 6, 1, 9));
  ai_.EnqueueChat(FakeAiServer::Hang());
  Service().StartRecovery();
  ASSERT_TRUE(ai_.WaitForRequests(1));

  Service().StopBackground();
  Settle();
  // The record whose AI call was cut keeps its capture status for the next start; the next
  // was never reached.
  for (const char* id : {"p1", "p2"}) {
    SCOPED_TRACE(id);
    auto item = Service().Repo().Get(id);
    EXPECT_EQ(item->Status, kStatusPending);
    EXPECT_EQ(item->Title, MemoryService::kPlaceholderTitle);
  }
  EXPECT_EQ(ai_.ChatCount(), 1u);
  EXPECT_EQ(ai_.EmbeddingCount(), 0u);
  EXPECT_EQ(CountIn(Log(), "[Recovery] failed"), 0u);
  EXPECT_EQ(CountIn(Log(), "[Backfill]"), 0u);

  Service().StartRecovery();
  Settle();
  EXPECT_EQ(ai_.ChatCount(), 1u);
  EXPECT_EQ(Service().Repo().Get("p1")->Status, kStatusPending);
}

TEST_F(InterruptedWorkTest, StoppingCutsTheWaitOfTheVectorRetryTask) {
  // The retry task waits a long pause between its attempts; stopping ends that wait and the
  // task leaves the status for the next start instead of writing the time-out verdict.
  options_.retry_pause = 1h;
  ai_.SetEmbeddingsFailure(FakeAiServer::Status(400));
  std::string error;
  auto item = Service().Ingest("Water the plants", std::nullopt, error);
  ASSERT_TRUE(item) << error;
  ASSERT_TRUE(Eventually([&] { return CountIn(Log(), "[Vectorize] retrying " + item->Id) == 1; }));
  Service().StopBackground();
  Settle();
  auto stored = Service().Repo().Get(item->Id);
  EXPECT_EQ(stored->IndexStatus, kIndexFailed);
  EXPECT_NE(stored->IndexError, MemoryService::kIndexTimeoutError);
}

}  // namespace
}  // namespace engram
