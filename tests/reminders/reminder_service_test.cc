// The reminder service over real SQLite files, the fake AI server and a manual clock. Runs are
// driven by calling RunOnceAsync on the test's thread; the timer paths use a short first tick.

#include "reminders/reminder_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ai/ai_service.h"
#include "memory/record_fixture.h"
#include "reminders/reminders_fixture.h"
#include "storage/db.h"
#include "support/time_zones.h"
#include "util/json.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;

class ReminderServiceTest : public RecordFixture {
 protected:
  void SetUp() override {
    RecordFixture::SetUp();
    // Tests start with no AI set up, so plans come from the rules unless a test calls UseAi(true).
    UseAi(false);
  }
  void TearDown() override {
    if (reminders_) {
      // Order matters: the service is told to stop, work still under way is waited for, and only
      // then is the pointer dropped and the record store beneath it torn down. A run that outlived
      // this would use a store and a fixture that are gone.
      reminders_->Dispose();
      reminders_->WaitIdleForTesting();
    }
    reminders_.reset();
    RecordFixture::TearDown();
  }

  // Built on first use, so a test can change the setup before that or put its own service in
  // reminders_. A service installed that way is returned as it is and lacks the handler below, so
  // TakeFired stays empty for it.
  ReminderService& Reminders() {
    if (!reminders_) {
      ReminderService::Options o;
      o.clock = clock_;
      o.ai_timeout = 5s;
      reminders_ = std::make_shared<ReminderService>(Service().shared_from_this(), o);
      reminders_->AddDueHandler([this](const std::vector<ReminderGroup>& groups) {
        // The handler writes fired_ and TakeFired empties it; both hold this lock, because a
        // handler may also be called from a pool thread.
        std::lock_guard lock(fired_mutex_);
        for (const auto& g : groups)
          for (const auto& r : g.Items) fired_.push_back(r.Item.Id);
      });
    }
    return *reminders_;
  }

  // Without a creation time all to-dos share one, so tests that depend on order pass distinct
  // times; newer ones come first. The returned item lets a test delete the record later.
  Item Todo(const std::string& id, const std::string& todo, std::vector<std::string> tags = {},
            std::optional<std::string> event_date = std::nullopt,
            Instant created = At(2025, 3, 1, 8)) {
    Item item = TodoItem(id, todo, std::move(tags), created);
    item.EventDate = std::move(event_date);
    Service().Repo().Insert(item);
    return item;
  }

  std::vector<std::string> TakeFired() {
    std::lock_guard lock(fired_mutex_);
    // Taking empties the list, so each call reports what fired since the call before. A forgotten
    // call would let earlier firings leak into a later check.
    return std::exchange(fired_, {});
  }

  ReminderService::State StateOf(const std::string& id) {
    auto states = Reminders().LoadStates();
    auto it = states.find(id);
    EXPECT_NE(it, states.end()) << id;
    // A missing row fails the test but still yields an empty state, so the remaining checks run
    // without dereferencing end().
    return it == states.end() ? ReminderService::State{} : it->second;
  }

  std::optional<std::string> TodoOf(const std::string& id) {
    // The record must exist, as the result is dereferenced unchecked. An empty result means the
    // record is there without a to-do.
    return Service().Repo().Get(id)->Todo;
  }

  // Plays one AI answer (as chat content) for the next chat request.
  void AnswerWith(const std::string& content) { ai_.EnqueueChat(FakeAiServer::Chat(content)); }

  std::shared_ptr<ReminderService> reminders_;
  std::mutex fired_mutex_;
  std::vector<std::string> fired_;
};

TEST_F(ReminderServiceTest, WithoutAiANewTodoFollowsTheRulesThenRetriesThenPauses) {
  Todo("a", "call the bank");
  // Planned by the rules: the first reminder one fallback interval from now, not at once.
  Reminders().RunOnceAsync();
  EXPECT_TRUE(TakeFired().empty());
  auto s = StateOf("a");
  EXPECT_EQ(s.Mode, std::string(ReminderService::kModeDefault));
  EXPECT_EQ(s.RemindedCount, 0);
  EXPECT_EQ(s.NextAt, clock_->Now() + 30min);
  EXPECT_EQ(s.LastDecision, std::string("No AI service is set up; planned by the rules"));
  EXPECT_EQ(Reminders().LastFiredUtc(), std::nullopt);

  // The clock lands exactly on the planned time, which already counts as due.
  clock_->Advance(30min);
  Reminders().RunOnceAsync();
  EXPECT_EQ(TakeFired(), std::vector<std::string>{"a"});
  s = StateOf("a");
  EXPECT_EQ(s.RemindedCount, 1);
  EXPECT_EQ(s.IntervalMinutes, 30);
  EXPECT_EQ(s.NextAt, clock_->Now() + 30min);
  EXPECT_EQ(s.LastDecision, std::string("No AI service is set up; planned by the rules"));
  EXPECT_EQ(Reminders().LastFiredUtc(), clock_->Now());

  // Not due again before its next time: fired once.
  Reminders().RunOnceAsync();
  EXPECT_TRUE(TakeFired().empty());

  // Second firing, 60 minutes after planning. The rules remind twice, and then somebody has to
  // decide.
  clock_->Advance(30min);
  Reminders().RunOnceAsync();
  EXPECT_EQ(TakeFired(), std::vector<std::string>{"a"});
  // Nobody decided: reminding pauses, the to-do stays open and is not done.
  s = StateOf("a");
  EXPECT_FALSE(s.DoneAt.has_value());
  EXPECT_EQ(s.Paused, std::string(ReminderService::kPausedNoAi));
  EXPECT_EQ(s.LastDecision,
            std::string("No AI service is set up; reminders paused until the AI decides"));
  EXPECT_EQ(TodoOf("a"), std::string("call the bank"));
  EXPECT_TRUE(Reminders().DoneSince(ZeroInstant()).empty());
  // A paused to-do stays in the active list, with the reason for the pause and without a next
  // time.
  ASSERT_EQ(Reminders().Active(true).size(), 1u);
  EXPECT_EQ(Reminders().Active(true)[0].Paused, std::string(ReminderService::kPausedNoAi));
  EXPECT_FALSE(Reminders().Active(true)[0].NextAt.has_value());
  clock_->Advance(3h);
  Reminders().RunOnceAsync();
  EXPECT_TRUE(TakeFired().empty());
  // Holds for the whole test: with no AI set up, neither planning nor judging sends a request.
  EXPECT_EQ(ai_.ChatCount(), 0u);
}

