// The headless main thread: queued work runs in order on one thread of its own, delayed work
// after its delay, and what is queued when it goes still runs.

#include "platform/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/files.h"
#include "util/log.h"

namespace engram {
namespace {

using namespace std::chrono_literals;

TEST(HeadlessMainThread, WorkRunsInOrderOnItsOwnThread) {
  auto main = std::make_shared<HeadlessMainThreadDispatcher>();
  EXPECT_FALSE(main->IsMainThread());
  std::mutex m;
  std::vector<int> order;
  std::atomic<bool> all_on_main{true};
  // Posted from several threads at once, each thread's own posts keep their order.
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        main->Post([&, t, i] {
          if (!main->IsMainThread()) all_on_main = false;
          std::lock_guard lock(m);
          order.push_back(t * 1000 + i);
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  main->RunSync([] {});
  EXPECT_TRUE(all_on_main.load());
  ASSERT_EQ(order.size(), 400u);
  std::vector<int> last(4, -1);
  for (int v : order) {
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

TEST(HeadlessMainThread, DelayedWorkComesAfterItsDelayAndWorkPostedFromWorkRunsLater) {
  auto main = std::make_shared<HeadlessMainThreadDispatcher>();
  std::atomic<int> step{0};
  auto posted_at = std::chrono::steady_clock::now();
  std::atomic<long long> waited_ms{-1};
  main->PostDelayed(50ms, [&] {
    waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - posted_at)
                    .count();
  });
  main->Post([&] {
    main->Post([&] { step = 2; });
    step = 1;  // the inner work has not run inside this one
  });
  main->RunSync([] {});
  main->RunSync([] {});
  EXPECT_EQ(step.load(), 2);
  ASSERT_TRUE(testing::WaitUntil([&] { return waited_ms.load() >= 0; }));
  EXPECT_GE(waited_ms.load(), 50);
}

// Work that throws is logged where the user looks, and the queue goes on.
TEST(HeadlessMainThread, WhatIsQueuedStillRunsWhenItGoes) {
  testing::TempDir dir;
  const auto log = dir.path() / kLogFileName;
  SetLogPath(log.string());
  std::atomic<int> ran{0};
  {
    auto main = std::make_shared<HeadlessMainThreadDispatcher>();
    main->Post([] { std::this_thread::sleep_for(20ms); });
    for (int i = 0; i < 10; ++i) main->Post([&] { ++ran; });
    main->Post([] { throw std::runtime_error("dropped, the queue goes on"); });
    main->Post([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 11);
  SetLogPath("");
  const std::string text = ReadFileBytes(log.string()).value_or("");
  EXPECT_NE(text.find("main-thread work failed: dropped, the queue goes on"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace engram
