/*
 * Checks how reminders turn into notifications and how the user's answers find their way back. The
 * first fixture runs ReminderNotifications on a headless center with a manual clock and no
 * reminder service, covering text, planning and replacement. SlowCenter holds back the pending
 * list so that a replacement can be caught halfway. The last fixture adds a real reminder service
 * and record store: a due run shows its groups and then reconciles the schedule, and an answer
 * changes stored to-dos and reminder states. That wiring goes through process-wide App entries,
 * which SetUp fills and TearDown has to clear.
 */
#include "reminders/reminder_notifications.h"

#include <gtest/gtest.h>

#include <thread>

#include "memory/record_fixture.h"
#include "reminders/reminder_service.h"

namespace engram {
namespace {

using namespace std::chrono_literals;

// Builds an item in memory only. Without a to-do its title serves as the text, and without a next
// time there is nothing to schedule.
ReminderItem Todo(const std::string& id, std::optional<std::string> todo,
                  std::optional<Instant> next = {}) {
  ReminderItem r;
  r.Item.Id = id;
  r.Item.Title = "title " + id;
  r.Item.Todo = std::move(todo);
  r.NextAt = next;
  return r;
}

class ReminderNotificationsTest : public ::testing::Test {
 protected:
  // The order of these members matters: clock_ starts from start_, center_ takes clock_, and
  // notes_ takes both.
  Instant start_ = FromCivilUtc({2026, 3, 1, 9, 0, 0});
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(start_);
  std::shared_ptr<HeadlessNotificationCenter> center_ =
      std::make_shared<HeadlessNotificationCenter>(clock_);
  ReminderNotifications notes_{center_, clock_};

  // Moves the list out of the callback into a local, which works because the headless center
  // answers before GetPending returns.
  std::vector<NotificationRequest> Pending() {
    std::vector<NotificationRequest> out;
    center_->GetPending([&](auto list, auto) { out = std::move(list); });
    return out;
  }
};

TEST_F(ReminderNotificationsTest, TrimMakesOneCutLine) {
  // max counts characters, not bytes: two umlauts survive a limit of 2 although each takes two
  // bytes in UTF-8. The ellipsis comes on top of max, and a text of exactly max characters gets
  // none.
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
  for (const auto& c : cases)
    EXPECT_EQ(ReminderNotifications::Trim(c.text, c.max), c.want) << c.want;
}

TEST_F(ReminderNotificationsTest, SevenDueRemindersShowSixLinesAndATail) {
  ReminderGroup g{"Work", {}};
  // Seven items against six lines leave r6 for the tail. r3 has no to-do, so its line falls back
  // to the title.
  for (int i = 0; i < 7; ++i)
    g.Items.push_back(
        Todo("r" + std::to_string(i),
             i == 3 ? std::nullopt : std::optional<std::string>("todo " + std::to_string(i))));
  notes_.ShowReminder({g});
  auto shown = center_->Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].content.body,
            "• todo 0\n• todo 1\n• todo 2\n• title r3\n• todo 4\n• todo 5\n… and 1 more");
  // The notification carries a single record key, that of its first item, so a Done answer has
  // just this record to act on.
  EXPECT_EQ(shown[0].content.user_info.at(ReminderNotifications::kRecordKey), "r0");
  EXPECT_EQ(shown[0].content.category, ReminderNotifications::kCategory);
  // rfind from position 0 matches only at the start, so this tests the prefix and leaves the rest
  // of the id open.
  EXPECT_EQ(shown[0].id.rfind(ReminderNotifications::kImmediatePrefix, 0), 0u);
}

TEST_F(ReminderNotificationsTest, GroupsWithoutRecordsShowNothing) {
  notes_.ShowReminder({});
  // Home does hold an item, but one with nothing filled in, so a non-empty list alone is not
  // enough to show something.
  notes_.ShowReminder({{"Work", {}}, {"Home", {ReminderItem{}}}});
  EXPECT_TRUE(center_->Shown().empty());
}

