// The reminder routes over HTTP, against the real reminder service.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "memory/memory_service.h"
#include "reminders/reminder_service.h"
#include "reminders/reminders_fixture.h"
#include "settings/app_config.h"
#include "storage/item.h"
#include "storage/item_repository.h"
#include "web/api_fixture.h"
#include "web/local_api.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;

class ClockedApiTest : public ApiTest {
 protected:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(NowUtc());
};

class ReminderRoutesTest : public WithReminders<ClockedApiTest> {
 protected:
  // Inserts straight into the repository and not through a route, so the record starts with no
  // reminder plan. A test that needs one calls SavePlans or goes through the snooze route.
  void Todo(const std::string& id, const std::string& todo, std::vector<std::string> tags = {}) {
    Item item = TodoItem(id, todo, std::move(tags), NowUtc());
    memory_->Repo().Insert(item);
  }
};

TEST_F(ReminderRoutesTest, ListShowsUnplannedAndPlannedTodos) {
  Todo("a", "call mum", {"family"});
  Todo("b", "pay rent");
  // Only b gets a plan: mode, interval in minutes, first time and reason. a stays without one, so
  // a single reply shows both shapes.
  reminders_->SavePlans(
      {{"b", ReminderService::Plan{"habit", 60, clock_->Now() + 1h, std::string("monthly")}}},
      clock_->Now());
  auto reply = Get("/api/reminders");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json j = reply.json();
  // Compared as dumped text, so null or 0 would fail here; the value must be a JSON false.
  EXPECT_EQ(DumpJson(j["enabled"]), "false");
  EXPECT_EQ(j["mode"], "ai");
  EXPECT_TRUE(j["last_fired"].is_null());
  EXPECT_EQ(j["total"], 2);
  // a is filed under its tag and b has none, so each lands in a group of its own and items[0] is
  // the whole group.
  ASSERT_EQ(j["groups"].size(), 2u);
  // Keys in order.
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so this also relies on Json keeping members in the
  // order they were added.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "mode", "last_fired", "total", "groups",
                                            "snoozed"}));
  EXPECT_EQ(j["snoozed"], Json::array());
  // The order of the two groups is not checked here, so the branch goes by the item's id.
  for (const auto& g : j["groups"]) {
    const Json& item = g["items"][0];
    if (item["id"] == "a") {
      EXPECT_EQ(g["category"], "family");
      EXPECT_TRUE(item["next_at"].is_null());
      EXPECT_TRUE(item["plan"].is_null());
      EXPECT_TRUE(item["decision"].is_null());
      EXPECT_EQ(item["reminded"], 0);
      EXPECT_EQ(item["todo"], "call mum");
    } else {
      EXPECT_EQ(item["plan"], "habit");
      EXPECT_TRUE(item["next_at"].is_string());
      EXPECT_TRUE(item["event_date"].is_null());
    }
  }
}

// The list and the settings say who plans reminders now: the AI while one is set up, else the
// rules.
TEST_F(ReminderRoutesTest, TheModeSaysWhoPlansReminders) {
  for (bool ai : {true, false}) {
    // The key changes while the service runs; each reply below must follow the new setting at
    // once, with nothing restarted in between.
    config_->Update([&](Settings& s) { s.ApiKey = ai ? "sk-test" : ""; });
    const std::string mode = ai ? "ai" : "rules";
    EXPECT_EQ(Get("/api/reminders").json()["mode"], mode);
    // The id matches no record. The call is made for its reply, which carries the reminder list
    // under "reminders" and so must report the same mode.
    EXPECT_EQ(PostJson("/api/reminders/done", R"({"id": "none"})").json()["reminders"]["mode"],
              mode);
    EXPECT_EQ(Get("/api/settings").json()["reminder_mode"], mode);
  }
}

TEST_F(ReminderRoutesTest, DoneClosesAndClearsTheTodo) {
  Todo("a", "call mum");
  Todo("b", "pay rent");
  auto reply = PostJson("/api/reminders/done", R"({"id": "a"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json j = reply.json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["reminders"]["total"], 1);
  // The record itself survives; only its to-do text is cleared, which is what takes it out of the
  // open to-dos.
  EXPECT_EQ(memory_->Repo().Get("a")->Todo, std::nullopt);
  // An id that names no record changes nothing.
  reply = PostJson("/api/reminders/done", R"({"id": "nope"})");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json()["reminders"]["total"], 1);
}

