/*
 * Drives the reminder cycle: a periodic tick or a direct request starts a run on the executor,
 * which plans new to-dos, marks and announces the due ones and then has them judged. The flags
 * under gate_mutex_ allow one run at a time and hold back at most one more, which FinishRun
 * starts. The timer and the last fire time have mutexes of their own. The remaining methods build
 * the lists and groups for display and apply the user's answers. An instance must be owned by a
 * shared_ptr, because runs and timers take references to it from there.
 */
#include "reminders/reminder_service.h"

#include <algorithm>
#include <exception>
#include <set>

#include "ai/ai_service.h"
#include "memory/memory_service.h"
#include "reminders/event_date.h"
#include "storage/item_repository.h"
#include "util/executor.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {

namespace {

constexpr const char* kTodoColumn = "todo";

}  // namespace

ReminderService::ReminderService(std::shared_ptr<MemoryService> memory)
    : ReminderService(std::move(memory), Options()) {}

ReminderService::ReminderService(std::shared_ptr<MemoryService> memory, Options options)
    : memory_(std::move(memory)), options_(std::move(options)) {
  clock_ = options_.clock ? options_.clock : Clock::System();
}

ReminderService::~ReminderService() {
  std::lock_guard lock(timer_mutex_);
  timer_.Cancel();
}

Instant ReminderService::Now() const { return clock_->Now(); }

// An empty user id counts as nobody signed in; runs and lists then do nothing.
std::optional<std::string> ReminderService::Scope() const {
  auto uid = memory_->Repo().ScopeUserId();
  if (!uid || uid->empty()) return std::nullopt;
  return uid;
}

std::optional<Instant> ReminderService::LastFiredUtc() const {
  std::lock_guard lock(last_fired_mutex_);
  return last_fired_;
}

void ReminderService::Configure(bool enabled, int minutes) {
  // Stored before Restart, which reads it to decide whether to set a timer at all.
  enabled_.store(enabled);
  fallback_interval_.store(std::clamp(minutes, kMinInterval, kMaxInterval));
  Restart();
  LogInfo(std::string("Reminders ") + (enabled ? "on" : "off") + ", fallback interval " +
          std::to_string(FallbackIntervalMinutes()) + " min");
}

void ReminderService::Restart() {
  std::lock_guard lock(timer_mutex_);
  timer_.Cancel();
  timer_ = TimerHandle();
  // disposed_ is read under the same mutex that Dispose sets it under, so a later Configure cannot
  // bring the timer back.
  if (disposed_ || !Enabled()) return;
  TimerService& timers = options_.timers ? *options_.timers : TimerService::Shared();
  // The service holds the timer, so a strong reference in the callback would keep the service
  // alive through its own timer.
  std::weak_ptr<ReminderService> weak = weak_from_this();
  timer_ = timers.SchedulePeriodic(options_.first_tick, options_.tick_period, [weak] {
    if (auto self = weak.lock()) self->Kick();
  });
}

void ReminderService::Dispose() {
  std::lock_guard lock(timer_mutex_);
  disposed_ = true;
  timer_.Cancel();
  timer_ = TimerHandle();
}

// For periodic ticks: dropped when a run is active or waiting, since another tick follows anyway.
void ReminderService::Kick() {
  {
    std::lock_guard lock(gate_mutex_);
    if (running_ || waiting_) return;
    // Set before the lock is released and not when the run begins, so that a second caller cannot
    // post another run in between.
    running_ = true;
    ++runs_started_;
  }
  PostRun();
}

// Unlike Kick, a request made during a run is not lost but follows it. While one waits, further
// calls are merged into it, even those with a shorter delay.
void ReminderService::TickSoon(int delay_ms) {
  if (!Enabled()) return;
  {
    std::lock_guard lock(gate_mutex_);
    if (waiting_) return;
    waiting_ = true;
    waiting_due_ = false;
  }
  try {
    if (delay_ms > 0) {
      TimerService& timers = options_.timers ? *options_.timers : TimerService::Shared();
      // A strong reference, unlike in Restart: the service stays alive until this single run is
      // due.
      auto self = shared_from_this();
      timers.Schedule(
          std::chrono::milliseconds(delay_ms), [self] { self->OnWaitingRunDue(); }, false);
    } else {
      OnWaitingRunDue();
    }
  } catch (const std::exception& e) {
    LogInfo(std::string("Reminder run not started: ") + e.what());
    {
      // Without this reset a wait that never comes due would block all later calls of both
      // TickSoon and Kick.
      std::lock_guard lock(gate_mutex_);
      waiting_ = false;
      waiting_due_ = false;
    }
    gate_cv_.notify_all();
  }
}

