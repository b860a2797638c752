#pragma once
// Turns the signed-in user's open to-dos into repeating reminders. One run at a time, and at
// most one more waiting (runs asked for while one waits are that one): new to-dos get a first
// plan from the AI (or a fallback plan without it), reminders that came due are counted and
// handed to the Due subscribers grouped by category, and the AI judges whether each fired to-do
// keeps reminding. A run reads only the to-dos without a reminder yet and the reminders whose
// time has come, never every open to-do. The state of every reminder is one row of
// reminder_state, keyed by record id; every read and write of it is limited to the records of
// the repository's scope user, so one user never sees or changes another's reminders.
//
// Only the user (Complete) or the AI's own stop decision closes a reminder and clears its
// to-do. When the AI cannot judge a to-do that has been reminded twice (it is off, cannot be
// reached, or says nothing about it), its reminders pause: the to-do stays open, is not due,
// and is offered to the AI again every fallback interval until the AI decides.
//
// Start-up builds exactly one instance, subscribes the notification handler to Due and calls
// Configure, which arms the timer. The state operations open their own connection, log their
// failures through LogInfo and never throw.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "settings/app.h"
#include "settings/callback_list.h"
#include "storage/reminder_item.h"
#include "util/cancellation.h"
#include "util/instant.h"
#include "util/json_fwd.h"
#include "util/timers.h"
#include "web/reminder_port.h"

