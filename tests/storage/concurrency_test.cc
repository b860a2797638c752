// Several threads writing through their own connections at once: SQLite's locking must
// order them without a single busy error, and racing writers of one record end with one row.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db_fixture.h"
#include "storage/item_repository.h"
#include "storage/relation_repository.h"
#include "storage/sync_store.h"

namespace engram {
namespace {

class ConcurrencyTest : public DbFixture {};

// RunThreads turns an exception into text, so a busy error in one thread fails the test with its
// message. Thread and round number make each id unique, which keeps the counts exact: 8 threads
// times 25 rounds is 200 rounds, with two items each (400) and one chat row each (200).
TEST_F(ConcurrencyTest, ManyWritersNeverSeeBusy) {
  ItemRepository repo;
  repo.SetScopeUserId("u1");
  SyncStore sync;
  sync.SetScopeUserId("u1");
  constexpr int kThreads = 8, kEach = 25;
  auto errors = RunThreads(kThreads, [&](int t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
      Item item = MakeItem(id, "title " + id, NowUtc(), "content");
      repo.Insert(item);
      repo.UpdateField(id, "summary", "s");
      Item synced = MakeItem("sync-" + id, "pulled", NowUtc());
      repo.UpsertSynced(synced);
      sync.AppendChat(id, "user", "x", NowUtc());
      sync.ClearTombstones({id});
      repo.SearchFts("title", 5);
    }
  });
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(repo.Count(), kThreads * kEach * 2);
  EXPECT_EQ(sync.CountChat(), kThreads * kEach);
}

TEST_F(ConcurrencyTest, RacingInsertsOfOneRecordEndWithOneRow) {
  ItemRepository repo;
  repo.SetScopeUserId("u1");
  auto errors = RunThreads(8, [&](int) {
    // The threads share the ids same-0 to same-19, so 160 calls compete for 20 rows.
    for (int i = 0; i < 20; ++i) {
      Item item = MakeItem("same-" + std::to_string(i), "t", At("2024-01-01T00:00:00Z"));
      repo.InsertIfAbsent(item);
    }
  });
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(repo.Count(), 20);

  RelationRepository relations;
  relations.SetScopeUserId("u1");
  std::atomic<int> added{0};
  // Add must give a result to the threads that lose the race too: all 8 count as added, yet the
  // list holds one relation.
  errors = RunThreads(8, [&](int) {
    if (relations.Add("same-0", "same-1", RelationTypes::kRelated)) added.fetch_add(1);
  });
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(added.load(), 8);
  EXPECT_EQ(relations.ListFor("same-0").size(), 1u);
}

// A repository that checks before it writes does both in one write transaction: racing
// captures of one source store it once, and a cursor set from several threads only moves
// forward.
TEST_F(ConcurrencyTest, CheckAndWriteAreOneStep) {
  ItemRepository repo;
  repo.SetScopeUserId("u1");
  SyncStore sync;
  sync.SetScopeUserId("u1");
  constexpr int kThreads = 8, kSources = 25;
  auto errors = RunThreads(kThreads, [&](int t) {
    for (int s = 0; s < kSources; ++s) {
      // The id differs per thread, so only SourceId makes two captures meet. Even threads insert
      // if absent and odd ones upsert, which races the two paths against each other.
      Item item = MakeItem("t" + std::to_string(t) + "-" + std::to_string(s), "t",
                           At("2024-01-01T00:00:00Z"));
      item.SourceId = "source-" + std::to_string(s);
      if (t % 2 == 0) {
        repo.InsertIfAbsent(item);
      } else {
        repo.UpsertBySource(item);
      }
      // Threads drift apart, so a slow one may set a lower number after a higher one. The highest
      // is 24 * 8 + 7 + 1 = 200, which a late lower write must not replace.
      sync.SetSeqCursor("items", s * kThreads + t + 1);
    }
  });
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(repo.Count(), kSources);
  EXPECT_EQ(sync.GetSeqCursor("items"), kSources * kThreads);
}

TEST_F(ConcurrencyTest, ScopeMayChangeWhileOtherThreadsRead) {
  ItemRepository repo;
  repo.SetScopeUserId("u1");
  Item item = MakeItem("a", "t", At("2024-01-01T00:00:00Z"));
  repo.Insert(item);
  auto errors = RunThreads(4, [&](int t) {
    for (int i = 0; i < 50; ++i) {
      if (t == 0) {
        repo.SetScopeUserId(i % 2 ? std::optional<std::string>("u1")
                                  : std::optional<std::string>("u2"));
      } else {
        auto got = repo.Get("a");
        // An empty result is accepted, since the scope may be u2 at that moment; a row of another
        // user is the error.
        if (got && got->UserId != "u1") throw std::runtime_error("row of another scope");
      }
    }
  });
  for (const auto& e : errors) EXPECT_EQ(e, "");
}

}  // namespace
}  // namespace engram