void ReminderService::OnWaitingRunDue() {
  {
    std::lock_guard lock(gate_mutex_);
    if (running_) {
      // The delay is over but a run is active; FinishRun sees this flag and starts the waiting
      // run.
      waiting_due_ = true;
      return;
    }
    // Waiting turns into running under one lock, so WaitIdleForTesting cannot see an idle moment
    // between the two.
    waiting_ = false;
    waiting_due_ = false;
    running_ = true;
    ++runs_started_;
  }
  PostRun();
}

void ReminderService::PostRun() {
  auto self = shared_from_this();
  try {
    Executor& pool = options_.executor ? *options_.executor : Executor::Shared();
    pool.Post([self] {
      try {
        self->RunOnceAsync();
      } catch (const std::exception& e) {
        LogInfo(std::string("Reminder run failed: ") + e.what());
      } catch (...) {
        LogInfo("Reminder run failed: unknown error");
      }
      // Placed after the handlers, so that a failed run opens the gate too.
      self->FinishRun();
    });
  } catch (const std::exception& e) {
    LogInfo(std::string("Reminder run not started: ") + e.what());
    // Nothing was posted that could end the run, so it is ended here.
    FinishRun();
  }
}

void ReminderService::FinishRun() {
  bool next = false;
  {
    std::lock_guard lock(gate_mutex_);
    running_ = false;
    // A waiting run whose delay has not passed is left alone; its timer calls OnWaitingRunDue
    // later.
    if (waiting_ && waiting_due_) {
      waiting_ = false;
      waiting_due_ = false;
      running_ = true;
      ++runs_started_;
      next = true;
    }
  }
  gate_cv_.notify_all();
  if (next) PostRun();
}

void ReminderService::WaitIdleForTesting() {
  std::unique_lock lock(gate_mutex_);
  gate_cv_.wait(lock, [this] { return !running_ && !waiting_; });
}

int ReminderService::RunsStartedForTesting() const {
  std::lock_guard lock(gate_mutex_);
  return runs_started_;
}

void ReminderService::RunOnceAsync() {
  if (!Scope()) return;
  const Instant now = Now();
  // Planning comes before the search for due to-dos, and both use the same now.
  std::vector<Item> unplanned = UnplannedTodos(kMaxPlansPerRun);
  if (!unplanned.empty()) SavePlans(PlanAsync(unplanned, now), now);

  std::map<std::string, State> states;
  std::vector<Item> due = DueTodos(now, false, states);
  // The AI is offered the paused reminders again only when there is one to ask.
  std::vector<Item> paused;
  if (memory_->Ai().Enabled()) paused = DueTodos(now, true, states);
  if (due.empty() && paused.empty()) return;

  if (!due.empty()) {
    {
      std::lock_guard lock(last_fired_mutex_);
      last_fired_ = now;
    }
    std::vector<std::string> ids;
    ids.reserve(due.size());
    for (const auto& item : due) ids.push_back(item.Id);
    // Comes before the handlers and the AI call, so a failure in either cannot skip it.
    MarkReminded(ids);
    LogInfo("Reminders due: " + std::to_string(due.size()));
    if (due_.Count() > 0) {
      // A handler's exception is logged and goes no further, so the judgement below still takes
      // place.
      try {
        due_.Raise(MakeGroups(due, states));
      } catch (const std::exception& e) {
        LogInfo(std::string("Reminder due handler failed: ") + e.what());
      }
    }
  }
  JudgeAsync(due, paused);
}

// A to-do without a stored state keeps the default values of ReminderItem.
ReminderItem ReminderService::ToReminderItem(const Item& item,
                                             const std::map<std::string, State>& states) const {
  ReminderItem r;
  r.Item = item;
  auto it = states.find(item.Id);
  if (it != states.end()) {
    // A paused reminder's next time is when the AI is asked again, no reminder.
    if (!it->second.Paused) r.NextAt = it->second.NextAt;
    r.Mode = it->second.Mode;
    r.RemindedCount = it->second.RemindedCount;
    r.LastDecision = it->second.LastDecision;
    r.Paused = it->second.Paused;
  }
  return r;
}

