// Writers of one process never see "database is locked" from each other: every write,
// autocommit statement or transaction, waits for the others in the process, so even a
// busy timeout of 1 ms (the budget left for other processes) never fails a write.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "db_fixture.h"
#include "storage/item_repository.h"
#include "storage/relation_repository.h"
#include "storage/sqlite.h"
#include "storage/sync_store.h"

namespace engram {
namespace {

class BusyBetweenThreadsTest : public DbFixture {
 protected:
  static std::string Key(int t, int i, const char* kind) {
    return std::string(kind) + "-" + std::to_string(t) + "-" + std::to_string(i);
  }
};

// Primes a connection with a read (a new connection takes its shared lock on the file and
// reads the schema, which may briefly wait for a connection that is closing) and then leaves
// it 1 ms for any lock: from here on only its writes are under test.
void ShortenBusyTimeout(Connection& c) {
  c.QueryInt64("SELECT COUNT(*) FROM sqlite_master");
  c.SetBusyTimeout(1);
}

// Each kind of write a repository makes: a prepared autocommit statement, Exec of several
// statements, a transaction, a raw BEGIN IMMEDIATE, a write on a connection of its own.
TEST_F(BusyBetweenThreadsTest, EveryKindOfWriteSucceedsWithATinyBusyTimeout) {
  constexpr int kThreads = 8, kEach = 40;
  auto errors = RunThreads(kThreads, [&](int t) {
    const char* kind = "";
    try {
      for (int i = 0; i < kEach; ++i) {
        {
          kind = "prepared";
          auto c = Db::Open();
          ShortenBusyTimeout(c);
          auto st = c.Prepare("INSERT INTO sync_meta (key, value) VALUES (:k, 'v')");
          st.Bind(":k", Key(t, i, kind));
          st.Run();
        }
        {
          kind = "exec";
          auto c = Db::Open();
          ShortenBusyTimeout(c);
          // Two autocommit writes in one Exec, then a read of the same connection.
          const std::string key = Key(t, i, kind);
          c.Exec("INSERT INTO sync_meta (key, value) VALUES ('" + key +
                 "', 'v'); UPDATE sync_meta SET value = 'w' "
                 "WHERE key = '" +
                 key + "'");
          if (c.QueryInt64("SELECT COUNT(*) FROM sync_meta WHERE value = 'w' AND key = '" + key +
                           "'") != 1)
            throw std::runtime_error("update lost");
        }
        {
          kind = "transaction";
          auto c = Db::Open();
          ShortenBusyTimeout(c);
          // A transaction that reads before it writes.
          Transaction tx(c);
          const auto n = c.QueryInt64("SELECT COUNT(*) FROM sync_meta");
          auto st = c.Prepare("INSERT INTO sync_meta (key, value) VALUES (:k, :v)");
          st.Bind(":k", Key(t, i, kind)).Bind(":v", std::to_string(n));
          st.Run();
          tx.Commit();
        }
        {
          kind = "raw begin";
          auto c = Db::Open();
          ShortenBusyTimeout(c);
          c.Exec("BEGIN IMMEDIATE; INSERT INTO sync_meta (key, value) VALUES ('" +
                 Key(t, i, "raw") + "', 'v'); COMMIT");
        }
        {
          kind = "own connection";
          Connection own(Db::DbPath());
          own.SetBusyTimeout(Db::kBusyTimeoutMs);
          ShortenBusyTimeout(own);
          auto st = own.Prepare("INSERT INTO sync_meta (key, value) VALUES (:k, 'v')");
          st.Bind(":k", Key(t, i, "own"));
          st.Run();
        }
      }
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(kind) + ": " + e.what());
    }
  });
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(Db::Open().QueryInt64("SELECT COUNT(*) FROM sync_meta"), kThreads * kEach * 5);
}

// Every write path of the repositories, from many threads, on connections that give other
// processes' locks only 1 ms.
TEST_F(BusyBetweenThreadsTest, RepositoryWritesSucceedWithATinyBusyTimeout) {
  ItemRepository repo;
  repo.SetScopeUserId("u1");
  RelationRepository relations;
  relations.SetScopeUserId("u1");
  SyncStore sync;
  sync.SetScopeUserId("u1");
  Item anchor = MakeItem("anchor", "anchor", At("2024-01-01T00:00:00Z"));
  repo.Insert(anchor);
  Db::Open().QueryInt64(
      "SELECT COUNT(*) FROM sqlite_master");  // every later open finds the file shared
  Db::SetBusyTimeoutForTesting(1);

  constexpr int kThreads = 8, kEach = 15;
  auto errors = RunThreads(kThreads, [&](int t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string id = Key(t, i, "item");
      Item item = MakeItem(id, "title", NowUtc(), "content");
      repo.Insert(item);
      Item sourced = MakeItem(Key(t, i, "sourced"), "s", NowUtc());
      sourced.SourceId = "source-" + std::to_string(i);
      repo.InsertIfAbsent(sourced);
      repo.UpsertBySource(sourced);
      Item pulled = MakeItem(Key(t, i, "pulled"), "p", NowUtc());
      repo.UpsertSynced(pulled);
      item.Summary = "processed";
      repo.UpdateProcessed(item);
      repo.UpdateField(id, "summary", "edited");
      repo.UpdateIndexStatus(id, kIndexIndexed, std::nullopt);
      auto link = relations.Add(id, "anchor", RelationTypes::kRelated);
      if (!link) throw std::runtime_error("link not added");
      relations.Delete(link->RelationId);
      sync.SetMeta(id, "v");
      sync.SetSeqCursor("items", t * kEach + i + 1);
      sync.AppendChat(id, "user", "x", NowUtc());
      sync.AddTombstone(Key(t, i, "gone"), NowUtc());
      sync.ClearTombstones({Key(t, i, "gone")});
      if (!repo.Delete(Key(t, i, "pulled"))) throw std::runtime_error("delete found nothing");
    }
  });
  for (const auto& e : errors) EXPECT_EQ(e, "");
  Db::SetBusyTimeoutForTesting(Db::kBusyTimeoutMs);
  EXPECT_EQ(repo.Count(), 1 + kThreads * kEach + kEach);  // sourced: one record per source
  EXPECT_EQ(sync.CountChat(), kThreads * kEach);
  EXPECT_EQ(sync.CountTombstones(), 0);
}

