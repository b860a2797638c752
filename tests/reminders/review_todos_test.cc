// The review's to-do lists and actions over HTTP, against the real reminder service.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "reminders/reminder_service.h"
#include "reminders/reminders_fixture.h"
#include "support/time_zones.h"
#include "web/review_fixture.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;

class ReviewTodosTest : public WithReminders<ReviewTest> {
 protected:
  void Todo(const std::string& id, const std::string& todo, std::vector<std::string> tags = {}) {
    Item item = TodoItem(id, todo, std::move(tags), FloorToMicros(clock_->Now() - 1h));
    memory_->Repo().Insert(item);
  }
  Json Open(const Json& digest, const std::string& id) {
    for (const auto& t : digest["todos_open"]) {
      if (t["id"] == id) return t;
    }
    return Json();
  }
};

TEST_F(ReviewTodosTest, OpenAndDoneLists) {
  Todo("plain", "water plants", {" ", " garden "});
  Todo("habit", "stretch");
  Todo("twice", "call mum");
  Todo("rated", "pay rent");
  Todo("closed", "book flights");
  reminders_->SavePlans(
      {{"habit", ReminderService::Plan{"habit", 60, clock_->Now() + 1h, std::nullopt}},
       {"twice", ReminderService::Plan{"nudge", 60, clock_->Now() + 1h, std::nullopt}}},
      clock_->Now());
  reminders_->MarkReminded({"twice"});
  reminders_->MarkReminded({"twice"});
  // Closed with a rating decision: the how text loses the rating prefix; a plain close has none.
  reminders_->Drop("rated", "rated: soon");
  reminders_->Complete("closed");

  Json j = Get("/api/review/digest").json();
  EXPECT_EQ(
      Open(j, "plain"),
      Json::parse(
          R"({"id":"plain","title":"Title plain","todo":"water plants","category":"garden","habit":false,"paused":null,"snoozed":false})"));
  EXPECT_EQ(Open(j, "habit")["habit"], true);
  EXPECT_EQ(Open(j, "habit")["category"], "Other");
  // A reminder that went off twice is a habit whatever its mode.
  EXPECT_EQ(Open(j, "twice")["habit"], true);
  // The short list carries the first three keys only.
  ASSERT_EQ(j["todos"].size(), j["todos_open"].size());
  for (const auto& t : j["todos"]) EXPECT_EQ(t.size(), 3u);
  ASSERT_EQ(j["todos_done"].size(), 2u);
  for (const auto& d : j["todos_done"]) {
    EXPECT_TRUE(d["done_at"].is_string());
    if (d["id"] == "closed") {
      EXPECT_EQ(d["text"], "book flights");
      EXPECT_TRUE(d["how"].is_null());
    } else {
      EXPECT_EQ(d["id"], "rated");
      EXPECT_EQ(d["how"], "soon");
    }
  }

  // Done through the review: the reminder closes, the record's to-do goes.
  auto done = PostJson("/api/review/todo", R"({"id":"plain","action":"done"})");
  ASSERT_EQ(done.status, 200) << done.body;
  Json after = done.json()["digest"];
  EXPECT_TRUE(Open(after, "plain").is_null());
  EXPECT_EQ(memory_->Repo().Get("plain")->Todo, std::nullopt);
  EXPECT_EQ(after["todos_done"].size(), 3u);
  EXPECT_EQ(after["summary"], "5 records, 47 chars, 3 done, 2 open");
}

// An AI that fails is no decision of the user's: after two firings it could not judge, the
// to-do stays open on the record, is not listed as done, and the review says its reminders
// are paused.
TEST_F(ReviewTodosTest, AFailingAiLeavesTheTodoOpenAndTheReviewSaysRemindersArePaused) {
  Todo("bank", "Call the bank tomorrow at 9");
  reminders_->SavePlans({{"bank", ReminderService::Plan{"nudge", 30, clock_->Now(), std::nullopt}}},
                        clock_->Now());
  ai_.SetDefaultChat(FakeAiServer::Status(500));
  reminders_->RunOnceAsync();
  clock_->Advance(30min);
  reminders_->RunOnceAsync();
  EXPECT_EQ(reminders_->LoadStates()["bank"].RemindedCount, 2);

  Json digest = Get("/api/review/digest").json();
  EXPECT_TRUE(digest["todos_done"].empty()) << digest.dump();
  EXPECT_EQ(Open(digest, "bank")["paused"], "reminders paused: the AI could not be reached");
  EXPECT_EQ(memory_->Repo().Get("bank")->Todo, std::string("Call the bank tomorrow at 9"));
  Json list = Get("/api/reminders").json();
  ASSERT_EQ(list["total"], 1);
  EXPECT_EQ(list["groups"][0]["items"][0]["paused"],
            "reminders paused: the AI could not be reached");
  EXPECT_TRUE(list["groups"][0]["items"][0]["next_at"].is_null());
}

