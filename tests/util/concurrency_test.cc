#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "settings/app.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/cancellation.h"
#include "util/executor.h"
#include "util/log.h"
#include "util/timers.h"

namespace engram {
namespace {

using namespace std::chrono_literals;

TEST(Executor, GrowsWhileEveryThreadBlocks) {
  Executor pool(1, 64, 200ms);
  constexpr int kTasks = 16;
  std::latch all_started(kTasks);
  std::latch release(1);
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    pool.Post([&] {
      all_started.count_down();
      release.wait();
      ++finished;
    });
  }
  all_started.wait();  // would hang if the pool did not grow past its minimum
  release.count_down();
  auto f = pool.Submit([] { return 42; });
  EXPECT_EQ(f.get(), 42);
  EXPECT_TRUE(testing::WaitUntil([&] { return finished == kTasks; }));
}

// The app's pools start a few threads per core for a burst and queue the rest: two hundred
// tasks posted at once, each held until all are posted, find the pool near its prompt threads,
// not at a thread each.
TEST(Executor, ABurstQueuesPastThePromptThreadsOfAPoolSizedByCores) {
  const ExecutorLimits limits = ExecutorLimits::SizedByCores();
  ASSERT_LT(limits.prompt_threads, limits.max_threads);
  constexpr int kTasks = 200;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  {
    Executor pool(limits);
    for (int i = 0; i < kTasks; ++i) {
      pool.Post([released, &finished] {
        released.wait();
        ++finished;
      });
    }
    // A stalled queue adds a thread every starvation delay; a few may have come meanwhile.
    EXPECT_LE(pool.ThreadCount(), limits.prompt_threads + 4);
    release.set_value();
  }  // the destructor runs what is still queued
  EXPECT_EQ(finished.load(), kTasks);
}

// A task that waits for one queued behind it, on a pool whose prompt threads are all taken:
// the stalled queue gets a thread of its own.
TEST(Executor, AStalledQueueGetsAThreadPastThePromptOnes) {
  ExecutorLimits limits;
  limits.min_threads = 1;
  limits.prompt_threads = 1;
  limits.max_threads = 4;
  limits.starvation_delay = 20ms;
  std::promise<void> behind_ran;  // outlives the pool's tasks
  Executor pool(limits);
  auto waiter = pool.Submit([ran = behind_ran.get_future()]() mutable { ran.wait(); });
  pool.Post([&behind_ran] { behind_ran.set_value(); });
  waiter.get();  // would hang if the queue never got a second thread
  EXPECT_LE(pool.ThreadCount(), 4u);
}

// Many posters at once, more tasks than threads: every task runs once, the pool never grows
// past its maximum, and idle threads beyond the minimum leave again.
TEST(Executor, RunsEveryTaskAndShrinksWhenIdle) {
  std::atomic<int> ran{0};
  {
    Executor pool(1, 8, 20ms);
    constexpr int kPosters = 4, kTasksEach = 2000;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&] {
        for (int i = 0; i < kTasksEach; ++i) pool.Post([&] { ++ran; });
      });
    }
    for (auto& t : posters) t.join();
    ASSERT_TRUE(testing::WaitUntil([&] { return ran == kPosters * kTasksEach; }));
    EXPECT_LE(pool.ThreadCount(), 8u);
    testing::WaitUntil([&] { return pool.ThreadCount() <= 1; });
    EXPECT_EQ(pool.ThreadCount(), 1u);
    EXPECT_EQ(pool.Submit([] { return 7; }).get(), 7);  // the one left still serves
    for (int i = 0; i < 100; ++i)
      pool.Post([&] {
        std::this_thread::sleep_for(100us);
        ++ran;
      });
  }  // the destructor runs what is still queued
  EXPECT_EQ(ran.load(), 4 * 2000 + 100);
}

TEST(Executor, ThrowingTaskDoesNotKillThePool) {
  std::atomic<int> reported{0};
  SetUnhandledTaskErrorHook([&](const std::string&) { ++reported; });
  {
    Executor pool(1, 4);
    pool.Post([] { throw std::runtime_error("boom"); });
    EXPECT_EQ(pool.Submit([] { return 1; }).get(), 1);
  }
  EXPECT_EQ(reported.load(), 1);
  SetUnhandledTaskErrorHook(nullptr);
}

