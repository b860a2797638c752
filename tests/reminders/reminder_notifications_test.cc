#include "reminders/reminder_notifications.h"

#include <gtest/gtest.h>

#include <thread>

namespace engram {
namespace {

using namespace std::chrono_literals;

ReminderItem Todo(const std::string& id, std::optional<std::string> todo, std::optional<Instant> next = {}) {
  ReminderItem r;
  r.Item.Id = id;
  r.Item.Title = "title " + id;
  r.Item.Todo = std::move(todo);
  r.NextAt = next;
  return r;
}

class ReminderNotificationsTest : public ::testing::Test {
 protected:
  Instant start_ = FromCivilUtc({2026, 3, 1, 9, 0, 0});
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(start_);
  std::shared_ptr<HeadlessNotificationCenter> center_ = std::make_shared<HeadlessNotificationCenter>(clock_);
  ReminderNotifications notes_{center_, clock_};

  std::vector<NotificationRequest> Pending() {
    std::vector<NotificationRequest> out;
    center_->GetPending([&](auto list, auto) { out = std::move(list); });
    return out;
  }
};

TEST_F(ReminderNotificationsTest, TrimMakesOneCutLine) {
  struct Case {
    std::optional<std::string> text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {std::nullopt, 10, ""},
      {"  a\nb\tc  ", 10, "a b c"},
      {std::string(100, 'x'), 42, std::string(42, 'x') + "…"},
      {"äöü", 2, "äö…"},
      {"exactly", 7, "exactly"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReminderNotifications::Trim(c.text, c.max), c.want) << c.want;
}

TEST_F(ReminderNotificationsTest, SevenDueRemindersShowSixLinesAndATail) {
  ReminderGroup g{"Work", {}};
  for (int i = 0; i < 7; ++i) g.Items.push_back(Todo("r" + std::to_string(i), i == 3 ? std::nullopt : std::optional<std::string>("todo " + std::to_string(i))));
  notes_.ShowReminder({g});
  auto shown = center_->Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].content.body, "• todo 0\n• todo 1\n• todo 2\n• title r3\n• todo 4\n• todo 5\n… and 1 more");
  EXPECT_EQ(shown[0].content.user_info.at(ReminderNotifications::kRecordKey), "r0");
  EXPECT_EQ(shown[0].content.category, ReminderNotifications::kCategory);
  EXPECT_EQ(shown[0].id.rfind(ReminderNotifications::kImmediatePrefix, 0), 0u);
}

TEST_F(ReminderNotificationsTest, GroupsWithoutRecordsShowNothing) {
  notes_.ShowReminder({});
  notes_.ShowReminder({{"Work", {}}, {"Home", {ReminderItem{}}}});
  EXPECT_TRUE(center_->Shown().empty());
}

TEST_F(ReminderNotificationsTest, EntriesAreTheUpcomingOnesEarliestFirst) {
  std::vector<ReminderItem> items = {
      Todo("late", "b", start_ + 3h), Todo("none", "x"), Todo("edge", "c", start_ + 1s),
      Todo("soon", std::string(80, 'y'), start_ + 2s), Todo("past", "d", start_ - 1h)};
  items[3].Item.Content = "the content";
  auto entries = ReminderNotifications::EntriesFor(items, start_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].record_id, "soon");
  EXPECT_EQ(entries[0].line, std::string(60, 'y') + "…");
  EXPECT_EQ(entries[0].detail, "the content");
  EXPECT_EQ(entries[1].record_id, "late");
}