TEST_F(ReminderServiceTest, AFailingAiNeverClosesATodoAndJudgingResumesWhenItAnswers) {
  // A client that keeps calling a failing service, so that each step below reaches it.
  AiServiceTimings timings;
  timings.backoff.failures_to_back_off = 1000;
  options_.ai = std::make_shared<AiService>(config_, timings);
  UseAi(true);
  ai_.SetDefaultChat(FakeAiServer::Status(500));
  Todo("bank", "Call the bank tomorrow at 9");
  Reminders().RunOnceAsync();  // planned by the rules
  // Both firings happen although every judging request fails. The first failure is retried after
  // 30 minutes, the second pauses the reminder.
  for (int firing = 1; firing <= 2; ++firing) {
    SCOPED_TRACE(firing);
    clock_->Advance(30min);
    Reminders().RunOnceAsync();
    EXPECT_EQ(TakeFired(), std::vector<std::string>{"bank"});
  }
  auto s = StateOf("bank");
  EXPECT_FALSE(s.DoneAt.has_value());
  // The reason differs from the one stored when no AI is set up, so the two pauses can be told
  // apart.
  EXPECT_EQ(s.Paused, std::string(ReminderService::kPausedUnreachable));
  EXPECT_EQ(TodoOf("bank"), std::string("Call the bank tomorrow at 9"));
  EXPECT_TRUE(Reminders().DoneSince(ZeroInstant()).empty());

  // Paused: no reminder, and the AI is asked again once the fallback interval has passed.
  const std::size_t calls = ai_.ChatCount();
  clock_->Advance(10min);
  Reminders().RunOnceAsync();
  EXPECT_EQ(ai_.ChatCount(), calls);
  clock_->Advance(20min);
  Reminders().RunOnceAsync();
  EXPECT_EQ(ai_.ChatCount(), calls + 1);
  EXPECT_TRUE(TakeFired().empty());
  EXPECT_EQ(StateOf("bank").Paused, std::string(ReminderService::kPausedUnreachable));

  // The AI answers again: its decision counts.
  ai_.SetDefaultChat(FakeAiServer::Chat(
      R"([{"id":"bank","action":"snooze","next_minutes":60,"reason":"still open"}])"));
  clock_->Advance(30min);
  Reminders().RunOnceAsync();
  s = StateOf("bank");
  EXPECT_FALSE(s.Paused.has_value());
  // The next time is counted from the run that got the answer, not from the last reminder.
  EXPECT_EQ(s.NextAt, clock_->Now() + 60min);
  clock_->Advance(60min);
  Reminders().RunOnceAsync();
  // One entry for two runs: the run that received the decision lifted the pause without reminding,
  // and the reminder came 60 minutes later.
  EXPECT_EQ(TakeFired(), std::vector<std::string>{"bank"});
  EXPECT_EQ(TodoOf("bank"), std::string("Call the bank tomorrow at 9"));
}

TEST_F(ReminderServiceTest, ARunReadsNoRecordWhenNothingIsNewOrDue) {
  for (int i = 0; i < 30; ++i) Todo("t" + std::to_string(i), "todo " + std::to_string(i));
  // A run plans at most ten to-dos, so thirty need three runs. The clock stands still, and their
  // first reminders lie 30 minutes ahead.
  for (int run = 0; run < 3; ++run) Reminders().RunOnceAsync();  // all planned, none due
  ASSERT_EQ(Reminders().LoadStates().size(), 30u);
  std::mutex mutex;
  std::vector<std::string> statements;
  // Set after the planning runs, so just the statements of the idle run are collected.
  Db::SetStatementObserverForTesting([&](const std::string& sql) {
    std::lock_guard lock(mutex);
    statements.push_back(sql);
  });
  Reminders().RunOnceAsync();
  // Must be removed before the loop below: its EXPLAIN statements would be appended to the vector
  // being walked, and the observer refers to locals of this test.
  Db::SetStatementObserverForTesting(nullptr);
  // No record is read (the record row's columns), and every lookup goes through an index.
  auto c = Db::Open();
  for (const auto& sql : statements) {
    // Recognises a read of the record row by its column list, so this text has to follow that list
    // if the columns change.
    EXPECT_EQ(sql.find("title, content, summary"), std::string::npos) << sql;
    if (sql.rfind("SELECT", 0) != 0) continue;
    // The statement is explained and not run, so placeholders can stay unbound. Column 3 of
    // SQLite's answer is the description of each step.
    auto plan = c.Prepare("EXPLAIN QUERY PLAN " + sql);
    while (plan.Step()) {
      const std::string detail = plan.Text(3);
      // A step that starts with SCAN and a table name fails, while SEARCH passes. SCAN followed by
      // a parenthesis is let through, since it walks the result of a subquery and not a stored
      // table.
      EXPECT_FALSE(detail.rfind("SCAN ", 0) == 0 && detail.rfind("SCAN (", 0) != 0)
          << detail << "\n  in: " << sql;
    }
  }
  EXPECT_TRUE(TakeFired().empty());
}