TEST_F(ReminderNotificationsTest, EntriesAreTheUpcomingOnesEarliestFirst) {
  // Two of the five pass: "none" has no time, "past" lies behind now, and "edge", exactly 1 s
  // ahead, is still too close. "soon" at 2 s then sorts before "late" at 3 h.
  std::vector<ReminderItem> items = {
      Todo("late", "b", start_ + 3h), Todo("none", "x"), Todo("edge", "c", start_ + 1s),
      Todo("soon", std::string(80, 'y'), start_ + 2s), Todo("past", "d", start_ - 1h)};
  items[3].Item.Content = "the content";
  auto entries = ReminderNotifications::EntriesFor(items, start_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].record_id, "soon");
  // The line is the to-do, cut from 80 characters to 60 plus the ellipsis, while the detail comes
  // from the content.
  EXPECT_EQ(entries[0].line, std::string(60, 'y') + "…");
  EXPECT_EQ(entries[0].detail, "the content");
  EXPECT_EQ(entries[1].record_id, "late");
}

TEST_F(ReminderNotificationsTest, ReplaceScheduledKeepsTheFirstSixtyAndSkipsTheImminent) {
  std::vector<ReminderNotifications::Entry> entries;
  // Only half a second ahead, so it is not scheduled, yet it still uses up one of the first sixty
  // places.
  entries.push_back({"half", "l", "d", start_ + 500ms});
  // Together with "half" this makes 76 entries. The first sixty end at r58, so r59 to r74 are left
  // out.
  for (int i = 0; i < 75; ++i)
    entries.push_back({"r" + std::to_string(i), "l", "d", start_ + std::chrono::minutes(i + 1)});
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
  // The headless center answers at once, so the replacement is already over when the call returns.
  EXPECT_FALSE(notes_.ReplacingForTesting());

  // The new plan takes the place of the old 59 requests instead of joining them, leaving "other"
  // and "only".
  notes_.ReplaceScheduled({{"only", "l", "d", start_ + 1h}});
  EXPECT_EQ(Pending().size(), 2u);
  notes_.CancelAllScheduled();
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_EQ(Pending()[0].id, "other");
}

TEST_F(ReminderNotificationsTest, ReconcileWithoutAServiceRemovesTheScheduled) {
  notes_.ReplaceScheduled({{"a", "l", "d", start_ + 1h}});
  ASSERT_EQ(Pending().size(), 1u);
  // With no service there is nothing to plan from, so the old schedule is removed rather than left
  // to go stale.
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
  EXPECT_EQ(center_->Categories()[0].actions[1].id, ReminderNotifications::kSnoozeAction);
  notes_.ShowReminder({{"Work", {Todo("r1", "t")}}});
  // The id is made when the notification is shown, so it is read back from the center.
  auto id = center_->Shown()[0].id;
  // Answered without a reminder service: nothing is shown again and nothing is scheduled.
  for (const char* action : {"done", "snooze", "default"})
    EXPECT_TRUE(center_->Respond(id, action));
  EXPECT_EQ(center_->Shown().size(), 1u);
  EXPECT_TRUE(Pending().empty());
  EXPECT_FALSE(center_->Respond("engram.now.unknown", "done"));
}