// Without a hook, what a task throws is a warning in the log, where the user looks.
TEST(Executor, WhatATaskThrowsReachesTheLog) {
  testing::TempDir dir;
  const auto log = dir.path() / kLogFileName;
  SetLogPath(log.string());
  {
    Executor pool(1, 1);
    pool.Post([] { throw std::runtime_error("boom"); });
    EXPECT_EQ(pool.Submit([] { return 1; }).get(), 1);  // one thread: after the failure
  }
  SetLogPath("");
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("background task failed: boom"), std::string::npos) << text;
}

// Every thread of a full pool forks work and joins it: the work is queued behind the joiners
// themselves, so each joiner runs its own.
TEST(Executor, ForkedWorkJoinedByAFullPoolStillRuns) {
  constexpr int kThreads = 4;
  Executor pool(1, kThreads, 200ms);
  std::latch all_inside(kThreads);
  std::vector<std::future<int>> outer;
  for (int i = 0; i < kThreads; ++i) {
    outer.push_back(pool.Submit([&pool, &all_inside, i] {
      all_inside.arrive_and_wait();  // every thread busy before any work is forked
      auto forked = pool.Fork([i] { return i * 10; });
      return forked.Join();
    }));
  }
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(outer[i].get(), i * 10);
}

TEST(Executor, ForkedWorkPassesItsFailureAndIsWaitedForWhenDropped) {
  Executor pool(1, 4);
  auto failing = pool.Fork([]() -> int { throw std::runtime_error("leg failed"); });
  EXPECT_THROW(failing.Join(), std::runtime_error);

  // Dropped unjoined: when a pool thread began it, the drop waits for the end.
  std::atomic<bool> began{false};
  std::atomic<bool> ended{false};
  {
    auto forked = pool.Fork([&] {
      began = true;
      std::this_thread::sleep_for(20ms);
      ended = true;
    });
    ASSERT_TRUE(testing::WaitUntil([&] { return began.load(); }));
  }
  EXPECT_TRUE(ended.load());
}

// A burst posted to a lane runs `limit` tasks at a time, in the order posted, on a pool that
// could run them all at once; the rest wait without a thread.
TEST(BoundedLane, RunsAFewAtATimeInOrderAndQueuesTheRest) {
  Executor pool(1, 64, 200ms);
  constexpr std::size_t kLimit = 3, kTasks = 12;
  BoundedLane lane(pool, kLimit);
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t inside = 0, most_inside = 0, done = 0;
  std::vector<std::size_t> started;
  bool release = false;
  for (std::size_t i = 0; i < kTasks; ++i) {
    lane.Post([&, i] {
      std::unique_lock lock(mutex);
      started.push_back(i);
      most_inside = std::max(most_inside, ++inside);
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      --inside;
      ++done;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inside == kLimit; }));
  }
  EXPECT_EQ(lane.Running(), kLimit);
  EXPECT_EQ(lane.Waiting(), kTasks - kLimit);
  {
    std::unique_lock lock(mutex);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done == kTasks; }));
  }
  EXPECT_EQ(most_inside, kLimit);
  // The queued ones started only after the first ones.
  std::vector<std::size_t> first(started.begin(), started.begin() + kLimit);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::size_t>{0, 1, 2}));
  testing::WaitUntil([&] { return lane.Running() == 0; });
  EXPECT_EQ(lane.Running(), 0u);
  EXPECT_EQ(lane.Waiting(), 0u);

  // One at a time, the queue's order is the order of running.
  BoundedLane single(pool, 1);
  std::vector<int> order;
  std::latch all_ran(20);
  for (int i = 0; i < 20; ++i) {
    single.Post([&, i] {
      order.push_back(i);  // one task at a time: no lock needed
      all_ran.count_down();
    });
  }
  all_ran.wait();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(Cancellation, DeadlineLinkAndSleep) {
  CancellationSource never;
  EXPECT_TRUE(never.Token().SleepFor(1ms));

  auto timed = CancellationSource::WithTimeout(20ms);
  EXPECT_FALSE(timed.Token().SleepFor(10s));  // woken by the deadline, not after 10 s
  EXPECT_TRUE(timed.IsCancellationRequested());

  CancellationSource parent;
  auto child = CancellationSource::Linked({parent.Token(), CancellationToken::None()});
  EXPECT_FALSE(child.IsCancellationRequested());
  parent.Cancel();
  EXPECT_TRUE(child.IsCancellationRequested());
  EXPECT_THROW(child.Token().ThrowIfCancelled(), OperationCancelled);
  EXPECT_FALSE(CancellationToken::None().IsCancellationRequested());
}

