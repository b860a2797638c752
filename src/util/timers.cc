/*
 * Keeps delayed and periodic callbacks on one Asio thread and hands each due one to the shared
 * executor, or runs it in place. Scheduling builds a State shared by the handle and the handlers,
 * then posts the arming to that thread, because the timer object may be used only there.
 * Cancelling works across threads through an atomic flag, checked before arming, on expiry and
 * before a pool run, plus a posted cancel that ends the wait early.
 */
#include "util/timers.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "util/error.h"
#include "util/executor.h"
#include "util/log.h"

namespace engram {

namespace asio = boost::asio;

struct TimerHandle::State {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> done{false};
  std::unique_ptr<asio::steady_timer> timer;  // touched only on the timer thread
  asio::io_context* io = nullptr;
};

void TimerHandle::Cancel() {
  if (!state_) return;
  // Set before the post: an expiry that is already queued carries no error code, so cancelling the
  // timer alone could not stop it.
  state_->cancelled = true;
  auto s = state_;
  asio::post(*s->io, [s] {
    if (s->timer) s->timer->cancel();
  });
}

bool TimerHandle::Active() const { return state_ && !state_->cancelled && !state_->done; }

struct TimerService::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while no timer is armed.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
  std::atomic<bool> work_stopped{false};

  void Arm(std::shared_ptr<TimerHandle::State> s, std::chrono::steady_clock::duration delay,
           std::chrono::steady_clock::duration interval, std::shared_ptr<std::function<void()>> fn,
           bool on_pool) {
    s->timer->expires_after(delay);
    // The handler holds s, which owns the timer, so dropping the TimerHandle does not cancel
    // anything.
    s->timer->async_wait([this, s, interval, fn, on_pool](const boost::system::error_code& ec) {
      if (ec || s->cancelled || (on_pool && work_stopped)) {
        s->done = true;
        return;
      }
      if (on_pool) {
        Executor::Shared().Post([s, fn] {
          if (!s->cancelled) (*fn)();
        });
      } else {
        // An exception leaving this handler would escape io.run() on the timer thread and
        // terminate the process.
        try {
          (*fn)();
        } catch (...) {
          LogWarning("a timer's work failed: " + MessageOf(std::current_exception()));
        }
      }
      // The interval counts from the hand-over to the pool, not from the end of the run: first 5 s
      // and interval 60 s give runs at about 5, 65 and 125 s. A zero interval means a single run.
      if (interval.count() > 0 && !s->cancelled) {
        Arm(s, interval, interval, fn, on_pool);
      } else {
        // For pool work this means handed over, so Active() can be false while the callback is
        // still queued or running.
        s->done = true;
      }
    });
  }
};

TimerService& TimerService::Shared() {
  // Never destroyed: timers may still be armed while the process exits.
  static TimerService* service = new TimerService();
  return *service;
}

TimerService::TimerService() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TimerService::~TimerService() {
  impl_->guard.reset();
  // Makes run() return without waiting for armed timers, whose callbacks are dropped. The join
  // must come before impl_ goes away, since the thread uses it.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Checked as each timer comes due; work already posted to the pool still runs.
void TimerService::StopWork() { impl_->work_stopped = true; }

TimerHandle TimerService::Schedule(std::chrono::steady_clock::duration delay,
                                   std::function<void()> fn, bool on_pool) {
  TimerHandle h;
  h.state_ = std::make_shared<TimerHandle::State>();
  h.state_->io = &impl_->io;
  auto s = h.state_;
  auto f = std::make_shared<std::function<void()>>(std::move(fn));
  asio::post(impl_->io, [this, s, delay, f, on_pool] {
    s->timer = std::make_unique<asio::steady_timer>(impl_->io);
    if (s->cancelled) {
      s->done = true;
      return;
    }
    impl_->Arm(s, delay, std::chrono::steady_clock::duration::zero(), f, on_pool);
  });
  return h;
}

TimerHandle TimerService::SchedulePeriodic(std::chrono::steady_clock::duration first,
                                           std::chrono::steady_clock::duration interval,
                                           std::function<void()> fn) {
  TimerHandle h;
  h.state_ = std::make_shared<TimerHandle::State>();
  h.state_->io = &impl_->io;
  auto s = h.state_;
  auto f = std::make_shared<std::function<void()>>(std::move(fn));
  asio::post(impl_->io, [this, s, first, interval, f] {
    s->timer = std::make_unique<asio::steady_timer>(impl_->io);
    if (s->cancelled) {
      s->done = true;
      return;
    }
    impl_->Arm(s, first, interval, f, true);
  });
  return h;
}

}  // namespace engram