TEST_F(ReminderServiceTest, RequestsWhileARunWaitsAreServedByThatRun) {
  ReminderService::Options o;
  o.clock = clock_;
  // Both timer delays are an hour of real time, so the timer adds no run of its own to the count
  // checked at the end.
  o.first_tick = 1h;
  o.tick_period = 1h;
  reminders_ = std::make_shared<ReminderService>(Service().shared_from_this(), o);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  std::atomic<int> raised{0};
  reminders_->AddDueHandler([&](const std::vector<ReminderGroup>&) {
    // Only the first call signals and blocks. A promise can be set once, so a second set_value
    // would throw.
    if (raised++ == 0) {
      entered.set_value();
      released.wait();
    }
  });
  Todo("a", "due now");
  // Due at once, so the first run is certain to reach the handler and stop there.
  reminders_->SavePlans({{"a", ReminderService::Plan{"nudge", 30, clock_->Now(), std::nullopt}}},
                        clock_->Now());
  reminders_->Configure(true, 30);
  reminders_->Kick();
  // Without this wait the requests below could arrive before the first run has started, and the
  // count would depend on thread timing.
  entered.get_future().wait();
  // A run is in progress: every request from here on is one run after it.
  for (int i = 0; i < 100; ++i) reminders_->TickSoon(0);
  release.set_value();
  reminders_->WaitIdleForTesting();
  // The blocked run plus one more: a hundred requests made meanwhile collapse into a single
  // follow-up.
  EXPECT_EQ(reminders_->RunsStartedForTesting(), 2);
  // The handler refers to locals of this test, so the service is switched off before they go out
  // of scope.
  reminders_->Configure(false, 30);
}

TEST_F(ReminderServiceTest, AiPlanIsReadWithClampsAndDefaults) {
  UseAi(true);
  // Now is 2025-06-02 10:00 UTC, 12:00 in Berlin.
  struct Case {
    const char* id;
    const char* todo;
    const char* fields;  // JSON members besides the id
    const char* mode;
    // Minutes expected after reading and clamping; delay below is the distance from now to the
    // first reminder.
    int interval;
    int delay;
  };
  // Intervals are clamped to 5..1440, so 2 gives 5 and 2000 gives 1440. One that is fractional or
  // too big for an int falls back to 30. Mode is matched by case, so "Habit" gives nudge. The
  // earlier of delay and local time counts: 12:30 is 30 minutes off, less half a minute, cut to
  // 29, while 17:00 leaves the 90. A time already past gives 0, and so does a negative delay. An
  // urgent to-do waits at most 5 minutes, and an unreadable time is ignored.
  const Case cases[] = {
      {"i2", "water plants", R"("interval_minutes": 2, "delay_minutes": 10)", "nudge", 5, 10},
      {"i2000", "water more", R"("interval_minutes": 2000, "delay_minutes": 10)", "nudge", 1440,
       10},
      {"istr", "stretch", R"("interval_minutes": "45", "mode": "habit")", "habit", 45, 30},
      {"ifrac", "read", R"("interval_minutes": 45.5, "mode": "Habit")", "nudge", 30, 30},
      {"near", "meet", R"("delay_minutes": 90, "local_time": "2025-06-02 12:30")", "nudge", 30, 29},
      {"past", "pay", R"("delay_minutes": 90, "local_time": "2025-06-02 11:00")", "nudge", 30, 0},
      {"far", "dentist", R"("delay_minutes": 90, "local_time": "2025-06-02T17:00:00")", "nudge", 30,
       90},
      {"urgent", "urgent form", R"("delay_minutes": 30)", "nudge", 30, 5},
      {"urgent3", "urgent thing", R"("delay_minutes": 3, "local_time": "someday")", "nudge", 30, 3},
      {"huge", "big", R"("interval_minutes": 99999999999, "delay_minutes": -4)", "nudge", 30, 0},
  };
  Json answer = Json::array();
  int n = 0;
  for (const auto& c : cases) {
    // Each to-do is a minute older than the one before, which gives the list a fixed order.
    Todo(c.id, c.todo, {}, std::nullopt, At(2025, 3, 1, 8) - std::chrono::minutes(n++));
    answer.push_back(Json::parse(std::string("{\"id\": \"") + c.id + "\", " + c.fields + "}"));
  }
  // Prose around the array is deliberate: the reader has to find the JSON inside a chatty answer.
  AnswerWith("Here you go: " + DumpJson(answer) + " done");
  auto todos = Service().Repo().OpenTodos();
  ASSERT_EQ(todos.size(), 10u);
  auto plans = Reminders().PlanAsync(todos, clock_->Now());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(plans.count(c.id));
    const auto& p = plans[c.id];
    EXPECT_EQ(p.Mode, c.mode);
    EXPECT_EQ(p.IntervalMinutes, c.interval);
    EXPECT_EQ(p.FirstAt, clock_->Now() + std::chrono::minutes(c.delay));
  }
  // The prompt carries the local time and every to-do.
  auto requests = ai_.ChatRequests();
  // All ten to-dos travel in one request, not one request each.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("2025-06-02 12:00"), std::string::npos);
  EXPECT_NE(requests[0].body.find("dentist"), std::string::npos);
}

