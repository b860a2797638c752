/*
 * Drives MeetingSummarizer against a fake chat server and inspects the requests that really went
 * out. The fixture builds the AI service and decodes recorded requests, so the tests can compare
 * both the returned summary and the messages sent. They cover sending nothing, the two forms of
 * the user message and a failing server.
 */
#include "meeting/meeting_summarizer.h"

#include <gtest/gtest.h>

#include "ai/ai_service.h"
#include "doubles/fake_ai_server.h"
#include "settings/app_config.h"
#include "util/json.h"

namespace engram::testing {
namespace {

class MeetingSummarizerTest : public ::testing::Test {
 protected:
  // Both variants point at the fake server, so a stray request from the switched-off one would
  // still raise ChatCount.
  std::shared_ptr<AiService> Ai(bool on) {
    Settings s;
    s.AiUseProxy = false;
    s.ApiKey = on ? "sk-test" : "";
    s.BaseUrl = ai_.BaseUrl();
    return std::make_shared<AiService>(std::make_shared<AppConfig>(s));
  }
  // The (role, content) pairs of the n-th chat request.
  std::vector<std::pair<std::string, std::string>> Messages(std::size_t n) {
    // n counts from 0 in the order the requests arrived. A body that does not parse is replaced by
    // an empty Json.
    auto body = TryParseJson(ai_.ChatRequests().at(n).body).value_or(Json());
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : body["messages"])
      out.emplace_back(m["role"].get<std::string>(), m["content"].get<std::string>());
    return out;
  }

  FakeAiServer ai_;
};

TEST_F(MeetingSummarizerTest, NothingIsSentWithoutAiOrTranscript) {
  EXPECT_EQ(MeetingSummarizer(Ai(false)).SummarizeAsync("we met", std::nullopt,
                                                        CancellationToken::None()),
            "");
  EXPECT_EQ(
      MeetingSummarizer(Ai(true)).SummarizeAsync(" \n\t ", std::nullopt, CancellationToken::None()),
      "");
  EXPECT_EQ(ai_.ChatCount(), 0u);
}

TEST_F(MeetingSummarizerTest, SendsTheInstructionAndTheTranscriptWithAnyPreviousSummary) {
  ai_.SetDefaultChat(FakeAiServer::Chat("Topic: Budget\n## Summary\n- agreed"));
  MeetingSummarizer summarizer(Ai(true));
  EXPECT_EQ(summarizer.SummarizeAsync("first words", std::nullopt, CancellationToken::None()),
            "Topic: Budget\n## Summary\n- agreed");
  EXPECT_EQ(summarizer.SummarizeAsync("more words", std::string(), CancellationToken::None()),
            "Topic: Budget\n## Summary\n- agreed");
  EXPECT_EQ(
      summarizer.SummarizeAsync("all words", std::string("old summary"), CancellationToken::None()),
      "Topic: Budget\n## Summary\n- agreed");
  // Stops the test here if a request is absent, because the checks below index requests 0 to 2.
  ASSERT_EQ(ai_.ChatCount(), 3u);

  auto first = Messages(0);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], std::make_pair(std::string("system"),
                                     std::string(MeetingSummarizer::SystemInstruction())));
  EXPECT_EQ(first[1].first, "user");
  EXPECT_EQ(first[1].second, MeetingSummarizer::BuildUserMessage("first words", std::nullopt));
  EXPECT_NE(first[1].second.find("first words"), std::string::npos);

  // An empty previous summary still takes the form with a previous summary.
  EXPECT_EQ(Messages(1)[1].second,
            MeetingSummarizer::BuildUserMessage("more words", std::string()));
  // Guards the check above: if both forms gave the same text, it could not tell an empty previous
  // summary from none.
  EXPECT_NE(MeetingSummarizer::BuildUserMessage("x", std::string()),
            MeetingSummarizer::BuildUserMessage("x", std::nullopt));
  auto third = Messages(2)[1].second;
  // The old summary has to come before the transcript. A missing old summary fails as well, since
  // find then returns npos, the largest value.
  EXPECT_LT(third.find("old summary"), third.find("all words"));
  auto body = TryParseJson(ai_.ChatRequests().at(0).body).value_or(Json());
  EXPECT_FALSE(body.contains("response_format"));
}

TEST_F(MeetingSummarizerTest, AFailedRequestReachesTheCaller) {
  // The error must come out as an exception, not as the empty string that stands for nothing to
  // summarise.
  ai_.EnqueueChat(FakeAiServer::Status(500));
  MeetingSummarizer summarizer(Ai(true));
  EXPECT_ANY_THROW(summarizer.SummarizeAsync("words", std::nullopt, CancellationToken::None()));
}

}  // namespace
}  // namespace engram::testing