TEST(Timers, OneShotPeriodicAndCancel) {
  std::atomic<int> once{0}, periodic{0}, cancelled{0};
  auto& timers = TimerService::Shared();
  timers.Schedule(5ms, [&] { ++once; });
  auto p = timers.SchedulePeriodic(1ms, 5ms, [&] { ++periodic; });
  auto c = timers.Schedule(50ms, [&] { ++cancelled; });
  c.Cancel();
  ASSERT_TRUE(testing::WaitUntil([&] { return once > 0 && periodic >= 3; }));
  p.Cancel();
  // Timers come due in order on one thread: once a mark due after the cancelled timer has run,
  // that timer's time has passed without it.
  auto marked = std::make_shared<std::atomic<bool>>(false);
  timers.Schedule(
      60ms, [marked] { *marked = true; }, /*on_pool=*/false);
  ASSERT_TRUE(testing::WaitUntil([&] { return marked->load(); }));
  EXPECT_EQ(once.load(), 1);
  EXPECT_GE(periodic.load(), 3);
  EXPECT_EQ(cancelled.load(), 0);
  EXPECT_FALSE(c.Active());
}

TEST(Executor, WaitIdleCountsQueuedRunningAndPostedTasks) {
  Executor pool(1, 1, 200ms);
  std::latch release(1);
  std::atomic<bool> second_ran{false};
  pool.Post([&] {
    release.wait();
    pool.Post([&] { second_ran = true; });  // posted by a running task: waited for too
  });
  pool.Post([] {});  // queued behind it
  EXPECT_EQ(pool.Pending(), 2u);
  EXPECT_FALSE(pool.WaitIdle(std::chrono::steady_clock::now() + 20ms));
  release.count_down();
  EXPECT_TRUE(pool.WaitIdle(std::chrono::steady_clock::now() + 30s));
  EXPECT_TRUE(second_ran);
  EXPECT_EQ(pool.Pending(), 0u);
}

TEST(Timers, AfterStopWorkNoTimerHandsWorkToThePoolButDeadlinesStillFire) {
  TimerService timers;
  std::atomic<int> work{0};
  auto periodic = timers.SchedulePeriodic(1ms, 1ms, [&] { ++work; });
  ASSERT_TRUE(testing::WaitUntil([&] { return work > 0; }));
  timers.StopWork();
  timers.Schedule(1ms, [&] { work += 1000; });
  ASSERT_TRUE(Executor::Shared().WaitIdle(std::chrono::steady_clock::now() + 30s));
  const int seen = work.load();
  // Timers come due in order on one thread: once a tiny callback due later has run, every pool
  // timer due before it has come and gone.
  auto marked = std::make_shared<std::atomic<bool>>(false);
  timers.Schedule(
      20ms, [marked] { *marked = true; }, /*on_pool=*/false);
  ASSERT_TRUE(testing::WaitUntil([&] { return marked->load(); }));
  ASSERT_TRUE(Executor::Shared().WaitIdle(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(work.load(), seen);
  EXPECT_LT(work.load(), 1000);  // the one-shot set after the stop never ran
}

TEST(AppLog, DropsBeforePathAndWritesWholeLines) {
  App::ResetForTesting();
  LogInfo("dropped");  // no path yet: nothing happens
  testing::TempDir dir;
  auto path = dir.path() / kLogFileName;
  SetLogPath(path.string());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) LogInfo("thread " + std::to_string(t) + " line\r\nwith break");
    });
  for (auto& th : threads) th.join();
  std::ifstream in(path);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_EQ(line.front(), '[');
    EXPECT_NE(line.find("] thread "), std::string::npos);
    EXPECT_NE(line.find(" line  with break"), std::string::npos);
  }
  EXPECT_EQ(lines, 200);
  // A line the log file cannot take (its folder is gone, the disk is full) is not lost: it goes
  // to standard error.
  SetLogPath((dir.path() / "gone" / "x.log").string());
  ::testing::internal::CaptureStderr();
  LogInfo("kept on standard error");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("] kept on standard error\n"), std::string::npos) << err;
  App::ResetForTesting();
}

}  // namespace
}  // namespace engram