// A local time inside the hour that a fall-back repeats is the occurrence still ahead; one
// with an offset is taken as written; the prompt gives the current time with its offset.
// Zones without such an hour that day read the same times once.
TEST_F(ReminderServiceTest, PlannedTimesInARepeatedHourAreTheOccurrenceAhead) {
  UseAi(true);
  struct Case {
    const char* zone;
    int month, day, hour, now_minute, named_minute;
    bool repeats;        // the hour is repeated that day
    const char* offset;  // the offset the prompt shows at the second occurrence of now
  };
  // In every row the named minute is 30 minutes after now. In Chatham the clock goes back from
  // 3:45 to 2:45, so 3:00 and 3:30 both lie in the repeated stretch, though it does not start on
  // the hour.
  const Case cases[] = {
      {"Europe/Berlin", 10, 25, 2, 15, 45, true, "UTC+01:00"},
      {"America/New_York", 11, 1, 1, 15, 45, true, "UTC-05:00"},
      {"Pacific/Chatham", 4, 5, 3, 0, 30, true, "UTC+12:45"},
      {"UTC", 10, 25, 2, 15, 45, false, "UTC+00:00"},
      {"Asia/Kolkata", 10, 25, 2, 15, 45, false, "UTC+05:30"},
      {"Pacific/Kiritimati", 10, 25, 2, 15, 45, false, "UTC+14:00"},
  };
  int n = 0;
  for (const auto& c : cases) {
    ZoneScope pinned(c.zone);
    SCOPED_TRACE(c.zone);
    CivilTime now_wall{2026, c.month, c.day, c.hour, c.now_minute};
    CivilTime named_wall{2026, c.month, c.day, c.hour, c.named_minute};
    // Now is the second time the clock shows hour:now_minute.
    const Instant now = FromLocalLater(now_wall);
    clock_->Set(now);
    char named[32];
    std::snprintf(named, sizeof named, "2026-%02d-%02d %02d:%02d", c.month, c.day, c.hour,
                  c.named_minute);
    const std::string first_offset = FormatUtcOffset(FromLocal(named_wall));
    const std::string second_offset = FormatUtcOffset(FromLocalLater(named_wall));
    // The AI's delay of 90 is longer than the way to the named time, so that time decides: 30
    // minutes less half a minute, cut to 29. With the first offset the time lies an hour earlier,
    // 30 minutes in the past, so the delay is 0. In zones without a repeat both offsets are equal
    // and all three answers give 29.
    const struct {
      std::string local_time;
      int delay;
    } answers[] = {
        {named, 29},
        {named + second_offset, 29},
        {named + first_offset, c.repeats ? 0 : 29},  // the first occurrence, which has passed
    };
    for (const auto& a : answers) {
      SCOPED_TRACE(a.local_time);
      // The counter runs on across zones, because all the to-dos go into the same store.
      const std::string id = "t" + std::to_string(n++);
      Todo(id, "join the call", {}, std::nullopt);
      AnswerWith(R"([{"id": ")" + id + R"(", "delay_minutes": 90, "local_time": ")" + a.local_time +
                 R"("}])");
      auto plans = Reminders().PlanAsync({*Service().Repo().Get(id)}, now);
      ASSERT_EQ(plans.count(id), 1u);
      EXPECT_EQ(plans[id].FirstAt, now + std::chrono::minutes(a.delay));
      auto requests = ai_.ChatRequests();
      ASSERT_FALSE(requests.empty());
      // Requests pile up over the loops, so the last one belongs to this answer.
      EXPECT_NE(requests.back().body.find(c.offset), std::string::npos) << requests.back().body;
    }
  }
}

// Without an AI plan the first reminder follows the rules: the fallback interval from now,
// five minutes for an urgent to-do, and no later than half a minute before a time of day that
// the event date names; never at once.
TEST_F(ReminderServiceTest, WithoutAnAiPlanTheFirstReminderFollowsTheRules) {
  struct Case {
    const char* todo;
    std::optional<std::string> event_date;
    int delay;
  };
  // For 10:20 the 20 minutes less half a minute are cut to 19; for 10:00:40 just ten seconds
  // remain, which is 0 whole minutes. An event date that has passed is ignored and leaves 30,
  // whereas a past local_time from the AI means at once. Tomorrow at 10:00 is later than the
  // fallback, so 30 stands there too.
  const Case cases[] = {
      {"call the bank", std::nullopt, 30},
      {"urgent: call the bank", std::nullopt, 5},
      {"join the call", std::string("2026-06-02 10:20"), 19},
      {"join the call", std::string("2 June 2026 10:20"), 19},
      {"join the call", std::string("2026-06-02T10:00:40"), 0},
      {"join the call", std::string("2026-06-02 09:00"), 30},  // has passed
      {"join the call", std::string("2026-06-02"), 30},        // a day, no time
      {"join the call", std::string("2026-06-03 10:00"), 30},
      {"join the call", std::string("sometime"), 30},
  };
  int n = 0;
  for (const char* zone : kTestZones) {
    ZoneScope pinned(zone);
    // Must follow the zone pin: the same wall-clock time is a different instant in each zone.
    const Instant now = LocalAt(2026, 6, 2, 10, 0);
    clock_->Set(now);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.todo + " " + c.event_date.value_or("-"));
      const std::string id = "r" + std::to_string(n++);
      Todo(id, c.todo, {}, c.event_date);
      auto plans = Reminders().PlanAsync({*Service().Repo().Get(id)}, now);
      ASSERT_EQ(plans.count(id), 1u);
      EXPECT_EQ(plans[id].FirstAt, now + std::chrono::minutes(c.delay));
      // Urgency and event time pull only the first reminder forward; the repeat interval stays at
      // the fallback.
      EXPECT_EQ(plans[id].IntervalMinutes, 30);
    }
  }
}

