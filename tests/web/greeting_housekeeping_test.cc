// The greeting, the proactive message and housekeeping, with the clock pinned and the
// housekeeping waits run by hand.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "settings/app_config.h"
#include "support/time_zones.h"
#include "web/public_item.h"
#include "web/review_fixture.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;

constexpr Ticks kDay = std::chrono::hours(24);

// ---- Greeting ----

TEST_F(ReviewTest, GreetingWithoutRecordsIsTheFallback) {
  Json j = Get("/api/greeting").json();
  EXPECT_EQ(j["text"], "Hello! What would you like to remember today?");
  EXPECT_TRUE(j["ref_id"].is_null());
}

TEST_F(ReviewTest, GreetingQuotesATodoThenATitle) {
  // Newest first: "b" has a to-do with two '|' (not quotable), "a" an older plain to-do.
  Add("a", "Older", "x", 2h, std::string("  \"buy a present for grandma's birthday party.\"  "));
  Add("b", "Newer title", "x", 1h, std::string("a | b | c"));
  Json j = Get("/api/greeting").json();
  // Cut at the end of a word, and said to be cut.
  EXPECT_EQ(j["text"], "Still on your list: \u201c" + std::string("buy a present for…") + "\u201d");
  EXPECT_EQ(j["ref_id"], "a");
}

// Ages are local calendar days, in every zone: 23:30 is "yesterday" at 00:30, also across the
// short and the long day of a DST change.
TEST_F(ReviewTest, GreetingSaysHowOldTheQuotedTitleIs) {
  struct Civil {
    int month, day, hour, minute;
  };
  struct Case {
    Civil now;
    Civil created;
    std::string when;
  };
  const Case cases[] = {
      {{3, 29, 0, 30}, {3, 28, 23, 30}, "yesterday"},
      {{3, 29, 0, 30}, {3, 29, 0, 10}, "today"},
      {{3, 29, 0, 30}, {3, 29, 5, 0}, "today"},  // created "in the future"
      {{3, 29, 23, 59}, {3, 28, 0, 0}, "yesterday"},
      {{3, 29, 12, 0}, {3, 29, 0, 0}, "today"},
      {{3, 29, 12, 0}, {3, 26, 0, 0}, "3 d."},
      {{10, 26, 0, 30}, {10, 25, 0, 30}, "yesterday"},
      {{11, 2, 0, 10}, {11, 1, 23, 50}, "yesterday"},
  };
  int n = 0;
  for (const char* zone : kTestZones) {
    ZoneScope pinned(zone);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.when + " " + std::to_string(n));
      const std::string id = "r" + std::to_string(n++);
      clock_->Set(LocalAt(2026, c.now.month, c.now.day, c.now.hour, c.now.minute));
      const Instant created =
          LocalAt(2026, c.created.month, c.created.day, c.created.hour, c.created.minute);
      // Only this record has a quotable text: the earlier ones are gone.
      for (const auto& item : memory_->Repo().All()) memory_->Repo().Delete(item.Id);
      Add(id, "Tea\twith   Sam", "x", clock_->Now() - created, std::string("x | y | z"));
      Json j = Get("/api/greeting").json();
      EXPECT_EQ(j["text"], c.when + " \u2014 you noted \u201cTea with Sam\u201d");
      EXPECT_EQ(j["ref_id"], id);
    }
  }
}

TEST_F(ReviewTest, GreetingNeverQuotesASavedReport) {
  Add("note", "Tea with Sam", "x", 3h);
  Add("report", "2026-03-23 to 2026-03-29 review", "In the last 7 days you captured", 1h,
      std::nullopt, std::string(LocalApi::kReportOrigin));
  Json j = Get("/api/greeting").json();
  EXPECT_EQ(j["ref_id"], "note");
}

// ---- Proactive message ----

class ProactiveTest : public ReviewTest {
 protected:
  void SetUp() override {
    ReviewTest::SetUp();
    config_->Update([](Settings& s) { s.ProactiveChat = true; });
  }
  Json Messages() { return Get("/api/proactive").json()["messages"]; }
  // The note the last AI request was about (the prompt ends with the note's content).
  std::string LastPrompt() {
    auto requests = ai_.ChatRequests();
    return requests.empty() ? "" : requests.back().body;
  }
};

TEST_F(ProactiveTest, OffMeansNoMessageAndNoAiCall) {
  config_->Update([](Settings& s) { s.ProactiveChat = false; });
  Add("a", "Garden", "water the tomatoes", 1h);
  EXPECT_TRUE(Messages().empty());
  // On, but the AI is off: nothing either.
  config_->Update([](Settings& s) { s.ProactiveChat = true; });
  SetAi(false);
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(ai_.ChatCount(), 0u);
}

