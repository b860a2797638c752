#pragma once
// The main thread: the one thread that owns the window, the web view and the overlay pill and
// runs their event loop. Other threads hand it work through the dispatcher. On the desktop the
// dispatcher is the GTK main loop (desktop_app.h); without a display a headless one stands for
// it with a thread of its own.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "util/timers.h"

namespace engram {

class MainThreadDispatcher {
 public:
  virtual ~MainThreadDispatcher() = default;
  // Queues work to run on the main thread after everything queued before it; returns at once.
  // Callable from any thread, the main thread included (the work then runs later, not inside).
  virtual void Post(std::function<void()> work) = 0;
  // Queues work to run on the main thread once delay has passed.
  virtual void PostDelayed(std::chrono::milliseconds delay, std::function<void()> work) = 0;
  virtual bool IsMainThread() const = 0;
  // True when the main loop is the process's default GLib main context, so that GLib sources
  // attached there (D-Bus signals) are dispatched on the main thread.
  virtual bool RunsDefaultGlibContext() const { return false; }

  // The process's dispatcher: a headless one until the desktop installs its own.
  static std::shared_ptr<MainThreadDispatcher> Current();
  static void SetCurrent(std::shared_ptr<MainThreadDispatcher> dispatcher);
};

// One thread of its own runs the queued work in order. Work that throws is dropped with a line
// on standard error; the queue goes on.
class HeadlessMainThreadDispatcher final
    : public MainThreadDispatcher,
      public std::enable_shared_from_this<HeadlessMainThreadDispatcher> {
 public:
  explicit HeadlessMainThreadDispatcher(TimerService& timers = TimerService::Shared());
  // Runs what is queued already, then stops the thread; delayed work still pending is dropped.
  ~HeadlessMainThreadDispatcher() override;

  void Post(std::function<void()> work) override;
  void PostDelayed(std::chrono::milliseconds delay, std::function<void()> work) override;
  bool IsMainThread() const override;

  // Runs fn on the main thread and waits until it has run; for tests that read main-thread state.
  void RunSync(const std::function<void()>& fn);

 private:
  void Loop();

  TimerService& timers_;
  std::mutex mutex_;  // guards the members below
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace engram
