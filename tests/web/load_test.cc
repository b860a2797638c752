// Load on the real server: 64 clients at once capture and list over loopback while the
// captures are processed and embedded in the background. Every capture answered 202 is
// stored, every request gets a complete answer, every record's processing lands, and the
// server stays up. Nothing here depends on how fast the machine is: a busy one only makes
// the test slower.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "memory/memory_service.h"
#include "storage/item_repository.h"
#include "web/api_fixture.h"

namespace engram::testing {
namespace {

constexpr int kClients = 64;
constexpr int kRequestsPerClient = 32;  // half captures, half list pages
// Only guards against a hang; a loaded sanitizer build may need minutes for the background.
constexpr std::chrono::minutes kBackgroundHangGuard{10};

class LoadTest : public ApiTest {};

TEST_F(LoadTest, CapturesAndListsAtOnce) {
  std::mutex mutex;
  std::vector<std::string> stored_ids;
  std::vector<std::string> failures;
  std::atomic<int> lists{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRequestsPerClient; ++i) {
        ApiReply reply;
        bool capture = i % 2 == 0;
        try {
          reply =
              capture
                  ? Capture(CaptureBody("load note " + std::to_string(c) + "-" + std::to_string(i)))
                  : Get("/api/records?limit=20&offset=" + std::to_string(i));
        } catch (const std::exception& e) {
          std::lock_guard lock(mutex);
          failures.push_back(std::string("client error: ") + e.what());
          continue;
        }
        std::lock_guard lock(mutex);
        if (capture && reply.status == 202) {
          stored_ids.push_back(reply.json().value("id", ""));
        } else if (!capture && reply.status == 200 && reply.json().contains("items")) {
          ++lists;
        } else {
          failures.push_back(std::to_string(reply.status) + " " + reply.body);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_TRUE(memory_->WaitForBackgroundWork(kBackgroundHangGuard));

  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front()
                                << "\nlog:\n"
                                << LogText();
  EXPECT_EQ(stored_ids.size(), static_cast<std::size_t>(kClients * kRequestsPerClient / 2));
  EXPECT_EQ(lists.load(), kClients * kRequestsPerClient / 2);
  EXPECT_EQ(memory_->Repo().Count(), static_cast<int>(stored_ids.size()));
  std::set<std::string> unique(stored_ids.begin(), stored_ids.end());
  EXPECT_EQ(unique.size(), stored_ids.size());
  const std::vector<Item> stored = memory_->Repo().GetByIds(stored_ids);
  EXPECT_EQ(stored.size(), stored_ids.size());
  // The background's writes landed too: processing left no record pending.
  std::vector<std::string> pending;
  for (const Item& item : stored) {
    if (item.Status != kStatusReady) pending.push_back(item.Id);
  }
  EXPECT_TRUE(pending.empty()) << pending.size() << " still pending, first: " << pending.front()
                               << "\nlog:\n"
                               << LogText();
  EXPECT_EQ(Get("/api/health").status, 200);
}

}  // namespace
}  // namespace engram::testing