TEST_F(ReminderNotificationsTest, ReplaceScheduledKeepsTheFirstSixtyAndSkipsTheImminent) {
  std::vector<ReminderNotifications::Entry> entries;
  entries.push_back({"half", "l", "d", start_ + 500ms});
  for (int i = 0; i < 75; ++i) entries.push_back({"r" + std::to_string(i), "l", "d", start_ + std::chrono::minutes(i + 1)});
  // Something of our own that is not a scheduled reminder stays.
  NotificationRequest other;
  other.id = "other";
  other.trigger_seconds = 600;
  center_->Add(other, {});
  notes_.ReplaceScheduled(entries);
  auto pending = Pending();
  ASSERT_EQ(pending.size(), 60u);  // "other" + the 59 after the skipped one within the first 60
  EXPECT_EQ(pending[0].id, "other");
  EXPECT_EQ(pending[1].id, std::string(ReminderNotifications::kScheduledPrefix) + "r0");
  EXPECT_EQ(pending.back().id, std::string(ReminderNotifications::kScheduledPrefix) + "r58");
  EXPECT_FALSE(notes_.ReplacingForTesting());

  notes_.ReplaceScheduled({{"only", "l", "d", start_ + 1h}});
  EXPECT_EQ(Pending().size(), 2u);
  notes_.CancelAllScheduled();
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_EQ(Pending()[0].id, "other");
}

TEST_F(ReminderNotificationsTest, ReconcileWithoutAServiceRemovesTheScheduled) {
  notes_.ReplaceScheduled({{"a", "l", "d", start_ + 1h}});
  ASSERT_EQ(Pending().size(), 1u);
  notes_.Reconcile(nullptr);
  EXPECT_TRUE(Pending().empty());
}

TEST_F(ReminderNotificationsTest, AnswersWithoutAServiceOnlyComplete) {
  notes_.Bootstrap();
  ASSERT_EQ(center_->Categories().size(), 1u);
  EXPECT_EQ(center_->Categories()[0].actions.size(), 2u);
  EXPECT_EQ(center_->Categories()[0].actions[0].id, ReminderNotifications::kDoneAction);
  EXPECT_TRUE(center_->Categories()[0].actions[0].foreground);
  EXPECT_FALSE(center_->Categories()[0].actions[1].foreground);
  notes_.ShowReminder({{"Work", {Todo("r1", "t")}}});
  auto id = center_->Shown()[0].id;
  for (const char* action : {"done", "snooze", "default"}) EXPECT_TRUE(center_->Respond(id, action));
}

TEST_F(ReminderNotificationsTest, TheTimerReplansWithoutAServiceByRemovingEverything) {
  notes_.ReplaceScheduled({{"a", "l", "d", start_ + 1h}});
  ASSERT_EQ(Pending().size(), 1u);
  notes_.Start(1ms, 1h);
  for (int i = 0; i < 4000 && !Pending().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(Pending().empty());
}

// A center whose pending list answers only when the test says so, with an error or without.
class SlowCenter final : public LocalNotificationCenter {
 public:
  using PendingCallback = std::function<void(std::vector<NotificationRequest>, std::optional<std::string>)>;
  void RequestAuthorization(std::function<void(bool, std::optional<std::string>)> done) override { done(true, {}); }
  void GetSettings(std::function<void(NotificationSettings)> done) override { done({}); }
  void GetPending(PendingCallback done) override { waiting.push_back(std::move(done)); }
  std::vector<PendingCallback> waiting;

 protected:
  void Present(const NotificationRequest&, ErrorCallback done) override {
    if (done) done(std::nullopt);
  }
};

TEST(ReminderReplacementTest, OneReplacementAtATimeAndAFailedListStillEndsIt) {
  auto center = std::make_shared<SlowCenter>();
  ReminderNotifications notes(center);
  notes.ReplaceScheduled({});
  notes.ReplaceScheduled({});  // dropped: the first still waits for the center
  ASSERT_EQ(center->waiting.size(), 1u);
  EXPECT_TRUE(notes.ReplacingForTesting());
  center->waiting[0]({}, "the service went away");
  EXPECT_FALSE(notes.ReplacingForTesting());
  notes.ReplaceScheduled({});
  EXPECT_EQ(center->waiting.size(), 2u);
}

TEST_F(ReminderNotificationsTest, PermissionIsAskedOnce) {
  notes_.RequestAuthorization();
  notes_.RequestAuthorization();
  EXPECT_EQ(center_->AuthorizationRequests(), 1);
}

}  // namespace
}  // namespace engram