TEST_F(ProactiveTest, AtMostOneMessageEveryThreeMinutesAboutAnotherRecord) {
  Add("a", "Garden", "water the tomatoes", 2h);
  Add("b", "Books", "return the library books", 1h);
  Add("rep", "Report", "a weekly report", 30min, std::nullopt,
      std::string(LocalApi::kReportOrigin));
  Add("blank", "Blank", "  ", 10min);
  ai_.SetDefaultChat(FakeAiServer::Chat("Did you return the books?"));
  Json first = Messages();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], "Did you return the books?");
  EXPECT_NE(LastPrompt().find("return the library books"), std::string::npos);
  // Two minutes later: nothing, and no AI call.
  clock_->Advance(2min);
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(ai_.ChatCount(), 1u);
  // Three minutes after the first: a message about the other record.
  clock_->Advance(1min);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_NE(LastPrompt().find("water the tomatoes"), std::string::npos);
  EXPECT_NE(LogText().find("Proactive message: Did you return the books?"), std::string::npos);
}

TEST_F(ProactiveTest, OnlyCandidateIsPickedAgain) {
  Add("a", "Garden", "water the tomatoes", 2h);
  ASSERT_EQ(Messages().size(), 1u);
  clock_->Advance(3min);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_NE(LastPrompt().find("water the tomatoes"), std::string::npos);
}

TEST_F(ProactiveTest, RecentChatShortAnswersAndFailuresGiveNothing) {
  Add("a", "Garden", "water the tomatoes", 2h);
  // A chat message four minutes ago: the user is chatting.
  ASSERT_TRUE(Chat().AppendChat("c1", "user", std::string("hi"), clock_->Now() - 4min));
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(ai_.ChatCount(), 0u);
  clock_->Advance(2min);
  // One character: nothing, and the state stays, so the next request may try at once.
  ai_.EnqueueChat(FakeAiServer::Chat(" ! "));
  EXPECT_TRUE(Messages().empty());
  ai_.EnqueueChat(FakeAiServer::Status(500));
  EXPECT_TRUE(Messages().empty());
  EXPECT_NE(LogText().find("Proactive message failed: "), std::string::npos);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(ai_.ChatCount(), 3u);
}

TEST_F(ProactiveTest, AiTimeoutGivesNothing) {
  Rebuild(200ms);
  config_->Update([](Settings& s) { s.ProactiveChat = true; });
  Add("a", "Garden", "water the tomatoes", 2h);
  ai_.EnqueueChat(FakeAiServer::Hang());
  EXPECT_TRUE(Messages().empty());
  EXPECT_NE(LogText().find("Proactive message failed: "), std::string::npos);
}

// ---- Housekeeping ----

class HousekeepingTest : public ReviewTest {
 protected:
  Json Tidy() { return Json::parse(api_->Housekeeping().TidyAsync().Body); }
  // Old plain records, one a day from 40 days ago on.
  void AddOld(int n) {
    for (int i = 0; i < n; ++i)
      Add("old" + std::to_string(i), "Old " + std::to_string(i), "text", kDay * (40 + i));
  }
  void AddChat(int n, Ticks age) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(Chat().AppendChat("chat" + std::to_string(i), "user", std::string("m"),
                                    clock_->Now() - age));
    }
  }
  std::string Answer(const std::vector<std::string>& ids, const std::string& keep = "14") {
    Json list = Json::array();
    for (const auto& id : ids) list.push_back(Json{{"id", id}, {"snooze", true}});
    return "Sure: {\"keep_chat_days\": " + keep + ", \"items\": " + list.dump() + "} done";
  }
  bool Exists(const std::string& id) { return memory_->Repo().Get(id).has_value(); }
};

TEST_F(HousekeepingTest, OnlyOldPlainRecordsAreShownAndOnlyThreeNamedOnesGo) {
  AddOld(5);
  Add("todo", "With to-do", "x", kDay * 45, std::string("call"));
  Add("report", "Report", "x", kDay * 45, std::nullopt, std::string(LocalApi::kReportOrigin));
  Add("new", "New", "x", kDay * 20);
  ai_.EnqueueChat(FakeAiServer::Chat(Answer({"old0", "old1", "old2", "old3", "old4"})));
  Json j = Tidy();
  EXPECT_EQ(
      j,
      Json::parse(
          R"({"ok":true,"chat_keep_days":14,"chat_removed":0,"memories_removed":3,"candidates":5})"));
  EXPECT_FALSE(Exists("old0"));
  EXPECT_FALSE(Exists("old2"));
  EXPECT_TRUE(Exists("old3"));
  EXPECT_TRUE(Exists("todo"));
  EXPECT_TRUE(Exists("report"));
  const std::string prompt = ai_.ChatRequests().back().body;
  EXPECT_NE(prompt.find("- id old4 | Old 4 | created "), std::string::npos);
  for (const char* id : {"todo", "report", "id new"})
    EXPECT_EQ(prompt.find(id), std::string::npos) << id;
  EXPECT_NE(
      LogText().find(
          "Housekeeping: kept 14 days of chat, removed 0 chat rows and 3 records (5 candidates)"),
      std::string::npos);
}