TEST_F(ReminderServiceTest, MalformedPlanEntriesAreSkippedOneByOne) {
  UseAi(true);
  Todo("a", "first", {}, std::nullopt, At(2025, 3, 1, 9));
  Todo("b", "second", {}, std::nullopt, At(2025, 3, 1, 8));
  Todo("c", "third", {}, std::nullopt, At(2025, 3, 1, 7));
  Item other;
  other.Id = "theirs";
  other.Title = "not mine";
  other.Todo = "secret";
  other.UserId = "someone-else";
  other.CreatedAt = other.UpdatedAt = At(2025, 3, 1);
  // The scope is switched so the record is stored for its own user, and switched back before the
  // run, which has to plan for kUser.
  Service().Repo().SetScopeUserId("someone-else");
  Service().Repo().Insert(other);
  Service().Repo().SetScopeUserId(kUser);
  // A numeric id, another user's id, a non-object, then a good entry for b, a second entry for
  // b (ignored) and a good entry for c.
  AnswerWith(R"([{"id": 1, "delay_minutes": 60}, {"id": "theirs", "delay_minutes": 60}, 7,
                 {"id": "b", "delay_minutes": 60, "reason": "later"},
                 {"id": "b", "delay_minutes": 1},
                 {"id": "c", "delay_minutes": 120}])");
  Reminders().RunOnceAsync();
  const Instant now = clock_->Now();
  // The numeric id matches nobody, so a is left without an entry and gets the fallback time. The
  // bad entries do not spoil the good ones after them.
  EXPECT_EQ(StateOf("a").NextAt, now + 30min);  // planned by the rules
  EXPECT_EQ(StateOf("a").LastDecision,
            std::string("The AI gave no answer for this to-do; planned by the rules"));
  // The first entry for an id wins: 60 minutes and not the 1 of the second.
  EXPECT_EQ(StateOf("b").NextAt, now + 60min);
  EXPECT_EQ(StateOf("b").LastDecision, std::string("plan: later"));
  EXPECT_EQ(StateOf("c").NextAt, now + 120min);
  // An id the AI names is used only if it was among the to-dos asked about, so no row appears for
  // the other user's record.
  EXPECT_EQ(Reminders().LoadStates().count("theirs"), 0u);
  EXPECT_TRUE(TakeFired().empty());
}

TEST_F(ReminderServiceTest, BrokenAiAnswersFallBack) {
  UseAi(true);
  // No array, an array that does not parse, an HTTP error, and an object where an array is
  // expected.
  const FakeAiServer::Reply replies[] = {FakeAiServer::Chat("no array here"),
                                         FakeAiServer::Chat("[{broken"), FakeAiServer::Status(500),
                                         FakeAiServer::Chat("{\"id\": \"x\"}")};
  int n = 0;
  for (const auto& reply : replies) {
    SCOPED_TRACE(n);
    const std::string id = "t" + std::to_string(n++);
    Todo(id, "task " + id);
    ai_.EnqueueChat(reply);
    auto plans = Reminders().PlanAsync({*Service().Repo().Get(id)}, clock_->Now());
    ASSERT_EQ(plans.count(id), 1u);
    EXPECT_EQ(plans[id].FirstAt, clock_->Now() + 30min);
    EXPECT_EQ(plans[id].IntervalMinutes, 30);
    // All four share one reason, also where text did come back. It differs from the reason stored
    // when a readable answer merely leaves out a to-do.
    EXPECT_EQ(plans[id].Reason, std::string("The AI could not be reached; planned by the rules"));
  }
}

TEST_F(ReminderServiceTest, JudgingContinuesStopsOrFallsBack) {
  UseAi(true);
  Todo("keep", "keep going", {}, std::nullopt, At(2025, 3, 1, 9));
  Todo("stop", "stop this", {}, std::nullopt, At(2025, 3, 1, 8));
  Todo("empty", "unclear", {}, std::nullopt, At(2025, 3, 1, 7));
  Todo("silent", "no word", {}, std::nullopt, At(2025, 3, 1, 6));
  // Planning: everything due at once.
  AnswerWith(R"([{"id":"keep","delay_minutes":0},{"id":"stop","delay_minutes":0},
                 {"id":"empty","delay_minutes":0},{"id":"silent","delay_minutes":0}])");
  // The second queued answer serves the judging request. With delays of 0 a single run plans,
  // fires and judges, so both answers must be queued before it, in this order.
  AnswerWith(R"([{"id":"keep","action":"snooze","next_minutes":"90","reason":"still open"},
                 {"id":"stop","action":"stop","reason":"done"},
                 {"id":"empty","action":""}])");
  Reminders().RunOnceAsync();
  EXPECT_EQ(TakeFired().size(), 4u);
  const Instant now = clock_->Now();
  // next_minutes arrives as the string "90" and is still read. It sets the next time and also
  // replaces the interval.
  EXPECT_EQ(StateOf("keep").NextAt, now + 90min);
  EXPECT_EQ(StateOf("keep").IntervalMinutes, 90);
  EXPECT_TRUE(StateOf("stop").DoneAt.has_value());
  // An entry with an empty action closes the to-do just as "stop" does. Leaving the entry out
  // keeps it open with the fallback time, as for "silent".
  EXPECT_TRUE(StateOf("empty").DoneAt.has_value());
  EXPECT_EQ(StateOf("silent").NextAt, now + 30min);
  EXPECT_FALSE(StateOf("silent").DoneAt.has_value());
  EXPECT_EQ(TodoOf("keep"), std::string("keep going"));
  // Closing reaches the record as well: its to-do text is cleared, not just the reminder row
  // marked.
  EXPECT_EQ(TodoOf("stop"), std::nullopt);
  EXPECT_EQ(TodoOf("empty"), std::nullopt);
  // The judging prompt names how often each fired.
  auto requests = ai_.ChatRequests();
  ASSERT_EQ(requests.size(), 2u);
  // The firing of this same run is already counted when the prompt is written, hence 1 and not 0.
  EXPECT_NE(requests[1].body.find("reminded 1 times"), std::string::npos);
}

TEST_F(ReminderServiceTest, NobodySignedInDoesNothing) {
  Todo("a", "thing");
  SignIn(std::nullopt);
  Reminders().RunOnceAsync();
  EXPECT_TRUE(TakeFired().empty());
  EXPECT_TRUE(Reminders().Active(true).empty());
  EXPECT_TRUE(Reminders().Collect(true).empty());
  // With nobody signed in these writes must do nothing. The check comes after signing in again,
  // because LoadStates shows the signed-in user's rows.
  Reminders().Snooze({"a"}, 10);
  Reminders().Complete("a");
  SignIn(kUser);
  EXPECT_TRUE(Reminders().LoadStates().empty());
}

