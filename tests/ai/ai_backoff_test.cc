// When the client stops sending to an AI service that keeps failing, and when it tries again.

#include "ai/ai_backoff.h"

#include <gtest/gtest.h>

#include "ai/ai_service.h"
#include "doubles/fake_ai_server.h"
#include "settings/app_config.h"

namespace engram {
namespace {

using namespace std::chrono_literals;
using testing::FakeAiServer;

class AiBackoffTest : public ::testing::Test {
 protected:
  AiBackoff::Options Options() {
    AiBackoff::Options o;
    o.failures_to_back_off = 3;
    o.first_delay = 10s;
    o.max_delay = 25s;
    o.clock = clock_;
    return o;
  }
  void Fail(AiBackoff& b, int times) {
    for (int i = 0; i < times; ++i) {
      auto pass = b.TryPass();
      ASSERT_TRUE(pass);
      pass->Failed();
    }
  }
  void Advance(std::chrono::milliseconds d) {
    clock_->Advance(std::chrono::duration_cast<Ticks>(d));
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(Instant{});
};

TEST_F(AiBackoffTest, FailuresInARowBackOffAndOneCheckAtATimeDecides) {
  AiBackoff b(Options());
  int recovered = 0;
  b.Resumed().Add([&] { ++recovered; });

  // An answer in between starts the count again; a refusal such as 401 is an answer.
  Fail(b, 2);
  b.TryPass()->Answered();
  Fail(b, 2);
  EXPECT_FALSE(b.BackingOff());
  Fail(b, 1);
  ASSERT_TRUE(b.BackingOff());
  EXPECT_FALSE(b.TryPass());
  EXPECT_EQ(b.RetryIn(), 10s);

  // The wait passes: one check goes, the others are still refused while it runs.
  Advance(10s);
  EXPECT_EQ(b.RetryIn(), 0ms);
  auto check = b.TryPass();
  ASSERT_TRUE(check);
  EXPECT_FALSE(b.TryPass());
  EXPECT_EQ(b.RetryIn(), 10s);
  // A check that fails doubles the wait, up to the maximum.
  check->Failed();
  EXPECT_EQ(b.RetryIn(), 20s);
  Advance(20s);
  b.TryPass()->Failed();
  EXPECT_EQ(b.RetryIn(), 25s);

  // A check dropped without a verdict (its caller gave up) frees the slot and changes nothing.
  Advance(25s);
  b.TryPass().reset();
  EXPECT_TRUE(b.BackingOff());
  EXPECT_EQ(b.RetryIn(), 0ms);

  // A call let through before the back-off that fails late does not lengthen the wait.
  EXPECT_EQ(recovered, 0);
  auto answer = b.TryPass();
  ASSERT_TRUE(answer);
  answer->Answered();
  EXPECT_FALSE(b.BackingOff());
  EXPECT_EQ(recovered, 1);
  auto early = b.TryPass();
  Fail(b, 3);
  ASSERT_TRUE(b.BackingOff());
  early->Failed();
  EXPECT_EQ(b.RetryIn(), 10s);

  // The connection test is never refused; its answer ends the back-off at once.
  auto forced = b.TryPass(/*forced=*/true);
  ASSERT_TRUE(forced);
  forced->Answered();
  EXPECT_FALSE(b.BackingOff());
  EXPECT_EQ(recovered, 2);

  // Settings saved: the back-off ends at once.
  Fail(b, 3);
  ASSERT_TRUE(b.BackingOff());
  b.Reset();
  EXPECT_FALSE(b.BackingOff());
  EXPECT_TRUE(b.TryPass());
  EXPECT_EQ(recovered, 3);
}

// A service that accepts and never answers: after a few calls that time out, chats are refused
// at once and embeddings give nothing, with no request sent; the connection test still goes
// and, once answered, lets calls through again.
TEST(AiServiceBackoff, AHangingServiceIsLeftAloneUntilItAnswers) {
  FakeAiServer server{"/v1", 8};
  auto config = std::make_shared<AppConfig>();
  config->Update([&](Settings& s) {
    s.AiUseProxy = false;
    s.ApiKey = "sk-test";
    s.BaseUrl = server.Origin();
    s.Model = "chat-model";
    s.EmbeddingModel = "embed-model";
  });
  AiServiceTimings t;
  t.embed_attempt_timeout = 50ms;
  t.embed_retry_pause = 1ms;
  t.backoff.failures_to_back_off = 3;
  t.backoff.first_delay = 1h;
  AiService ai(config, t);
  server.SetDefaultChat(FakeAiServer::Hang());
  server.SetEmbeddingsFailure(FakeAiServer::Hang());

  for (int i = 0; i < 3; ++i) {
    CancellationSource budget;
    budget.CancelAfter(50ms);
    EXPECT_THROW(ai.ChatAsync({{"user", "q"}}, false, budget.Token()), OperationCancelled);
  }
  ASSERT_TRUE(ai.Backoff().BackingOff());
  const std::size_t sent = server.Requests().size();
  EXPECT_THROW(ai.ChatAsync({{"user", "q"}}, false), AiUnavailable);
  EXPECT_THROW(ai.ChatVisionAsync(R"([{"type":"text","text":"q"}])", true, 500), AiUnavailable);
  EXPECT_FALSE(ai.TryEmbedAsync({"one"}));
  EXPECT_EQ(server.Requests().size(), sent);

  server.SetDefaultChat(FakeAiServer::Chat("pong"));
  EXPECT_TRUE(ai.PingAsync().Ok);
  EXPECT_FALSE(ai.Backoff().BackingOff());
  EXPECT_EQ(ai.ChatAsync({{"user", "q"}}, false), "pong");
}

}  // namespace
}  // namespace engram