// What a pass deleted is logged record by record and shown by the review: titles and times.
TEST_F(HousekeepingTest, TheReviewShowsWhatTheLastPassDeleted) {
  EXPECT_TRUE(Get("/api/review/digest").json()["tidy"].is_null());
  AddOld(4);
  ai_.EnqueueChat(FakeAiServer::Chat(Answer({"old1", "old3"})));
  ASSERT_EQ(Tidy()["memories_removed"], 2);
  for (const char* line : {"Housekeeping removed the record the AI picked: \"Old 1\" (old1)",
                           "Housekeeping removed the record the AI picked: \"Old 3\" (old3)"})
    EXPECT_NE(LogText().find(line), std::string::npos) << line;
  Json tidy = Get("/api/review/digest").json()["tidy"];
  ASSERT_TRUE(tidy.is_object()) << tidy.dump();
  EXPECT_EQ(tidy["at"], FormatApiTime(clock_->Now()));
  ASSERT_EQ(tidy["records"].size(), 2u);
  EXPECT_EQ(tidy["records"][0]["title"], "Old 1");
  EXPECT_EQ(tidy["records"][1]["title"], "Old 3");
  EXPECT_EQ(tidy["records"][1]["id"], "old3");
  EXPECT_EQ(tidy["records"][0]["removed_at"], FormatApiTime(clock_->Now()));

  // The next pass that deletes nothing says so: the list is the last pass's.
  clock_->Advance(std::chrono::hours(6));
  ai_.EnqueueChat(FakeAiServer::Chat(Answer({})));
  ASSERT_EQ(Tidy()["memories_removed"], 0);
  tidy = Get("/api/review/digest").json()["tidy"];
  EXPECT_EQ(tidy["at"], FormatApiTime(clock_->Now()));
  EXPECT_TRUE(tidy["records"].empty());
}

TEST_F(HousekeepingTest, ANameThatIsNoCandidateUsesUpAPlace) {
  AddOld(3);
  Add("new", "New", "x", kDay * 2);
  ai_.EnqueueChat(FakeAiServer::Chat(Answer({"new", "old0", "old1", "old2"})));
  Json j = Tidy();
  EXPECT_EQ(j["memories_removed"], 2);
  EXPECT_TRUE(Exists("new"));
  EXPECT_TRUE(Exists("old2"));
  // Elements without the flag set to JSON true count for nothing.
  clock_->Advance(std::chrono::hours(6));
  ai_.EnqueueChat(FakeAiServer::Chat(
      R"({"items":[{"id":"old2","snooze":"true"},{"id":"old2"},"old2",{"id":"old2","snooze":1}]})"));
  EXPECT_EQ(Tidy()["memories_removed"], 0);
  EXPECT_TRUE(Exists("old2"));
}

TEST_F(HousekeepingTest, KeepDaysAreClamped) {
  AddOld(1);
  struct Case {
    std::string keep;
    int days;
  };
  const Case cases[] = {{"3", 7},     {"365", 90},  {"\"20\"", 30},
                        {"null", 30}, {"12.5", 30}, {"99999999999", 30}};
  for (const auto& c : cases) {
    ai_.EnqueueChat(FakeAiServer::Chat(Answer({}, c.keep)));
    Json j = Tidy();
    EXPECT_EQ(j["chat_keep_days"], c.days) << c.keep;
    clock_->Advance(std::chrono::hours(6));
  }
  ai_.EnqueueChat(FakeAiServer::Chat(R"({"items": []})"));
  EXPECT_EQ(Tidy()["chat_keep_days"], 30);
}