namespace engram {

class MemoryService;
class Executor;

class ReminderService final : public ReminderPort,
                              public ReminderTicker,
                              public std::enable_shared_from_this<ReminderService> {
 public:
  // One row of reminder_state.
  struct State {
    std::string ItemId;
    std::optional<Instant> NextAt;
    std::optional<Instant> SnoozedUntil;
    std::optional<Instant> DoneAt;
    std::optional<std::string> Mode;
    int IntervalMinutes = 30;
    int RemindedCount = 0;
    std::optional<std::string> LastDecision;
    // Why reminding is paused, as the page shows it; absent while it is not.
    std::optional<std::string> Paused;
  };

  // The first plan of a newly seen to-do. Reason is stored as the reminder's last decision,
  // the "why" that the reminders view shows.
  struct Plan {
    std::string Mode;
    int IntervalMinutes = 30;
    Instant FirstAt = ZeroInstant();
    std::optional<std::string> Reason;
  };

  // A closed reminder as the review lists it.
  using Done = DoneReminder;

  using DueHandler = std::function<void(const std::vector<ReminderGroup>&)>;

  struct Options {
    // Every "now" of the service; null: the system clock.
    std::shared_ptr<Clock> clock;
    // The timer: first tick after Configure, then every period.
    std::chrono::milliseconds first_tick = std::chrono::seconds(20);
    std::chrono::milliseconds tick_period = std::chrono::seconds(15);
    // Bound of one AI call while planning or judging.
    std::chrono::milliseconds ai_timeout = std::chrono::seconds(20);
    // Null: the shared pool and timer service.
    Executor* executor = nullptr;
    TimerService* timers = nullptr;
  };

  static constexpr const char* kModeDefault = "nudge";
  static constexpr const char* kModeHabit = ReminderPort::kModeHabit;
  static constexpr const char* kDecisionContinue = ReminderPort::kDecisionContinue;
  static constexpr const char* kDefaultCategory = ReminderPort::kDefaultCategory;
  static constexpr const char* kCompleteReason = "done by user";
  static constexpr const char* kRatingSoon = "soon";
  static constexpr const char* kRatingLater = ReminderPort::kRatingLater;
  static constexpr const char* kRatingPrefix = ReminderPort::kRatingPrefix;
  // Why a reminder is paused, as the review and the reminders view show it.
  static constexpr const char* kPausedUnreachable = "reminders paused: the AI could not be reached";
  static constexpr const char* kPausedNoAi = "reminders paused: no AI is set up";
  static constexpr const char* kPausedSilent =
      "reminders paused: the AI gave no answer for this to-do";
  static constexpr int kMaxPlansPerRun = 10;
  static constexpr int kMinInterval = 5;
  static constexpr int kMaxInterval = 1440;

  explicit ReminderService(std::shared_ptr<MemoryService> memory);
  ReminderService(std::shared_ptr<MemoryService> memory, Options options);
  ~ReminderService() override;
  ReminderService(const ReminderService&) = delete;
  ReminderService& operator=(const ReminderService&) = delete;

  // ---- Settings and timer ----
  bool Enabled() const override { return enabled_.load(); }
  int FallbackIntervalMinutes() const { return fallback_interval_.load(); }
  std::optional<Instant> LastFiredUtc() const override;
  // Enabled = enabled; fallback interval = minutes clamped to 5..1440; Restart.
  void Configure(bool enabled, int minutes);
  // Replaces the timer: while Enabled, Kick after first_tick and then every tick_period.
  void Restart();
  // The timer's callback: starts a run on the pool unless one is running or waiting (then the
  // tick is skipped).
  void Kick();
  // While Enabled: a run on the pool after delay_ms, after the running one. When a run already
  // waits to start, that run serves this call too.
  void TickSoon(int delay_ms) override;
  // One reminder run on the calling thread; the caller holds the run gate (or knows no other
  // run happens). Throws on a failure of reading the to-dos or of a record update.
  void RunOnceAsync();
  // Stops the timer for good.
  void Dispose();
  // For tests: waits until no run started by Kick or TickSoon is waiting or running.
  void WaitIdleForTesting();
  // For tests: how many runs Kick and TickSoon have started.
  int RunsStartedForTesting() const;

  // Raised on the run's thread with the groups of reminders that came due.
  SubscriptionId AddDueHandler(DueHandler handler) { return due_.Add(std::move(handler)); }

  // ---- Reading ----
  // The open to-dos with their state: include_all lists every one that is neither closed
  // nor snoozed now; otherwise only those due now. Empty while nobody is signed in.
  std::vector<ReminderItem> Active(bool include_all) override;
  std::vector<ReminderGroup> Collect(bool include_all) override;
  // Grouped by first non-blank tag (kDefaultCategory without one), in the order of the event
  // dates read as times inside a group (dates that do not read as one, and none, last), larger
  // groups first, then by category.
  std::vector<ReminderGroup> MakeGroups(const std::vector<Item>& items,
                                        const std::map<std::string, State>& states) const;
  // Reminders of the scope user closed at or after since, newest first.
  std::vector<Done> DoneSince(Instant since) override;

  // ---- Actions ----
  void Snooze(const std::vector<std::string>& ids, int minutes) override;
  void Complete(const std::string& id) override;
  // Reschedules after a rating: soon ×1, later ×2, anything else ×4 the fallback interval.
  void Rate(const std::string& id, const std::string& rating) override;

  // ---- State table (scope user's records only) ----
  std::map<std::string, State> LoadStates();
  // The rows of these records only.
  std::map<std::string, State> LoadStates(const std::vector<std::string>& ids);
  // The open to-dos without a reminder row, in to-do order (newest first), at most limit.
  std::vector<Item> UnplannedTodos(int limit);
  // The open to-dos whose reminder is open, not paused, not snoozed and due at now, in to-do
  // order, with their rows. With paused: instead the paused ones whose retry time has come.
  std::vector<Item> DueTodos(Instant now, bool paused, std::map<std::string, State>& states);
  void SavePlans(const std::map<std::string, Plan>& plans, Instant now);
  void MarkReminded(const std::vector<std::string>& ids);
  void SetNext(const std::string& id, Instant at, int interval_minutes,
               const std::string& decision);
  void Drop(const std::string& id, const std::string& reason);
  // Pauses reminding: not due any more, offered to the AI again from retry_at on; the record's
  // to-do stays.
  void Pause(const std::string& id, Instant retry_at, const std::string& paused,
             const std::string& decision);

  // ---- AI planning and judging ----
  std::map<std::string, Plan> PlanAsync(const std::vector<Item>& todos, Instant now);
  // Judges the to-dos that just fired and offers the paused ones whose retry time has come to
  // the AI again, in one AI call.
  void JudgeAsync(const std::vector<Item>& due, const std::vector<Item>& paused = {});
  // The JSON array in the AI's answer; nothing when the AI is off, fails or answers without
  // one.
  std::optional<Json> AskAsync(const std::string& prompt, bool array);

  // Helpers of the answer readers, public for tests.
  static std::optional<std::string> ReadString(const Json& element, const char* key);
  // A whole JSON number within 32 bits, or a string holding one; else the default.
  static int ReadInt(const Json& element, const char* key, int fallback);
  // A local wall-clock time in one of the prompt's formats, then any ISO 8601 text. A local
  // time that the clock shows twice is its occurrence after `after` when only the later one
  // lies after it; a time with an offset is taken as written.
  static std::optional<Instant> ParseLocalTime(const std::string& text,
                                               std::optional<Instant> after = std::nullopt);
  static std::string Trim(const std::optional<std::string>& text, std::size_t max);

 private:
  Instant Now() const;
  std::optional<std::string> Scope() const;
  // Starts a run on the pool now; the caller has set running_.
  void PostRun();
  // A run's end: starts the waiting run, if its time has come.
  void FinishRun();
  // The time of the waiting run has come.
  void OnWaitingRunDue();
  ReminderItem ToReminderItem(const Item& item, const std::map<std::string, State>& states) const;
  std::string PromptHeader(Instant now) const;
  // The plan of a to-do that the AI did not plan: the fallback interval from now, shorter for
  // an urgent one or one whose event date names a time before then.
  Plan RulesPlan(const Item& item, Instant now, std::string reason) const;

  std::shared_ptr<MemoryService> memory_;
  Options options_;
  std::shared_ptr<Clock> clock_;

  std::mutex timer_mutex_;
  TimerHandle timer_;
  bool disposed_ = false;

  // The run gate: running_ while a run proceeds; waiting_ while a run asked for by TickSoon
  // has not started yet, due_ once its delay has passed (it then starts when the running one
  // ends).
  mutable std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  bool running_ = false;
  bool waiting_ = false;
  bool waiting_due_ = false;
  int runs_started_ = 0;

  CallbackList<const std::vector<ReminderGroup>&> due_;

  std::atomic<bool> enabled_{true};
  std::atomic<int> fallback_interval_{30};
  mutable std::mutex last_fired_mutex_;
  std::optional<Instant> last_fired_;
};

}  // namespace engram