// With include_all, unplanned, paused and future to-dos are listed too; done and still snoozed
// ones are left out either way. A time equal to now counts as reached, for the snooze end and the
// next reminder alike.
std::vector<ReminderItem> ReminderService::Active(bool include_all) {
  std::vector<ReminderItem> out;
  if (!Scope()) return out;
  auto todos = memory_->Repo().OpenTodos();
  auto states = LoadStates();
  const Instant now = Now();
  for (const auto& item : todos) {
    auto it = states.find(item.Id);
    if (it == states.end()) {
      if (include_all) out.push_back(ToReminderItem(item, states));
      continue;
    }
    const State& s = it->second;
    if (s.DoneAt) continue;
    if (s.SnoozedUntil && *s.SnoozedUntil > now) continue;
    if (include_all || (!s.Paused && s.NextAt && *s.NextAt <= now))
      out.push_back(ToReminderItem(item, states));
  }
  return out;
}

std::vector<ReminderGroup> ReminderService::Collect(bool include_all) {
  auto active = Active(include_all);
  std::vector<Item> items;
  items.reserve(active.size());
  for (auto& r : active) items.push_back(std::move(r.Item));
  return MakeGroups(items, LoadStates());
}

// Puts each item into exactly one group, named by its first tag that is not blank, or the default
// category.
std::vector<ReminderGroup> ReminderService::MakeGroups(
    const std::vector<Item>& items, const std::map<std::string, State>& states) const {
  std::vector<ReminderGroup> groups;
  if (items.empty()) return groups;
  std::map<std::string, std::size_t> slot;
  std::vector<std::vector<const Item*>> members;
  for (const auto& item : items) {
    std::string category = kDefaultCategory;
    for (const auto& tag : item.Tags) {
      if (!IsBlank(tag)) {
        category = engram::Trim(tag);
        break;
      }
    }
    auto [it, inserted] = slot.try_emplace(category, groups.size());
    if (inserted) {
      groups.push_back(ReminderGroup{category, {}});
      members.emplace_back();
    }
    members[it->second].push_back(&item);
  }
  // Event dates are free text: each is read once, and one that does not read as a time sorts
  // after every one that does.
  const Instant now = Now();
  // Keyed by address, as the member lists also point into `items`, which must not change during
  // the call.
  std::map<const Item*, Instant> when;
  for (const auto& item : items) {
    if (!item.EventDate) continue;
    if (auto date = ParseEventDate(*item.EventDate, now)) when[&item] = date->at;
  }
  // Pairs compare the flag first and false sorts before true, so items with a readable date lead,
  // earliest first.
  auto key = [&when](const Item* item) {
    auto it = when.find(item);
    return it == when.end() ? std::pair(true, Instant{}) : std::pair(false, it->second);
  };
  for (std::size_t g = 0; g < groups.size(); ++g) {
    auto& list = members[g];
    std::stable_sort(list.begin(), list.end(),
                     [&key](const Item* a, const Item* b) { return key(a) < key(b); });
    for (const Item* item : list) groups[g].Items.push_back(ToReminderItem(*item, states));
  }
  // Larger groups come first and equal sizes go by name: work with 3, home with 1 and art with 3
  // end up as art, work, home.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const ReminderGroup& a, const ReminderGroup& b) {
                     if (a.Items.size() != b.Items.size()) return a.Items.size() > b.Items.size();
                     return a.Category < b.Category;
                   });
  return groups;
}

void ReminderService::Complete(const std::string& id) {
  try {
    // If this throws, the column update is skipped and the to-do text stays.
    Drop(id, kCompleteReason);
    memory_->Repo().UpdateField(id, kTodoColumn, std::nullopt);
  } catch (const std::exception& e) {
    LogInfo(std::string("Reminder not completed: ") + e.what());
  }
}

void ReminderService::Rate(const std::string& id, const std::string& rating) {
  try {
    // With a fallback of 30 minutes, soon gives 30, later 60 and any other rating 120.
    int factor = rating == kRatingSoon ? 1 : rating == kRatingLater ? 2 : 4;
    const int interval = FallbackIntervalMinutes() * factor;
    SetNext(id, Now() + std::chrono::minutes(interval), interval,
            std::string(kRatingPrefix) + rating);
  } catch (const std::exception& e) {
    LogInfo(std::string("Reminder not rated: ") + e.what());
  }
}

}  // namespace engram