TEST_F(ReminderServiceTest, SnoozeHoldsBackAndBringsBackEvenAnUnplannedTodo) {
  Todo("a", "planned one", {}, std::nullopt, At(2025, 3, 1, 9));
  Todo("b", "never planned", {}, std::nullopt, At(2025, 3, 1, 8));
  // Only a gets a row, so the snooze below meets one to-do with a plan and one without.
  Reminders().SavePlans({{"a", ReminderService::Plan{"nudge", 30, clock_->Now(), std::nullopt}}},
                        clock_->Now());
  Reminders().Snooze({"a", "b"}, 0);  // counts as one minute
  EXPECT_EQ(StateOf("a").SnoozedUntil, clock_->Now() + 1min);
  // For an unplanned to-do the snooze creates the row, with the end of the snooze as the next
  // time. So b fires after one minute and does not go through planning, which would put it 30
  // minutes off.
  EXPECT_EQ(StateOf("b").NextAt, clock_->Now() + 1min);
  EXPECT_TRUE(Reminders().Active(true).empty());
  Reminders().RunOnceAsync();
  EXPECT_TRUE(TakeFired().empty());

  clock_->Advance(1min);
  EXPECT_EQ(Reminders().Active(true).size(), 2u);
  Reminders().RunOnceAsync();
  auto fired = TakeFired();
  // The order of firing is not part of this check.
  std::sort(fired.begin(), fired.end());
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ReminderServiceTest, CompleteAndDropCloseForGood) {
  Todo("a", "file taxes");
  Todo("b", "unplanned");
  Reminders().RunOnceAsync();  // a and b planned
  TakeFired();
  Reminders().Complete("a");
  Reminders().Complete("b");
  EXPECT_EQ(TodoOf("a"), std::nullopt);
  // A new to-do on a closed record never brings the reminder back.
  Service().Repo().UpdateField("a", "todo", std::string("file taxes again"));
  clock_->Advance(2h);
  Reminders().RunOnceAsync();
  EXPECT_TRUE(TakeFired().empty());
  EXPECT_TRUE(Reminders().Active(true).empty());

  // Both were closed 2 hours ago by this clock; the extra hour puts them clearly inside the range.
  auto done = Reminders().DoneSince(clock_->Now() - 1h - 2h);
  ASSERT_EQ(done.size(), 2u);
  std::map<std::string, std::string> texts;
  for (const auto& d : done) texts[d.ItemId] = d.Text;
  // The text is the one at the time of closing, not the reworded one the record holds now.
  EXPECT_EQ(texts["a"], "file taxes");
  EXPECT_EQ(texts["b"], "unplanned");
  EXPECT_EQ(done[0].How, std::string(ReminderService::kCompleteReason));
}

TEST_F(ReminderServiceTest, CompleteWithoutStateRowStillClearsTheTodo) {
  Todo("a", "no row yet");
  Reminders().Complete("a");
  EXPECT_EQ(TodoOf("a"), std::nullopt);
  // Closing a to-do that was never planned writes a closed row, so a later run finds it done and
  // does not plan it.
  EXPECT_TRUE(StateOf("a").DoneAt.has_value());
}

TEST_F(ReminderServiceTest, StateOfAnotherUserIsNeitherReadNorWritten) {
  Todo("mine", "my todo");
  Reminders().Complete("mine");
  SignIn("other");
  Todo("theirs", "their todo");
  Reminders().Complete("theirs");
  // The other user sees only their own closed reminder, and cannot touch mine.
  auto done = Reminders().DoneSince(clock_->Now() - 1h);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].ItemId, "theirs");
  // Each of these names a record of the first user. Every one has to leave that row alone, and
  // must not create one for the second user either.
  Reminders().Snooze({"mine"}, 60);
  Reminders().SetNext("mine", clock_->Now(), 5, "x");
  Reminders().MarkReminded({"mine"});
  Reminders().Drop("mine", "hijack");
  EXPECT_EQ(Reminders().LoadStates().count("mine"), 0u);
  // Back as the owner, to see that the decision, the snooze and the count are as the owner left
  // them.
  SignIn(kUser);
  auto s = StateOf("mine");
  EXPECT_EQ(s.LastDecision, std::string(ReminderService::kCompleteReason));
  EXPECT_FALSE(s.SnoozedUntil.has_value());
  EXPECT_EQ(s.RemindedCount, 0);
  ASSERT_EQ(Reminders().DoneSince(clock_->Now() - 1h).size(), 1u);
}

TEST_F(ReminderServiceTest, NullColumnsAndUnreadableTimes) {
  Todo("a", "odd row");
  // 45 and not the usual 30, so the check below shows that a NULL interval reads as the configured
  // fallback.
  Reminders().Configure(false, 45);
  {
    // Written by SQL, since the row needs a time that does not parse and a NULL interval. The
    // block ends the connection's life before the service reads.
    auto c = Db::Open();
    c.Exec(
        "INSERT INTO reminder_state (item_id, next_at, interval_minutes) VALUES ('a', 'not a "
        "time', NULL)");
  }
  auto s = StateOf("a");
  EXPECT_EQ(s.IntervalMinutes, 45);
  EXPECT_EQ(s.RemindedCount, 0);
  // A time that does not parse reads as no time, so the to-do does not come due in the run below.
  EXPECT_FALSE(s.NextAt.has_value());
  Reminders().RunOnceAsync();
  EXPECT_TRUE(TakeFired().empty());
}

