/*
 * Plays the part of a system that grants background runs, and relays window state to handlers. A
 * timer tick or a direct Launch looks up the registered handler, wraps the launch in a Run and
 * arms a second timer for its expiry. The run reports back through a weak pointer, so a completion
 * that comes after the scheduler is gone is dropped. Handlers are called with no lock held, which
 * lets them call back into the same objects. A shared_ptr must own the scheduler before Start, or
 * its ticks find no owner and do nothing.
 */
#include "platform/background_tasks.h"

#include <atomic>
#include <utility>

namespace engram {
namespace {

std::mutex& CurrentMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<BackgroundTaskScheduler>& CurrentSlot() {
  // Allocated once and not freed, so Current still works while other static objects are being
  // destroyed at exit.
  static auto* slot = new std::shared_ptr<BackgroundTaskScheduler>(
      std::make_shared<HeadlessBackgroundTaskScheduler>());
  return *slot;
}

}  // namespace

std::shared_ptr<BackgroundTaskScheduler> BackgroundTaskScheduler::Current() {
  std::lock_guard lock(CurrentMutex());
  return CurrentSlot();
}

void BackgroundTaskScheduler::SetCurrent(std::shared_ptr<BackgroundTaskScheduler> scheduler) {
  if (!scheduler) scheduler = std::make_shared<HeadlessBackgroundTaskScheduler>();
  // Declared before the lock so that it is destroyed after the unlock: the old scheduler's
  // destructor then never runs under the mutex that Current needs.
  std::shared_ptr<BackgroundTaskScheduler> old;
  std::lock_guard lock(CurrentMutex());
  old = std::exchange(CurrentSlot(), std::move(scheduler));
}

class HeadlessBackgroundTaskScheduler::Run final : public BackgroundTask {
 public:
  Run(std::string identifier, std::weak_ptr<HeadlessBackgroundTaskScheduler> owner)
      : identifier_(std::move(identifier)), owner_(std::move(owner)) {}
  ~Run() override { expiry_.Cancel(); }

  std::string Identifier() const override { return identifier_; }

  void SetExpirationHandler(std::function<void()> handler) override {
    std::lock_guard lock(mutex_);
    expiration_ = std::move(handler);
  }

  void SetTaskCompleted(bool success) override {
    // The first report wins. A handler that reports success and then throws is recorded once, as
    // true, because the false from Launch stops here.
    if (completed_.exchange(true)) return;
    expiry_.Cancel();
    if (auto owner = owner_.lock()) owner->Completed(success);
  }

  // Called once by the scheduler's expiry timer.
  void Expire() {
    if (completed_.load()) return;
    // Copied under the lock and called outside it, since the handler may call
    // SetExpirationHandler, which takes the same mutex. Expiry itself records no completion; that
    // still takes a call of SetTaskCompleted.
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      handler = expiration_;
    }
    if (handler) handler();
  }

  TimerHandle expiry_;

 private:
  std::string identifier_;
  std::weak_ptr<HeadlessBackgroundTaskScheduler> owner_;
  std::atomic<bool> completed_{false};
  std::mutex mutex_;
  std::function<void()> expiration_;
};

HeadlessBackgroundTaskScheduler::HeadlessBackgroundTaskScheduler(
    std::chrono::steady_clock::duration interval, std::chrono::steady_clock::duration run_limit,
    TimerService& timers)
    : interval_(interval), run_limit_(run_limit), timers_(timers) {}

HeadlessBackgroundTaskScheduler::~HeadlessBackgroundTaskScheduler() { timer_.Cancel(); }

bool HeadlessBackgroundTaskScheduler::Register(const std::string& identifier,
                                               LaunchHandler handler) {
  std::lock_guard lock(mutex_);
  for (const auto& h : handlers_)
    if (h.first == identifier) return false;
  handlers_.emplace_back(identifier, std::move(handler));
  return true;
}

std::optional<std::string> HeadlessBackgroundTaskScheduler::Submit(
    const BackgroundTaskRequest& request) {
  std::lock_guard lock(mutex_);
  submitted_.push_back(request);
  return std::nullopt;
}

void HeadlessBackgroundTaskScheduler::Start() {
  std::lock_guard lock(mutex_);
  if (timer_.Active()) return;
  timer_ = timers_.SchedulePeriodic(interval_, interval_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // The identifiers are copied first because Launch locks mutex_ itself, and a launched handler
    // may call Register.
    std::vector<std::string> ids;
    {
      std::lock_guard l(self->mutex_);
      for (const auto& h : self->handlers_) ids.push_back(h.first);
    }
    for (const auto& id : ids) self->Launch(id);
  });
}

std::shared_ptr<BackgroundTask> HeadlessBackgroundTaskScheduler::Launch(
    const std::string& identifier) {
  LaunchHandler handler;
  {
    std::lock_guard lock(mutex_);
    for (const auto& h : handlers_)
      if (h.first == identifier) handler = h.second;
  }
  if (!handler) return nullptr;
  auto run = std::make_shared<Run>(identifier, weak_from_this());
  // The run owns its timer handle, so the callback holds the run weakly; a run that everyone has
  // let go of cancels its expiry instead of being kept alive by it.
  std::weak_ptr<Run> weak_run = run;
  run->expiry_ = timers_.Schedule(run_limit_, [weak_run] {
    if (auto r = weak_run.lock()) r->Expire();
  });
  try {
    handler(run);
  } catch (...) {
    run->SetTaskCompleted(false);
  }
  return run;
}

std::vector<BackgroundTaskRequest> HeadlessBackgroundTaskScheduler::Submitted() const {
  std::lock_guard lock(mutex_);
  return submitted_;
}

std::vector<bool> HeadlessBackgroundTaskScheduler::Completions() const {
  std::lock_guard lock(mutex_);
  return completions_;
}

void HeadlessBackgroundTaskScheduler::Completed(bool success) {
  std::lock_guard lock(mutex_);
  // Order is that of reporting, not launching: if A starts before B but B finishes first, B's
  // result stands first.
  completions_.push_back(success);
}

AppLifecycle& AppLifecycle::Shared() {
  static auto* lifecycle = new AppLifecycle();
  return *lifecycle;
}

void AppLifecycle::SetHandlers(Handlers handlers) {
  std::lock_guard lock(mutex_);
  handlers_ = std::move(handlers);
}

AppLifecycle::Handlers AppLifecycle::Snapshot() const {
  std::lock_guard lock(mutex_);
  return handlers_;
}

void AppLifecycle::ReportBecameActive() {
  if (auto h = Snapshot().became_active) h();
}

void AppLifecycle::ReportWillResignActive() {
  if (auto h = Snapshot().will_resign_active) h();
}

void AppLifecycle::ReportEnteredBackground() {
  if (auto h = Snapshot().entered_background) h();
}

}  // namespace engram