TEST_F(ReminderNotificationsTest, TheTimerReplansWithoutAServiceByRemovingEverything) {
  notes_.ReplaceScheduled({{"a", "l", "d", start_ + 1h}});
  ASSERT_EQ(Pending().size(), 1u);
  // Only the 1 ms value can bring a replan within this test; the hour is far out of reach.
  notes_.Start(1ms, 1h);
  // The replan happens on another thread, so this polls up to 4000 times 5 ms, at least 20 s, and
  // stops as soon as the list is empty.
  for (int i = 0; i < 4000 && !Pending().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(Pending().empty());
}

// A center whose pending list answers only when the test says so, with an error or without.
class SlowCenter final : public LocalNotificationCenter {
 public:
  using PendingCallback =
      std::function<void(std::vector<NotificationRequest>, std::optional<std::string>)>;
  void RequestAuthorization(std::function<void(bool, std::optional<std::string>)> done) override {
    done(true, {});
  }
  void GetSettings(std::function<void(NotificationSettings)> done) override { done({}); }
  // Keeps the callback unanswered, which holds a replacement open until the test calls it.
  void GetPending(PendingCallback done) override { waiting.push_back(std::move(done)); }
  std::vector<PendingCallback> waiting;

 protected:
  // Reports success without showing anything. The check is needed because calling an empty
  // std::function throws.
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
  // An error has to end the replacement as well; otherwise each later call would be dropped and no
  // reminder would be scheduled again.
  center->waiting[0]({}, "the service went away");
  EXPECT_FALSE(notes.ReplacingForTesting());
  notes.ReplaceScheduled({});
  // A second waiting callback proves that the new replacement got as far as asking the center.
  EXPECT_EQ(center->waiting.size(), 2u);
}

TEST_F(ReminderNotificationsTest, PermissionIsAskedOnce) {
  notes_.RequestAuthorization();
  notes_.RequestAuthorization();
  // Counts what reached the center: the second call stops inside notes_.
  EXPECT_EQ(center_->AuthorizationRequests(), 1);
}

// The answer to the permission request reaches the status handlers, refused as well as granted.
TEST(ReminderPermissionTest, TheAnswerIsRaisedAsAStatus) {
  for (bool granted : {true, false}) {
    auto center = std::make_shared<HeadlessNotificationCenter>();
    center->SetPermission(granted);
    ReminderNotifications notes(center);
    std::vector<NotificationAuthorization> statuses;
    auto id = notes.AddStatusHandler([&](NotificationAuthorization s) { statuses.push_back(s); });
    notes.RequestAuthorization();
    notes.RequestAuthorization();
    // Two calls raise one status, since the second asks nothing. A refusal arrives as kDenied
    // instead of being swallowed.
    EXPECT_EQ(statuses, std::vector<NotificationAuthorization>{
                            granted ? NotificationAuthorization::kAuthorized
                                    : NotificationAuthorization::kDenied});
    // The handler refers to the local statuses, so it is taken off before that vector goes away.
    notes.RemoveStatusHandler(id);
  }
}

}  // namespace
}  // namespace engram

namespace engram::testing {
namespace {

// Reminders, their notifications and the user's answers together, over real SQLite files, the
// headless center and one manual clock, wired as start-up wires them.
class ReminderAnswersTest : public RecordFixture {
 protected:
  void SetUp() override {
    // Comes first because the lines below already use Service().
    RecordFixture::SetUp();
    UseAi(false);
    App::SetMemory(Service().shared_from_this());
    ReminderService::Options o;
    o.clock = clock_;
    reminders_ = std::make_shared<ReminderService>(Service().shared_from_this(), o);
    App::SetReminder(reminders_, reminders_);
    notes_->Bootstrap();
    App::SetPresentReminder(
        [notes = notes_](ReminderService&, const std::vector<ReminderGroup>& groups) {
          notes->ShowReminder(groups);
        });
    // Shows the groups before planning anew. The service is captured as a raw pointer because a
    // shared_ptr inside its own handler would keep it alive for good; the handler belongs to the
    // service, so the pointer holds while it runs.
    reminders_->AddDueHandler(
        [notes = notes_, reminders = reminders_.get()](const std::vector<ReminderGroup>& groups) {
          notes->ShowReminder(groups);
          notes->Reconcile(reminders);
        });
  }
  void TearDown() override {
    // Stops the service and waits for its work before the App entries go, since a run still under
    // way could use them. The record fixture is torn down last because the service stands on its
    // store.
    reminders_->Dispose();
    reminders_->WaitIdleForTesting();
    App::SetPresentReminder(nullptr);
    App::SetReminder(nullptr, nullptr);
    App::SetMemory(nullptr);
    reminders_.reset();
    RecordFixture::TearDown();
  }

  // Writes a real record first and then a plan for the same id, so the service finds both where it
  // would in the app. first_at sets when the reminder first comes due.
  void Todo(const std::string& id, const std::string& todo, Instant first_at) {
    Item item;
    item.Id = id;
    item.Title = "Title " + id;
    item.Content = todo;
    item.Todo = todo;
    item.CreatedAt = item.UpdatedAt = At(2025, 3, 1, 8);
    Service().Repo().Insert(item);
    reminders_->SavePlans({{id, ReminderService::Plan{"nudge", 30, first_at, std::nullopt}}},
                          clock_->Now());
  }
  std::vector<NotificationRequest> Pending() {
    std::vector<NotificationRequest> out;
    center_->GetPending([&](auto list, auto) { out = std::move(list); });
    return out;
  }

