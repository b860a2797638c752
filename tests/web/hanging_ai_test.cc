// An AI service that accepts requests and never answers, while far more collected messages
// wait for processing than the shared pool has threads: the API still answers, because
// request handlers have a pool of their own and the background's AI work runs a few at a time.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "accounts/auth_service.h"
#include "ai/ai_service.h"
#include "memory/collected_message.h"
#include "memory/memory_service.h"
#include "search/search_service.h"
#include "storage/item_repository.h"
#include "web/api_fixture.h"
#include "web/local_api.h"
#include "web/static_files.h"
#include "web/web_server.h"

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
    server_->Dispose();
    server_.reset();
    api_.reset();
    MemoryServiceOptions options;
    options.text_ai_budget = options.image_ai_budget = 1h;
    options.first_vectorize_budget = options.retry_budget = options.second_retry_budget = 1h;
    options.upgrade_ai_budget = options.upgrade_vectorize_budget = 1h;
    options.current_user = [] { return AuthService::CurrentUserId(); };
    AiServiceTimings timings;
    timings.chat_timeout = timings.vision_timeout = timings.embed_attempt_timeout = 1h;
    options.ai = std::make_shared<AiService>(config_, timings);
    memory_ = std::make_shared<MemoryService>(dir_.str(), config_, options);
    memory_->Repo().SetScopeUserId(std::string(kApiUser));
    App::SetMemory(memory_);
    SearchServiceOptions search_options;
    search_options.config = config_;
    search_ = std::make_shared<SearchService>(memory_->RepoPtr(), memory_->VectorsPtr(), memory_->AiPtr(),
                                              search_options);
    App::SetSearch(search_, search_);
    LocalApi::Options api_options;
    api_options.config = config_;
    api_options.static_files = StaticFiles(std::vector<PackedWebFile>{{"index.html", "<!doctype html>"}});
    api_ = std::make_unique<LocalApi>(memory_, search_, memory_->RepoPtr(), std::move(api_options));
    server_ = std::make_unique<WebServer>(0, [api = api_.get()](const HttpRequest& r) { return api->HandleAsync(r); });
    api_->SetOrigin(server_->Origin());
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
  EXPECT_EQ(memory_->IngestMessages(messages).first, kMessages);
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
