#pragma once
// Short background work that the system grants (the refresh task), and the application's
// becoming active or going to the background. The headless scheduler stands for the system
// with a periodic timer that launches each registered task; the lifecycle reports nothing in
// headless mode, and the desktop window reports focus and hiding through it.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/instant.h"
#include "util/timers.h"

namespace engram {

// One launched run of a task. The system may end it early: it then calls the expiration
// handler, after which the run must report completion soon.
class BackgroundTask {
 public:
  virtual ~BackgroundTask() = default;
  virtual std::string Identifier() const = 0;
  virtual void SetExpirationHandler(std::function<void()> handler) = 0;
  virtual void SetTaskCompleted(bool success) = 0;
};

struct BackgroundTaskRequest {
  std::string identifier;
  Instant earliest_begin{};
};

class BackgroundTaskScheduler {
 public:
  using LaunchHandler = std::function<void(std::shared_ptr<BackgroundTask>)>;

  virtual ~BackgroundTaskScheduler() = default;
  // Registers the handler that runs the task; false when the identifier is already registered.
  virtual bool Register(const std::string& identifier, LaunchHandler handler) = 0;
  // Asks for a later run; returns the error, if any.
  virtual std::optional<std::string> Submit(const BackgroundTaskRequest& request) = 0;

  // The process's scheduler: a headless one until start-up installs another.
  static std::shared_ptr<BackgroundTaskScheduler> Current();
  static void SetCurrent(std::shared_ptr<BackgroundTaskScheduler> scheduler);
};

// Launches every registered task every `interval` (first after one interval) and expires a run
// that has not completed after `run_limit`. Submitted requests are recorded, not needed.
class HeadlessBackgroundTaskScheduler final
    : public BackgroundTaskScheduler,
      public std::enable_shared_from_this<HeadlessBackgroundTaskScheduler> {
 public:
  explicit HeadlessBackgroundTaskScheduler(
      std::chrono::steady_clock::duration interval = std::chrono::minutes(15),
      std::chrono::steady_clock::duration run_limit = std::chrono::seconds(30),
      TimerService& timers = TimerService::Shared());
  ~HeadlessBackgroundTaskScheduler() override;

  bool Register(const std::string& identifier, LaunchHandler handler) override;
  std::optional<std::string> Submit(const BackgroundTaskRequest& request) override;

  // Starts the periodic timer; a second call does nothing.
  void Start();
  // Launches the task now as the timer would; returns the run, or null when not registered.
  std::shared_ptr<BackgroundTask> Launch(const std::string& identifier);

  std::vector<BackgroundTaskRequest> Submitted() const;
  // Completion reports of finished runs, in order: true for success.
  std::vector<bool> Completions() const;

 private:
  class Run;
  void Completed(bool success);

  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::duration run_limit_;
  TimerService& timers_;
  mutable std::mutex mutex_;  // guards the members below
  std::vector<std::pair<std::string, LaunchHandler>> handlers_;
  std::vector<BackgroundTaskRequest> submitted_;
  std::vector<bool> completions_;
  TimerHandle timer_;
};

// The application's state as its window reports it. Handlers run on the reporting thread.
class AppLifecycle {
 public:
  struct Handlers {
    std::function<void()> became_active;
    std::function<void()> will_resign_active;
    std::function<void()> entered_background;
  };

  static AppLifecycle& Shared();

  void SetHandlers(Handlers handlers);
  void ReportBecameActive();
  void ReportWillResignActive();
  void ReportEnteredBackground();

 private:
  Handlers Snapshot() const;

  mutable std::mutex mutex_;
  Handlers handlers_;
};

}  // namespace engram