  // The clock comes from the record fixture and is shared with the notifications and the service,
  // so one Advance moves them all.
  std::shared_ptr<HeadlessNotificationCenter> center_ =
      std::make_shared<HeadlessNotificationCenter>(clock_);
  std::shared_ptr<ReminderNotifications> notes_ =
      std::make_shared<ReminderNotifications>(center_, clock_);
  std::shared_ptr<ReminderService> reminders_;
};

// The measured case: a to-do due in 3 s, re-planned by the 15-second timer before it came due,
// then the reminder run. The center shows timed notifications only while Engram runs, when the
// run shows the reminder anyway: it is shown once.
TEST_F(ReminderAnswersTest, OneDueReminderIsOneNotification) {
  Todo("rent", "pay rent", clock_->Now() + 3s);
  notes_->Reconcile(reminders_.get());
  // The to-do is 3 s ahead, yet nothing is scheduled on the center: a timed copy would show up
  // beside the one from the run.
  EXPECT_TRUE(Pending().empty());
  clock_->Advance(5s);
  // Had Reconcile left a timed copy, it would show here and make two.
  center_->FireDue();
  reminders_->RunOnceAsync();
  auto shown = center_->Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].content.body, "• pay rent");
  EXPECT_TRUE(Pending().empty());
}

TEST_F(ReminderAnswersTest, DoneCompletesTheFirstAndShowsTheRestSnoozePutsAllOff) {
  Todo("a", "pay rent", clock_->Now());
  Todo("b", "call mum", clock_->Now());
  // Two hours away, so it is missing from the count of 2 in the title, but Snooze below reaches it
  // all the same.
  Todo("c", "water plants", clock_->Now() + 2h);
  App::PresentReminder()(*reminders_, reminders_->Collect(false));
  auto shown = center_->Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].content.title, "Reminder: 2 open to-do(s)");
  const std::string first = shown[0].content.user_info.at(ReminderNotifications::kRecordKey);
  // Both are due at the same moment, so the test does not assume which leads: it reads the first
  // from the notification and derives the other.
  const std::string second = first == "a" ? "b" : "a";

  // Done: the first reminder closes and its to-do goes; the other due one is shown again.
  ASSERT_TRUE(center_->Respond(shown[0].id, ReminderNotifications::kDoneAction));
  EXPECT_TRUE(reminders_->LoadStates()[first].DoneAt.has_value());
  EXPECT_EQ(Service().Repo().Get(first)->Todo, std::nullopt);
  EXPECT_EQ(Service().Repo().Get(second)->Todo,
            std::optional<std::string>(second == "a" ? "pay rent" : "call mum"));
  // shown is a copy from before the answer, so it is read again. The old notification stays in the
  // list and the new one sits at index 1.
  shown = center_->Shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].content.title, "Reminder: 1 open to-do(s)");
  EXPECT_EQ(shown[1].content.user_info.at(ReminderNotifications::kRecordKey), second);

  // Snooze: every open reminder, due or not, is put off by the snooze minutes.
  ASSERT_TRUE(center_->Respond(shown[1].id, ReminderNotifications::kSnoozeAction));
  // The clock has not moved since the answer, so the end of the snooze can be worked out here and
  // compared exactly.
  const Instant until = clock_->Now() + std::chrono::minutes(ReminderNotifications::kSnoozeMinutes);
  auto states = reminders_->LoadStates();
  EXPECT_EQ(states[second].SnoozedUntil, until);
  EXPECT_EQ(states["c"].SnoozedUntil, until);
  EXPECT_TRUE(reminders_->Active(true).empty());
  // Unlike Done, Snooze shows nothing new.
  EXPECT_EQ(center_->Shown().size(), 2u);
  // Moves exactly to the end of the snooze, not past it: at that instant both reminders already
  // count as active again.
  clock_->Advance(std::chrono::minutes(ReminderNotifications::kSnoozeMinutes));
  EXPECT_EQ(reminders_->Active(true).size(), 2u);
  EXPECT_TRUE(Pending().empty());
}

}  // namespace
}  // namespace engram::testing
