/*
 * Checks that AppEvents calls subscribers in the order they were added, ends a raise at the first
 * one that throws, and copes with threads adding, raising and removing at once. Subscriptions go
 * through static calls and outlive a test's locals, so the tests rely on the fixture's reset.
 */
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "settings_fixture.h"

namespace engram::testing {
namespace {

using AppEventsTest = SettingsTest;

TEST_F(AppEventsTest, SubscribersRunInOrderAndCanBeRemoved) {
  std::vector<std::string> calls;
  auto a = AppEvents::AddItemIngested([&](const std::string& title, const std::string& id) {
    calls.push_back("a:" + title + ":" + id);
  });
  // The id is dropped, so this one stays subscribed; "b:U" shows that removing a leaves it alone.
  AppEvents::AddItemIngested(
      [&](const std::string& title, const std::string&) { calls.push_back("b:" + title); });
  AppEvents::RaiseItemIngested("T", "1");
  AppEvents::RemoveItemIngested(a);
  AppEvents::RaiseItemIngested("U", "2");
  EXPECT_EQ(calls, (std::vector<std::string>{"a:T:1", "b:T", "b:U"}));
}

TEST_F(AppEventsTest, ThrowingSubscriberEndsTheCallWithoutReachingTheRaiser) {
  std::vector<std::string> calls;
  AppEvents::AddSyncStateChanged([&](SyncState state, const std::string& m) {
    calls.push_back((state == SyncState::kBusy ? "1" : "0") + m);
  });
  AppEvents::AddSyncStateChanged(
      [](SyncState, const std::string&) { throw std::runtime_error("boom"); });
  AppEvents::AddSyncStateChanged([&](SyncState, const std::string&) { calls.push_back("after"); });
  EXPECT_NO_THROW(AppEvents::RaiseSyncState(SyncState::kBusy, "syncing"));
  // The second subscriber throws, so the third never adds "after"; kBusy gives the prefix 1.
  EXPECT_EQ(calls, (std::vector<std::string>{"1syncing"}));
  EXPECT_NO_THROW(AppEvents::RaiseItemIngested("no subscribers", "x"));
}

TEST_F(AppEventsTest, SubscribeAndRaiseFromManyThreads) {
  std::atomic<int> hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto id =
            AppEvents::AddItemIngested([&](const std::string&, const std::string&) { ++hits; });
        AppEvents::RaiseItemIngested("t", "i");
        AppEvents::RemoveItemIngested(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads times 200 raises make 800; a raise may also reach other threads' subscribers, so
  // more is fine.
  EXPECT_GE(hits.load(), 800);  // each raise sees at least its own subscriber
  // Each thread removed its ids before the join, so any hit now means a lost removal.
  hits = 0;
  AppEvents::RaiseItemIngested("t", "i");
  EXPECT_EQ(hits.load(), 0);
}

}  // namespace
}  // namespace engram::testing