TEST_F(HousekeepingTest, SkipsAndFailures) {
  // Nothing old and 49 chat rows: nothing to do, no AI call.
  AddChat(49, kDay * 100);
  EXPECT_EQ(Tidy(), Json::parse(R"({"ok":false,"skipped":"Nothing to tidy."})"));
  EXPECT_EQ(ai_.ChatCount(), 0u);
  // 50 rows: the AI is asked even without candidates; rows older than the kept days go, the
  // newest 100 always stay (all 50 here).
  ASSERT_TRUE(Chat().AppendChat("one-more", "user", std::string("m"), clock_->Now() - kDay * 100));
  ai_.EnqueueChat(FakeAiServer::Chat("no json here"));
  EXPECT_EQ(Tidy(), Json::parse(R"({"ok":false,"skipped":"The AI answer held no JSON object."})"));
  EXPECT_EQ(ai_.ChatCount(), 1u);
  EXPECT_EQ(Chat().CountChat(), 50);
  // A broken object and a failing AI: the failed reply, nothing removed.
  AddOld(1);
  ai_.EnqueueChat(FakeAiServer::Chat(R"({"items": [ )"
                                     "}"));
  Json broken = Tidy();
  EXPECT_EQ(broken["ok"], false);
  EXPECT_EQ(broken["skipped"], "Tidying failed.");
  EXPECT_TRUE(broken["error"].is_string());
  ai_.EnqueueChat(FakeAiServer::Status(500));
  EXPECT_EQ(Tidy()["skipped"], "Tidying failed.");
  EXPECT_TRUE(Exists("old0"));
  EXPECT_NE(LogText().find("Housekeeping failed: "), std::string::npos);
  // The AI off.
  SetAi(false);
  EXPECT_EQ(Tidy()["skipped"], "AI is not available.");
  SetAi(true);
  // A completed pass; the next one within six hours is too soon.
  ai_.EnqueueChat(FakeAiServer::Chat(Answer({})));
  EXPECT_EQ(Tidy()["ok"], true);
  EXPECT_EQ(Tidy()["skipped"], "The last tidy was less than 6 hours ago.");
  clock_->Advance(std::chrono::hours(6));
  ai_.EnqueueChat(FakeAiServer::Chat(Answer({})));
  EXPECT_EQ(Tidy()["ok"], true);
  // AutoTidy off.
  config_->Update([](Settings& s) { s.AutoTidy = false; });
  EXPECT_EQ(Tidy(), Json::parse(R"({"ok":false,"skipped":"AutoTidy is off."})"));
}

TEST_F(HousekeepingTest, LoopWaitsThenTidiesEverySixHoursWhileAutoTidyIsOn) {
  AddOld(2);
  config_->Update([](Settings& s) { s.AutoTidy = false; });
  api_->StartHousekeeping();
  api_->StartHousekeeping();  // once only
  EXPECT_EQ(scheduler_.Delays(), std::vector<std::chrono::milliseconds>{std::chrono::minutes(3)});
  // Off: the pass does nothing, the loop goes on.
  ASSERT_TRUE(scheduler_.RunNext());
  EXPECT_EQ(ai_.ChatCount(), 0u);
  EXPECT_EQ(scheduler_.Delays().back(), std::chrono::milliseconds(std::chrono::hours(6)));
  // Turned on: it takes effect at the next tick.
  config_->Update([](Settings& s) { s.AutoTidy = true; });
  ai_.EnqueueChat(FakeAiServer::Chat(Answer({"old1"})));
  ASSERT_TRUE(scheduler_.RunNext());
  EXPECT_EQ(ai_.ChatCount(), 1u);
  EXPECT_FALSE(Exists("old1"));
  // A failing pass is logged and the loop goes on.
  clock_->Advance(std::chrono::hours(6));
  ai_.EnqueueChat(FakeAiServer::Status(500));
  ASSERT_TRUE(scheduler_.RunNext());
  EXPECT_EQ(scheduler_.Delays().size(), 4u);
  // Stopped: a wait that still fires does nothing, and no further wait is scheduled.
  api_->StopHousekeeping();
  ASSERT_TRUE(scheduler_.RunNext());
  EXPECT_EQ(ai_.ChatCount(), 2u);
  EXPECT_EQ(scheduler_.Delays().size(), 4u);
  api_->StartHousekeeping();
  EXPECT_EQ(scheduler_.Delays().size(), 4u);
}

TEST_F(HousekeepingTest, StoppingCancelsARunningPass) {
  AddOld(1);
  ai_.EnqueueChat(FakeAiServer::Hang());
  api_->StartHousekeeping();
  auto pass = std::async(std::launch::async, [&] { return scheduler_.RunNext(); });
  ASSERT_TRUE(ai_.WaitForRequests(1, 60s));
  api_->StopHousekeeping();  // returns once the pass has ended
  EXPECT_TRUE(pass.get());
  EXPECT_NE(LogText().find("Housekeeping failed: the operation was cancelled"), std::string::npos);
  EXPECT_TRUE(Exists("old0"));
}

TEST_F(HousekeepingTest, StoppingNeverWaitsOutAPause) {
  // The real timer service and the real six-hour and three-minute waits.
  LocalApi::Options options;
  options.config = config_;
  options.static_files = StaticFiles(std::vector<PackedWebFile>{{"index.html", "<!doctype html>"}});
  LocalApi api(memory_, search_, memory_->RepoPtr(), std::move(options));
  api.StartHousekeeping();
  api.StopHousekeeping();
  api.StopHousekeeping();
  EXPECT_EQ(ai_.ChatCount(), 0u);
}

}  // namespace
}  // namespace engram::testing