// Connections handed back with a tiny timeout must not pass it on to the repositories that
// take them next.
TEST_F(BusyBetweenThreadsTest, PooledConnectionsComeBackWithTheFullBusyTimeout) {
  {
    auto c = Db::Open();
    c.SetBusyTimeout(1);
  }
  auto c = Db::Open();
  EXPECT_EQ(c.QueryInt64("PRAGMA busy_timeout"), Db::kBusyTimeoutMs);
}

TEST_F(BusyBetweenThreadsTest, ReadsGoOnWhileAWriteTransactionIsOpen) {
  ItemRepository repo;
  repo.SetScopeUserId("u1");
  Item item = MakeItem("a", "t", At("2024-01-01T00:00:00Z"));
  repo.Insert(item);
  auto c = Db::Open();
  Transaction tx(c);
  c.Exec("UPDATE items SET title = 'changed' WHERE id = 'a'");
  // Another thread reads the last committed state without waiting for this transaction.
  std::optional<Item> seen;
  std::thread reader([&] { seen = repo.Get("a"); });
  reader.join();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->Title, "t");
  tx.Commit();
  EXPECT_EQ(repo.Get("a")->Title, "changed");
}

// A thread inside a write transaction that writes through a second connection would wait for
// itself; it gets an error at once instead of hanging.
TEST_F(BusyBetweenThreadsTest, WriteOnASecondConnectionInsideATransactionFailsAtOnce) {
  auto first = Db::Open();
  Transaction tx(first);
  first.Exec("INSERT INTO sync_meta (key, value) VALUES ('first', 'v')");
  auto second = Db::Open();
  EXPECT_EQ(second.QueryInt64("SELECT COUNT(*) FROM sync_meta"), 0);  // reading is fine
  EXPECT_THROW(second.Exec("INSERT INTO sync_meta (key, value) VALUES ('second', 'v')"),
               SqliteError);
  tx.Commit();
  second.Exec("INSERT INTO sync_meta (key, value) VALUES ('second', 'v')");
  EXPECT_EQ(Db::Open().QueryInt64("SELECT COUNT(*) FROM sync_meta"), 2);
}

// A write that fails (here a constraint) or a transaction dropped without commit releases the
// lock: the next writer of another thread gets in.
TEST_F(BusyBetweenThreadsTest, FailedWritesAndDroppedTransactionsReleaseTheLock) {
  Db::Open().Exec("INSERT INTO sync_meta (key, value) VALUES ('k', 'v')");
  {
    auto c = Db::Open();
    EXPECT_THROW(c.Exec("INSERT INTO sync_meta (key, value) VALUES ('k', 'again')"), SqliteError);
  }
  {
    auto c = Db::Open();
    Transaction tx(c);
    c.Exec("INSERT INTO sync_meta (key, value) VALUES ('dropped', 'v')");
  }
  {
    auto c = Db::Open();
    c.Exec("BEGIN IMMEDIATE; INSERT INTO sync_meta (key, value) VALUES ('raw-dropped', 'v')");
  }
  auto errors = RunThreads(2, [&](int t) {
    auto c = Db::Open();
    c.SetBusyTimeout(1);
    c.Exec("INSERT INTO sync_meta (key, value) VALUES ('after-" + std::to_string(t) + "', 'v')");
  });
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(Db::Open().QueryInt64("SELECT COUNT(*) FROM sync_meta"), 3);
}

}  // namespace
}  // namespace engram