TEST_F(ReminderServiceTest, ReplanAfterEditAndDeletion) {
  Todo("a", "first");
  Item b = Todo("b", "second");
  Reminders().RunOnceAsync();
  clock_->Advance(30min);
  Reminders().RunOnceAsync();
  EXPECT_EQ(TakeFired().size(), 2u);
  // A deleted record is neither listed nor fired; an edited to-do keeps its reminder.
  Service().Delete(b);
  // Rewording leaves the reminder row as it is, so a fires at the time set before the edit, 30
  // minutes after its first reminder.
  Service().Repo().UpdateField("a", "todo", std::string("first, reworded"));
  clock_->Advance(30min);
  Reminders().RunOnceAsync();
  EXPECT_EQ(TakeFired(), std::vector<std::string>{"a"});
  // A record that gains a to-do later gets a plan in the next run.
  Store("c", "Title c", "content");
  Service().Repo().UpdateField("c", "todo", std::string("new todo"));
  Reminders().RunOnceAsync();
  clock_->Advance(30min);
  Reminders().RunOnceAsync();
  EXPECT_EQ(TakeFired(), std::vector<std::string>{"c"});
  // a, reminded twice with nobody to judge it, is paused but still open.
  auto active = Reminders().Active(true);
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].Item.Id, "c");
  EXPECT_EQ(active[1].Item.Id, "a");
  EXPECT_TRUE(active[1].Paused.has_value());
}

TEST_F(ReminderServiceTest, ManyTodosArePlannedTenPerRun) {
  for (int i = 0; i < 25; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "t%02d", i);
    Todo(id, std::string("todo ") + id, {}, std::nullopt,
         At(2025, 3, 1, 8) - std::chrono::minutes(i));
  }
  // Ten per run, then the five left over, then nothing more to plan.
  const std::size_t expected[] = {10, 20, 25, 25};
  for (std::size_t planned : expected) {
    Reminders().RunOnceAsync();
    EXPECT_EQ(Reminders().LoadStates().size(), planned);
  }
  clock_->Advance(30min);
  Reminders().RunOnceAsync();
  // In to-do order: the newest ten first.
  auto states = Reminders().LoadStates();
  EXPECT_EQ(states["t00"].RemindedCount, 1);
  EXPECT_EQ(states["t24"].RemindedCount, 1);
  // The limit of ten is on planning only: the clock stood still while planning, so all 25 share
  // one due time and fire in one run.
  EXPECT_EQ(TakeFired().size(), 25u);
}

TEST_F(ReminderServiceTest, GroupsBySizeThenCategoryAndEventDate) {
  // The category is the first tag that is not blank, with spaces trimmed, so w1 and w2 both count
  // as work in spite of their odd tags.
  Todo("w1", "a", {"  work "}, std::string("2025-06-05"));
  Todo("w2", "b", {"", "work"}, std::string("2025-06-03"));
  Todo("w3", "c", {"work"});
  Todo("h1", "d", {"home"});
  Todo("n1", "e");
  auto groups = Reminders().Collect(true);
  ASSERT_EQ(groups.size(), 3u);
  // Three items put work first. The other two groups have one item each, so the category decides
  // between them.
  EXPECT_EQ(groups[0].Category, "work");
  ASSERT_EQ(groups[0].Items.size(), 3u);
  // Earlier event dates come first, and the one without a date goes to the end.
  EXPECT_EQ(groups[0].Items[0].Item.Id, "w2");
  EXPECT_EQ(groups[0].Items[1].Item.Id, "w1");
  EXPECT_EQ(groups[0].Items[2].Item.Id, "w3");
  EXPECT_EQ(groups[1].Category, ReminderService::kDefaultCategory);
  EXPECT_EQ(groups[2].Category, "home");
  // Unplanned: no next time, no mode, count 0.
  EXPECT_FALSE(groups[0].Items[0].NextAt.has_value());
  EXPECT_EQ(groups[0].Items[0].RemindedCount, 0);
}

TEST_F(ReminderServiceTest, TodosAreOrderedByTheirEventDateReadAsADate) {
  // "Dec 18" names no year, so it has to be read relative to the clock; from 10 December 2026 it
  // is eight days ahead.
  clock_->Set(At(2026, 12, 10, 9));
  // Written in many shapes; the last two do not read as a date, and one has none.
  const std::pair<const char*, std::optional<std::string>> todos[] = {
      {"someday", std::string("someday soon")},
      {"none", std::nullopt},
      {"d20", std::string("20/12/2026")},
      {"d19", std::string("2026-12-19T09:00")},
      {"d23", std::string("12/23/2026")},
      {"d18", std::string("Dec 18")},
      {"d22", std::string("December 22, 2026 08:00")},
      {"d21", std::string("2026-12-21")},
      {"d19b", std::string("2026-12-19 08:30")},
  };
  for (const auto& [id, date] : todos) Todo(id, "to do", {"work"}, date);
  auto groups = Reminders().Collect(true);
  ASSERT_EQ(groups.size(), 1u);
  std::vector<std::string> order;
  for (const auto& r : groups[0].Items) order.push_back(r.Item.Id);
  // 20/12/2026 reads day first and 12/23/2026 month first, as neither 20 nor 23 can be a month.
  // The time counts within a day, so 08:30 on the 19th precedes 09:00.
  const std::vector<std::string> dated = {"d18", "d19b", "d19", "d20", "d21", "d22", "d23"};
  ASSERT_EQ(order.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 7), dated);
  // No order is promised between a text that is no date and no text at all, so the last two are
  // sorted before they are compared.
  std::sort(order.begin() + 7, order.end());
  EXPECT_EQ(order[7], "none");
  EXPECT_EQ(order[8], "someday");
}

TEST_F(ReminderServiceTest, ClosingTheReminderOfADeletedRecordClosesItsRow) {
  Item a = Todo("a", "pay rent");
  Reminders().RunOnceAsync();  // planned
  Service().Delete(a);
  Reminders().Complete("a");
  // The table is read directly, so the check does not depend on how the service lists rows whose
  // record is gone.
  auto c = Db::Open();
  auto st = c.Prepare("SELECT done_at, last_decision FROM reminder_state WHERE item_id = 'a'");
  ASSERT_TRUE(st.Step());
  EXPECT_FALSE(st.IsNull(0));
  EXPECT_EQ(st.Text(1), ReminderService::kCompleteReason);
}

