// An AI service that accepts requests and never answers, while far more collected messages
// wait for processing than the shared pool has threads: the API still answers, because
// request handlers have a pool of their own and the background's AI work runs a few at a time.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ai/ai_service.h"
#include "memory/collected_message.h"
#include "memory/memory_service.h"
#include "storage/item_repository.h"
#include "web/api_fixture.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;

// More than the shared executor's 512 threads.
constexpr int kMessages = 600;

class HangingAiTest : public ApiTest {
 protected:
  // The app's services as start-up wires them (default pools), with budgets so long that every
  // AI call started during the test is still waiting at its end.
  void UseServicesThatWaitOnTheAi() {
    MemoryServiceOptions options;
    options.text_ai_budget = options.image_ai_budget = 1h;
    options.first_vectorize_budget = options.retry_budget = options.second_retry_budget = 1h;
    options.upgrade_ai_budget = options.upgrade_vectorize_budget = 1h;
    AiServiceTimings timings;
    timings.chat_timeout = timings.vision_timeout = timings.embed_attempt_timeout = 1h;
    options.ai = std::make_shared<AiService>(config_, timings);
    BuildServices(std::move(options));
  }
  void TearDown() override {
    // Stopping cuts the AI calls still waiting; what was queued ends without calling.
    if (memory_) memory_->StopBackground();
    ApiTest::TearDown();
  }
};

TEST_F(HangingAiTest, HealthAndCapturesAreAnsweredWhileEveryAiCallHangs) {
  ai_.SetDefaultChat(FakeAiServer::Hang());
  ai_.SetEmbeddingsFailure(FakeAiServer::Hang());
  UseServicesThatWaitOnTheAi();

  std::vector<CollectedMessage> messages(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    messages[i].Type = MessageType::kSms;
    messages[i].Source = "sms";
    messages[i].SourceId = std::to_string(i);
    messages[i].From = "+4915100000" + std::to_string(i);
    messages[i].Body = "Text message number " + std::to_string(i);
    messages[i].Category = MessageCategory::kFamily;
  }
  EXPECT_EQ(memory_->IngestMessages(messages, kApiUser).inserted, kMessages);
  // The background is now stuck in the AI.
  ASSERT_TRUE(ai_.WaitForRequests(1));

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ApiReply health = Get("/api/health");
    EXPECT_EQ(health.status, 200) << health.body;
    ApiReply capture = Capture(CaptureBody("Captured while the AI hangs " + std::to_string(round)));
    EXPECT_EQ(capture.status, 202) << capture.body;
  }
  // The AI was asked a few things at a time, not once per message.
  EXPECT_LE(ai_.Requests().size(), 8u);
  EXPECT_EQ(memory_->Repo().Count(), kMessages + 5);
}

}  // namespace
}  // namespace engram::testing
