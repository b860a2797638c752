// What the account server says it offers reaches the AI client: its answer sets the offers, an
// older server's silence leaves them unknown, an unreachable one changes nothing, and while the
// server's AI is what keeps the AI off it is asked again until AI is there.

#include "accounts/server_info_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "accounts_fixture.h"
#include "ai/ai_service.h"
#include "doubles/http_double.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "support/wait_until.h"

namespace engram {
namespace {

using namespace std::chrono_literals;
using testing::HttpDouble;
using testing::RecordedRequest;
using testing::ScriptedReply;

class ServerInfoWatchTest : public testing::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    server_.SetHandler([this](const RecordedRequest& r) {
      ScriptedReply reply;
      if (r.Path() != "/api/server/info") {
        reply.status = 404;
        return reply;
      }
      std::lock_guard lock(mutex_);
      reply.body = info_;
      return reply;
    });
    config_->Update([&](Settings& s) {
      s.AuthServerUrl = server_.BaseUrl() + "/";
      s.AiUseProxy = true;
      s.AiProxyBaseUrl = "";
    });
    App::SetConfig(config_);
    AiService::SetProxyTokenProvider([] { return std::optional<std::string>("session-token"); });
  }
  void TearDown() override {
    if (watch_) watch_->Stop();
    AiService::SetProxyTokenProvider(nullptr);
    AccountsTest::TearDown();
  }
  void Answer(std::string body) {
    std::lock_guard lock(mutex_);
    info_ = std::move(body);
  }
  ServerInfoWatch& Watch(ServerInfoWatch::Options options = {}) {
    watch_ = ServerInfoWatch::Create(
        ai_, [this] { ++usable_; }, options);
    return *watch_;
  }

  HttpDouble server_;
  std::mutex mutex_;
  std::string info_;
  std::shared_ptr<AppConfig> config_ = std::make_shared<AppConfig>();
  std::shared_ptr<AiService> ai_ = std::make_shared<AiService>(config_);
  std::shared_ptr<ServerInfoWatch> watch_;
  std::atomic<int> usable_{0};
};

TEST_F(ServerInfoWatchTest, TheServersAnswerSetsWhatTheProxiesOffer) {
  struct Case {
    const char* name;
    std::string body;
    AccountServerOffers offers;
    bool enabled;
  } cases[] = {
      {"no AI, no speech",
       R"({"success":true,"ai":false,"speech_to_text":false})",
       {false, false},
       false},
      {"both", R"({"success":true,"ai":true,"speech_to_text":true})", {true, true}, true},
      {"an older server says nothing", R"({"success":true,"registration_open":true})", {}, true},
      {"not booleans", R"({"success":true,"ai":"no","speech_to_text":0})", {}, true},
  };
  auto& watch = Watch();
  for (const auto& c : cases) {
    Answer(c.body);
    watch.CheckNow();
    EXPECT_EQ(ai_->AccountServerOffersNow(), c.offers) << c.name;
    EXPECT_EQ(ai_->Enabled(), c.enabled) << c.name;
  }

  // An unreachable server changes nothing of what it said last.
  Answer(R"({"success":true,"ai":false,"speech_to_text":true})");
  watch.CheckNow();
  config_->Update([](Settings& s) { s.AuthServerUrl = "http://127.0.0.1:1"; });
  watch.CheckNow();
  EXPECT_EQ(ai_->AccountServerOffersNow(), (AccountServerOffers{false, true}));
  // No account server at all: nothing is known.
  config_->Update([](Settings& s) { s.AuthServerUrl = ""; });
  watch.CheckNow();
  EXPECT_EQ(ai_->AccountServerOffersNow(), AccountServerOffers{});
  // Each check that turned the AI on said so: "both", and forgetting the server's "no".
  EXPECT_EQ(usable_.load(), 2);
}

TEST_F(ServerInfoWatchTest, AServerWithoutAiIsAskedAgainUntilItHasSome) {
  Answer(R"({"success":true,"ai":false,"speech_to_text":false})");
  auto& watch = Watch({20ms});
  watch.CheckSoon();
  ASSERT_TRUE(server_.WaitForRequests(3));
  EXPECT_FALSE(ai_->Enabled());
  EXPECT_EQ(usable_.load(), 0);

  // The owner restarts it with an AI service: the next check turns the AI on and says so once.
  Answer(R"({"success":true,"ai":true,"speech_to_text":false})");
  EXPECT_TRUE(testing::WaitUntil([&] { return usable_.load() != 0; }));
  EXPECT_EQ(usable_.load(), 1);
  EXPECT_TRUE(ai_->Enabled());
  EXPECT_FALSE(ai_->SpeechToTextOffered());
}

}  // namespace
}  // namespace engram