TEST_F(ReminderServiceTest, ConfigureClampsAndRateScalesTheInterval) {
  // Intervals are held within 5..1440 minutes: 3 becomes 5 and 5000 becomes 1440.
  Reminders().Configure(false, 3);
  EXPECT_EQ(Reminders().FallbackIntervalMinutes(), 5);
  Reminders().Configure(false, 5000);
  EXPECT_EQ(Reminders().FallbackIntervalMinutes(), 1440);
  Reminders().Configure(false, 10);
  EXPECT_FALSE(Reminders().Enabled());
  Todo("a", "rate me");
  // The ratings give 1, 2 and 4 times the configured 10 minutes. The to-do has no plan beforehand
  // and the service is disabled; Rate still stores the row.
  const std::pair<const char*, int> cases[] = {{"soon", 10}, {"later", 20}, {"meh", 40}};
  for (const auto& [rating, minutes] : cases) {
    SCOPED_TRACE(rating);
    Reminders().Rate("a", rating);
    auto s = StateOf("a");
    EXPECT_EQ(s.IntervalMinutes, minutes);
    EXPECT_EQ(s.NextAt, clock_->Now() + std::chrono::minutes(minutes));
    EXPECT_EQ(s.LastDecision, std::string(ReminderService::kRatingPrefix) + rating);
  }
}

TEST_F(ReminderServiceTest, ParseLocalTimeFormats) {
  // Surrounding spaces, seconds, slashes, a T and an offset are accepted. A date or hour that does
  // not exist, such as 30 February or 25:00, is refused and not rolled over.
  const std::pair<const char*, bool> cases[] = {
      {"2025-06-02 12:30", true},
      {" 2025-06-02 12:30:15 ", true},
      {"2025/06/02 12:30", true},
      {"2025-06-02T12:30", true},
      {"2025-06-02T12:30:00+02:00", true},
      {"", false},
      {"  ", false},
      {"tomorrow", false},
      {"2025-02-30 10:00", false},
      {"2025-06-02 25:00", false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ReminderService::ParseLocalTime(text).has_value(), ok);
  }
  // Text without an offset is local time: 12:30 in Berlin is 10:30 UTC in summer.
  EXPECT_EQ(ReminderService::ParseLocalTime("2025-06-02 12:30"), At(2025, 6, 2, 10, 30));
}

TEST_F(ReminderServiceTest, ReadersAndTrim) {
  Json o =
      Json::parse(R"({"n": 45, "s": " 45 ", "f": 45.5, "big": 3000000000, "neg": "-7", "x": "4x",
                           "t": "text", "b": true})");
  // Whole numbers are read, also from a string with spaces around it. A fraction, a value beyond
  // int such as 3000000000, trailing letters and a missing member all give the default.
  EXPECT_EQ(ReminderService::ReadInt(o, "n", 1), 45);
  EXPECT_EQ(ReminderService::ReadInt(o, "s", 1), 45);
  EXPECT_EQ(ReminderService::ReadInt(o, "f", 1), 1);
  EXPECT_EQ(ReminderService::ReadInt(o, "big", 1), 1);
  EXPECT_EQ(ReminderService::ReadInt(o, "neg", 1), -7);
  EXPECT_EQ(ReminderService::ReadInt(o, "x", 1), 1);
  EXPECT_EQ(ReminderService::ReadInt(o, "missing", 1), 1);
  EXPECT_EQ(ReminderService::ReadString(o, "t"), std::string("text"));
  // Other types are not converted: a boolean yields no string.
  EXPECT_EQ(ReminderService::ReadString(o, "b"), std::nullopt);
  // Line breaks become spaces, with "\r\n" counted as one. Text over the limit is cut to it and
  // the ellipsis is added on top, so limit 3 yields four characters.
  EXPECT_EQ(ReminderService::Trim(std::string(" a\nb\r\nc "), 10), "a b c");
  EXPECT_EQ(ReminderService::Trim(std::string("abcdef"), 3), "abc…");
  EXPECT_EQ(ReminderService::Trim(std::nullopt, 3), "");
}

TEST_F(ReminderServiceTest, TimerAndTickSoonRunOnThePool) {
  ReminderService::Options o;
  o.clock = clock_;
  // Ticks run in real time, while due times follow the manual clock. The second tick is an hour
  // away, so later runs in this test come from TickSoon.
  o.first_tick = 1ms;
  o.tick_period = 1h;
  reminders_ = std::make_shared<ReminderService>(Service().shared_from_this(), o);
  std::atomic<int> fired{0};
  reminders_->AddDueHandler([&](const std::vector<ReminderGroup>&) { ++fired; });
  Todo("a", "tick");
  reminders_->SavePlans({{"a", ReminderService::Plan{"nudge", 30, clock_->Now(), std::nullopt}}},
                        clock_->Now());
  // Enabling comes last, so the handler and the plan are in place when the first tick arrives a
  // millisecond later.
  reminders_->Configure(true, 30);
  // The first tick fires a; TickSoon runs again, which pauses a (nobody judges it).
  for (int i = 0; i < 20000 && fired.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  // The handler is called in the middle of a run; the run has to finish before the clock moves.
  reminders_->WaitIdleForTesting();
  EXPECT_EQ(fired.load(), 1);
  clock_->Advance(30min);
  reminders_->TickSoon(0);
  reminders_->WaitIdleForTesting();
  EXPECT_EQ(fired.load(), 2);
  EXPECT_TRUE(StateOf("a").Paused.has_value());
  reminders_->Configure(false, 30);
  reminders_->TickSoon(0);
  // The handler refers to the local counter, so the service is switched off and drained before the
  // test returns.
  reminders_->WaitIdleForTesting();
}

}  // namespace
}  // namespace engram::testing
