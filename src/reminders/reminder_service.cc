#include "reminders/reminder_service.h"

#include <algorithm>
#include <exception>
#include <set>
#include <thread>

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
  if (disposed_ || !Enabled()) return;
  TimerService& timers = options_.timers ? *options_.timers : TimerService::Shared();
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

bool ReminderService::TryEnterGate() {
  std::lock_guard lock(gate_mutex_);
  if (gate_held_) return false;
  gate_held_ = true;
  return true;
}

void ReminderService::EnterGate() {
  std::unique_lock lock(gate_mutex_);
  gate_cv_.wait(lock, [this] { return !gate_held_; });
  gate_held_ = true;
}

void ReminderService::LeaveGate() {
  {
    std::lock_guard lock(gate_mutex_);
    gate_held_ = false;
  }
  gate_cv_.notify_all();
}

void ReminderService::Kick() {
  if (!TryEnterGate()) return;
  StartRun(false, 0);
}

void ReminderService::TickSoon(int delay_ms) {
  if (!Enabled()) return;
  StartRun(true, delay_ms);
}

// A run on the pool. With wait_for_gate the task queues behind the current run; without it the
// caller already holds the gate.
void ReminderService::StartRun(bool wait_for_gate, int delay_ms) {
  {
    std::lock_guard lock(gate_mutex_);
    ++pending_runs_;
  }
  auto self = shared_from_this();
  auto run = [self, wait_for_gate] {
    const char* prefix = wait_for_gate ? "Reminder run (soon) failed: " : "Reminder run failed: ";
    if (wait_for_gate) self->EnterGate();
    try {
      self->RunOnceAsync();
    } catch (const std::exception& e) {
      LogInfo(std::string(prefix) + e.what());
    } catch (...) {
      LogInfo(std::string(prefix) + "unknown error");
    }
    self->LeaveGate();
    {
      std::lock_guard lock(self->gate_mutex_);
      --self->pending_runs_;
    }
    self->gate_cv_.notify_all();
  };
  try {
    Executor& pool = options_.executor ? *options_.executor : Executor::Shared();
    if (delay_ms > 0) {
      TimerService& timers = options_.timers ? *options_.timers : TimerService::Shared();
      timers.Schedule(
          std::chrono::milliseconds(delay_ms), [&pool, run] { pool.Post(run); }, false);
    } else {
      pool.Post(run);
    }
  } catch (const std::exception& e) {
    LogInfo(std::string("Reminder run not started: ") + e.what());
    {
      std::lock_guard lock(gate_mutex_);
      --pending_runs_;
      if (!wait_for_gate) gate_held_ = false;
    }
    gate_cv_.notify_all();
  }
}

void ReminderService::WaitIdleForTesting() {
  std::unique_lock lock(gate_mutex_);
  gate_cv_.wait(lock, [this] { return pending_runs_ == 0 && !gate_held_; });
}

void ReminderService::RunOnceAsync() {
  if (!Scope()) return;
  std::vector<Item> todos = memory_->Repo().OpenTodos();
  if (todos.empty()) return;
  auto states = LoadStates();
  const Instant now = Now();

  std::vector<Item> unplanned;
  for (const auto& item : todos)
    if (!states.count(item.Id)) unplanned.push_back(item);
  if (!unplanned.empty()) {
    auto plans = PlanAsync(unplanned, now);
    SavePlans(plans, now);
    states = LoadStates();
  }

  std::vector<Item> due;
  for (const auto& item : todos) {
    auto it = states.find(item.Id);
    if (it == states.end()) continue;
    const State& s = it->second;
    if (s.DoneAt) continue;
    if (s.SnoozedUntil && *s.SnoozedUntil > now) continue;
    if (!s.NextAt || *s.NextAt > now) continue;
    due.push_back(item);
  }
  if (due.empty()) return;

  {
    std::lock_guard lock(last_fired_mutex_);
    last_fired_ = now;
  }
  std::vector<std::string> ids;
  ids.reserve(due.size());
  for (const auto& item : due) ids.push_back(item.Id);
  MarkReminded(ids);
  LogInfo("Reminders due: " + std::to_string(due.size()));
  if (due_.Count() > 0) {
    try {
      due_.Raise(MakeGroups(due, states));
    } catch (const std::exception& e) {
      LogInfo(std::string("Reminder due handler failed: ") + e.what());
    }
  }
  JudgeAsync(due);
}

ReminderItem ReminderService::ToReminderItem(const Item& item,
                                             const std::map<std::string, State>& states) const {
  ReminderItem r;
  r.Item = item;
  auto it = states.find(item.Id);
  if (it != states.end()) {
    r.NextAt = it->second.NextAt;
    r.Mode = it->second.Mode;
    r.RemindedCount = it->second.RemindedCount;
    r.LastDecision = it->second.LastDecision;
  }
  return r;
}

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
    if (include_all || (s.NextAt && *s.NextAt <= now)) out.push_back(ToReminderItem(item, states));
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
  std::map<const Item*, Instant> when;
  for (const auto& item : items) {
    if (!item.EventDate) continue;
    if (auto date = ParseEventDate(*item.EventDate, now)) when[&item] = date->at;
  }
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
  std::stable_sort(groups.begin(), groups.end(),
                   [](const ReminderGroup& a, const ReminderGroup& b) {
                     if (a.Items.size() != b.Items.size()) return a.Items.size() > b.Items.size();
                     return a.Category < b.Category;
                   });
  return groups;
}

void ReminderService::Complete(const std::string& id) {
  try {
    Drop(id, kCompleteReason);
    memory_->Repo().UpdateField(id, kTodoColumn, std::nullopt);
  } catch (const std::exception& e) {
    LogInfo(std::string("Reminder not completed: ") + e.what());
  }
}

void ReminderService::Rate(const std::string& id, const std::string& rating) {
  try {
    int factor = rating == kRatingSoon ? 1 : rating == kRatingLater ? 2 : 4;
    const int interval = FallbackIntervalMinutes() * factor;
    SetNext(id, Now() + std::chrono::minutes(interval), interval,
            std::string(kRatingPrefix) + rating);
  } catch (const std::exception& e) {
    LogInfo(std::string("Reminder not rated: ") + e.what());
  }
}

}  // namespace engram