TEST_F(ReminderRoutesTest, SnoozeReadsIdsAndMinutes) {
  Todo("a", "one");
  Todo("b", "two");
  struct Case {
    const char* body;
    int snoozed;
    int minutes;
  };
  // Usable entries in ids win over id, so "x" is ignored in the first case. Empty and null entries
  // are dropped, and when none is left id is used. Minutes that are absent, zero, negative or
  // fractional become 30, while 100000 is taken without a cap.
  const Case cases[] = {
      {R"({"ids": ["a", "b"], "id": "x", "minutes": 45})", 2, 45},
      {R"({"ids": ["", null], "id": "a"})", 1, 30},
      {R"({"id": "a", "minutes": 0})", 1, 30},
      {R"({"id": "a", "minutes": -5})", 1, 30},
      {R"({"id": "a", "minutes": 45.5})", 1, 30},
      {R"({"id": "a", "minutes": 100000})", 1, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = PostJson("/api/reminders/snooze", c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()["snoozed"], c.snoozed);
    EXPECT_EQ(reply.json()["minutes"], c.minutes);
  }
  // Both are snoozed now: neither is listed to be reminded of, both are named as snoozed.
  Json list = Get("/api/reminders").json();
  EXPECT_EQ(list["total"], 0);
  ASSERT_EQ(list["snoozed"].size(), 2u);
  // The clock stood still during the loop, so the longest snooze in force is a's last one of
  // 100000 minutes, and b's is 45. One minute more than the longest brings both back.
  clock_->Advance(100001min);
  list = Get("/api/reminders").json();
  EXPECT_EQ(list["total"], 2);
  EXPECT_EQ(list["snoozed"], Json::array());
}

// An open to-do is one whose record carries a to-do text: the settings' count, the records'
// to-do filter, the reminders with the snoozed ones and the review's open to-dos agree.
TEST_F(ReminderRoutesTest, EveryViewCountsTheSameOpenTodos) {
  Todo("a", "water the fern", {"home"});
  Todo("b", "call the plumber");
  Todo("c", "book tickets");
  ASSERT_EQ(PostJson("/api/reminders/snooze", R"({"id": "a", "minutes": 60})").status, 200);
  // Snoozes b through the review route without giving minutes. It must show up among the snoozed
  // just like a, which went through the reminder route.
  ASSERT_EQ(PostJson("/api/review/todo", R"({"id": "b", "action": "snooze"})").status, 200);

  // Gives a copy of the entry, or a null value when the id is not listed, so a missing entry fails
  // the expectation made on it.
  auto find = [](const Json& list, const char* id) {
    for (const Json& entry : list)
      if (entry["id"] == id) return entry;
    return Json();
  };
  Json list = Get("/api/reminders").json();
  EXPECT_EQ(list["total"], 1);
  ASSERT_EQ(list["snoozed"].size(), 2u);
  // The dumped text fixes the members, their order and the explicit null for a missing date.
  EXPECT_EQ(DumpJson(find(list["snoozed"], "a")),
            R"({"id":"a","title":"Title a","todo":"water the fern","event_date":null})");
  EXPECT_FALSE(find(list["snoozed"], "b").is_null());
  Json digest = Get("/api/review/digest").json();
  ASSERT_EQ(digest["todos_open"].size(), 3u);
  // What may be reminded of first, the snoozed after it.
  EXPECT_EQ(digest["todos_open"][0]["id"], "c");
  EXPECT_EQ(digest["todos_open"][0]["snoozed"], false);
  EXPECT_EQ(find(digest["todos_open"], "b")["snoozed"], true);
  EXPECT_EQ(find(digest["todos_open"], "a")["category"], "home");
  EXPECT_EQ(find(digest["todos_open"], "a")["snoozed"], true);
  EXPECT_EQ(Get("/api/settings").json()["pending_todos"], 3);
  EXPECT_EQ(Get("/api/records?tag=todo").json()["total"], 3);

  // A done to-do leaves every count.
  ASSERT_EQ(PostJson("/api/reminders/done", R"({"id": "a"})").status, 200);
  // a was one of the two snoozed to-dos, so that list drops from 2 to 1, and the digest and the
  // settings count from 3 to 2.
  EXPECT_EQ(Get("/api/reminders").json()["snoozed"].size(), 1u);
  EXPECT_EQ(Get("/api/review/digest").json()["todos_open"].size(), 2u);
  EXPECT_EQ(Get("/api/settings").json()["pending_todos"], 2);
}

TEST_F(ReminderRoutesTest, BadBodiesAreRefusedAndLoseNothing) {
  Todo("a", "keep me");
  struct Case {
    const char* path;
    const char* body;
    int status;
  };
  // Text that is not JSON and a missing or blank id give 400. JSON that parses but holds the wrong
  // type, such as a bare array, a numeric id or minutes as a string, gives 500.
  const Case cases[] = {
      {"/api/reminders/done", "{}", 400},
      {"/api/reminders/done", R"({"id": "  "})", 400},
      {"/api/reminders/done", "not json", 400},
      {"/api/reminders/done", "[1]", 500},
      {"/api/reminders/done", R"({"id": 5})", 500},
      {"/api/reminders/snooze", "{}", 400},
      {"/api/reminders/snooze", R"({"ids": [""]})", 400},
      {"/api/reminders/snooze", R"({"ids": [3]})", 500},
      {"/api/reminders/snooze", R"({"id": "a", "minutes": "10"})", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto reply = PostJson(c.path, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.json().contains("error")) << reply.body;
  }
  EXPECT_EQ(memory_->Repo().Get("a")->Todo, std::string("keep me"));
  // The last case names a in a snooze with unusable minutes. a still counts in the total, so the
  // refused request did not hold it back.
  EXPECT_EQ(Get("/api/reminders").json()["total"], 1);
}

TEST_F(ReminderRoutesTest, WithoutServiceTheRoutesStillAnswer) {
  api_->SetReminders(nullptr);
  auto list = Get("/api/reminders");
  ASSERT_EQ(list.status, 200);
  // The whole body is compared: without a service the list has no mode, last_fired or snoozed
  // member.
  EXPECT_EQ(list.body, R"({"enabled":false,"total":0,"groups":[]})");
  auto done = PostJson("/api/reminders/done", R"({"id": "a"})");
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(done.json()["reminders"]["total"], 0);
  auto snooze = PostJson("/api/reminders/snooze", R"({"id": "a"})");
  ASSERT_EQ(snooze.status, 200);
  // The count comes from the ids in the request: it is 1 although there is no service and no
  // record a.
  EXPECT_EQ(snooze.json()["snoozed"], 1);
}

TEST_F(ReminderRoutesTest, NobodySignedInListsNothing) {
  Todo("a", "hidden");
  // The record is stored first, under the signed-in user, and the scope is cleared afterwards. The
  // route then answers 200 with an empty list and not with an error.
  memory_->Repo().SetScopeUserId(std::nullopt);
  auto reply = Get("/api/reminders");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["total"], 0);
  EXPECT_EQ(reply.json()["enabled"], false);
}

}  // namespace
}  // namespace engram::testing