TEST_F(ReviewTodosTest, SnoozeAndRate) {
  Todo("a", "water plants");
  Todo("b", "pay rent");
  auto snoozed = PostJson("/api/review/todo", R"({"id":"a","action":"snooze"})");
  ASSERT_EQ(snoozed.status, 200);
  // Still open, and listed as snoozed for a day.
  EXPECT_EQ(Open(snoozed.json()["digest"], "a")["snoozed"], true);
  clock_->Advance(std::chrono::hours(23));
  EXPECT_EQ(Open(Get("/api/review/digest").json(), "a")["snoozed"], true);
  clock_->Advance(std::chrono::hours(2));
  EXPECT_EQ(Open(Get("/api/review/digest").json(), "a")["snoozed"], false);

  // Rate without a rating: the one that doubles the interval.
  ASSERT_EQ(PostJson("/api/review/todo", R"({"id":"b","action":"rate"})").status, 200);
  auto states = reminders_->LoadStates();
  ASSERT_TRUE(states.count("b"));
  EXPECT_EQ(states["b"].LastDecision, std::string("rated: later"));
  EXPECT_EQ(states["b"].IntervalMinutes, 60);
  ASSERT_EQ(PostJson("/api/review/todo", R"({"id":"b","action":"rate","rating":"soon"})").status,
            200);
  EXPECT_EQ(reminders_->LoadStates()["b"].LastDecision, std::string("rated: soon"));
}

// The review's period is today and the six local calendar days before it, up to now, in every
// zone: records and closings before its first local midnight or after now are not counted, nor
// are saved reports (whose words would also sway the mood).
TEST_F(ReviewTodosTest, TheReportCountsExactlyTheLocalDaysOfItsPeriod) {
  int z = 0;
  for (const char* zone : kTestZones) {
    ZoneScope pinned(zone);
    SCOPED_TRACE(zone);
    for (const auto& item : memory_->Repo().All()) memory_->Repo().Delete(item.Id);
    const std::string p = "z" + std::to_string(z++) + "-";
    const Instant now = LocalAt(2026, 12, 17, 9, 0);
    auto record = [&](const std::string& id, Instant created,
                      std::optional<std::string> todo = std::nullopt,
                      std::optional<std::string> origin = std::nullopt) {
      Item item;
      item.Id = p + id;
      item.Title = "note";
      item.Content = "bought bread";
      item.Todo = std::move(todo);
      item.Origin = std::move(origin);
      item.CreatedAt = item.UpdatedAt = FloorToMicros(created);
      memory_->Repo().Insert(item);
    };
    record("before", LocalAt(2026, 12, 10, 23, 59));
    record("first", LocalAt(2026, 12, 11, 0, 0));
    record("middle", LocalAt(2026, 12, 14, 12, 0));
    record("now", now);
    record("ahead", now + 1h);
    record("report", LocalAt(2026, 12, 16, 8, 0), std::nullopt,
           std::string(LocalApi::kReportOrigin));
    memory_->Repo().UpdateField(p + "report", "content",
                                std::string("urgent urgent urgent, the deadline"));
    // Closed before the period, inside it, and by a clock that ran ahead.
    for (const auto& [id, at] : {std::pair{"done-before", LocalAt(2026, 12, 10, 23, 0)},
                                 std::pair{"done-inside", LocalAt(2026, 12, 11, 0, 30)},
                                 std::pair{"done-ahead", now + 2h}}) {
      record(id, LocalAt(2026, 12, 1, 8, 0), std::string("to do"));
      clock_->Set(at);
      reminders_->Complete(p + id);
    }
    clock_->Set(now);

    Json digest = Get("/api/review/digest").json();
    std::vector<std::string> ids;
    for (const auto& item : digest["items"]) ids.push_back(item["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{p + "first", p + "middle", p + "now"}));
    EXPECT_EQ(digest["count"], 3);
    EXPECT_EQ(digest["mood"]["label"], "neutral");
    ASSERT_EQ(digest["todos_done"].size(), 1u);
    EXPECT_EQ(digest["todos_done"][0]["id"], p + "done-inside");

    for (int round = 0; round < 2; ++round) {  // a second report the same day counts the same
      Json report = PostJson("/api/review/report", "").json();
      EXPECT_EQ(report["stats"]["Count"], 3);
      EXPECT_EQ(report["stats"]["Chars"], 36);
      EXPECT_EQ(report["stats"]["done"], 1);
      EXPECT_EQ(report["stats"]["mood"], "neutral");
      EXPECT_EQ(memory_->Repo().Get(report["id"])->Title, "2026-12-11 to 2026-12-17 review");
    }
  }
}

}  // namespace
}  // namespace engram::testing
