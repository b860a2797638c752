/*
 * Checks the sync state that is kept per user in the database: meta values, cursors, chat rows,
 * sent files and tombstones. The tests work through a store scoped to u1, and some open a second
 * SyncStore on the same database, with another scope or none, to show that the two do not touch
 * each other's rows. Values that the store's own setters would not write go in as raw SQL through
 * Exec.
 */
#include "storage/sync_store.h"

#include <gtest/gtest.h>

#include "db_fixture.h"

namespace engram {
namespace {

class SyncStoreTest : public DbFixture {
 protected:
  // gtest constructs the fixture, and store_ with it, before SetUp runs, so the store gets its
  // scope only here.
  void SetUp() override {
    DbFixture::SetUp();
    store_.SetScopeUserId("u1");
  }
  // Opens a handle of its own and writes past the store, which lets a test plant malformed values.
  void Exec(const std::string& sql) {
    auto c = Db::Open();
    c.Exec(sql);
  }
  SyncStore store_;
};

TEST_F(SyncStoreTest, MetaIsScopedToTheUser) {
  EXPECT_EQ(store_.Scoped("k"), "k|u1");
  EXPECT_FALSE(store_.GetMeta("k"));
  store_.SetMeta("k", "v");
  EXPECT_EQ(store_.GetMeta("k"), "v");
  // An empty value is still a value: GetMeta then returns an empty string, not nullopt.
  store_.SetMeta("k", "");
  EXPECT_EQ(store_.GetMeta("k"), "");
  // Without a scope the key is "k|", which does not match "k|u1", so u1's value stays out of
  // reach.
  SyncStore nobody;
  EXPECT_EQ(nobody.Scoped("k"), "k|");
  EXPECT_FALSE(nobody.GetMeta("k"));
  store_.DeleteMeta("k");
  EXPECT_FALSE(store_.GetMeta("k"));
}

TEST_F(SyncStoreTest, CursorsOnlyRise) {
  // The raw insert must hit the very key GetSeqCursor reads: prefix, stream name, then "|u1".
  const std::string key =
      store_.Scoped(std::string(SyncStore::kCursorPrefix) + SyncStore::kStreamItems);
  // Zero, a negative number, text, a number with trailing characters and an empty string must each
  // read as cursor 0.
  for (const char* stored : {"0", "-4", "abc", "12x", ""}) {
    Exec("INSERT INTO sync_meta (key, value) VALUES ('" + key + "', '" + stored +
         "') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    EXPECT_EQ(store_.GetSeqCursor(SyncStore::kStreamItems), 0) << stored;
  }
  // Repeating 10 changes nothing, 3 is ignored as lower, and 11 below is accepted.
  store_.SetSeqCursor(SyncStore::kStreamItems, 10);
  store_.SetSeqCursor(SyncStore::kStreamItems, 10);
  store_.SetSeqCursor(SyncStore::kStreamItems, 3);
  EXPECT_EQ(store_.GetSeqCursor(SyncStore::kStreamItems), 10);
  store_.SetSeqCursor(SyncStore::kStreamItems, 11);
  EXPECT_EQ(store_.GetSeqCursor(SyncStore::kStreamItems), 11);

  // A push time that was never set reads as the zero time, and an earlier one does not replace a
  // later one.
  EXPECT_EQ(store_.GetPushTs(SyncStore::kStreamChat), ZeroInstant());
  store_.SetPushTs(SyncStore::kStreamChat, At("2024-01-02T00:00:00Z"));
  store_.SetPushTs(SyncStore::kStreamChat, At("2024-01-01T00:00:00Z"));
  EXPECT_EQ(store_.GetPushTs(SyncStore::kStreamChat), At("2024-01-02T00:00:00Z"));
  store_.SetSince(At("2024-03-01T00:00:00Z"));
  EXPECT_EQ(store_.GetSince(), At("2024-03-01T00:00:00Z"));

  SyncStore u2;
  u2.SetScopeUserId("u2");
  EXPECT_EQ(u2.GetSeqCursor(SyncStore::kStreamItems), 0);
  u2.SetSeqCursor(SyncStore::kStreamItems, 5);
  // The reset covers both kinds of cursor of u1, while u2's cursor of 5 must survive.
  store_.ResetCursors();
  EXPECT_EQ(store_.GetSeqCursor(SyncStore::kStreamItems), 0);
  EXPECT_EQ(store_.GetPushTs(SyncStore::kStreamChat), ZeroInstant());
  EXPECT_EQ(u2.GetSeqCursor(SyncStore::kStreamItems), 5);
}

TEST_F(SyncStoreTest, ChatAppendSinceRecentAndTrim) {
  const Instant t = At("2024-01-01T00:00:00Z");
  EXPECT_TRUE(store_.AppendChat("m1", "user", "hi", t));
  // A known id returns false and leaves the first row as it was; the "hi" read back below confirms
  // it.
  EXPECT_FALSE(store_.AppendChat("m1", "user", "changed", t + std::chrono::seconds(1)));
  EXPECT_TRUE(store_.AppendChat("m2", "assistant", std::nullopt, t + std::chrono::seconds(1)));
  EXPECT_TRUE(store_.ChatExists("m1"));
  EXPECT_FALSE(store_.ChatExists("m9"));
  // Another user may hold the same content-derived id.
  SyncStore u2;
  u2.SetScopeUserId("u2");
  EXPECT_TRUE(u2.AppendChat("m1", "user", "theirs", t));

  // The bound is exclusive: m1 lies exactly at t and is left out. Content stored as nullopt comes
  // back as an empty string.
  auto since = store_.ChatSince(t, 10);
  ASSERT_EQ(since.size(), 1u);
  EXPECT_EQ(since[0], (ChatRow{"m2", "assistant", "", t + std::chrono::seconds(1),
                               "2024-01-01T00:00:01.000000Z"}));
  auto recent = store_.ChatRecent(10);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].Id, "m2");
  EXPECT_EQ(recent[1].Content, "hi");
  EXPECT_EQ(store_.MaxChatTs(), t + std::chrono::seconds(1));

  // A row whose text passes the text comparison but whose time is not later is skipped;
  // an unreadable one reads as the zero time in the recent list.
  Exec(
      "INSERT INTO chat_messages (id, user_id, role, content, created_at) VALUES "
      "('odd', 'u1', 'user', 'x', '2024-01-01T00:00:00.5Z'), ('bad', 'u1', 'user', 'x', 'zzz')");
  // Times are stored with six decimals, so as text '.5Z' sorts after '.500000Z' because 'Z' is
  // greater than '0'. As times they are equal, so the row is not later than the bound.
  auto since_odd = store_.ChatSince(At("2024-01-01T00:00:00.5Z"), 10);
  for (const auto& row : since_odd) EXPECT_NE(row.Id, "odd");
  bool saw_bad = false;
  for (const auto& row : store_.ChatRecent(10)) {
    if (row.Id == "bad") {
      saw_bad = true;
      EXPECT_EQ(row.CreatedAtUtc, ZeroInstant());
      EXPECT_EQ(row.CreatedAtRaw, "zzz");
    }
  }
  EXPECT_TRUE(saw_bad);
  // The four are m1, m2, odd and bad; u2's own m1 stays.
  EXPECT_EQ(store_.ClearChat(), 4);
  EXPECT_EQ(store_.CountChat(), 0);
  EXPECT_EQ(u2.CountChat(), 1);
}

TEST_F(SyncStoreTest, ChatSinceKeepsTiesOfAFullBatch) {
  const Instant t = At("2024-01-01T00:00:00Z");
  for (int i = 0; i < 4; ++i) store_.AppendChat("m" + std::to_string(i), "user", "x", t);
  // The limit is 2, but all four rows share one time. As the bound is exclusive, a caller going on
  // from that time would never get the rows a strict limit had cut off.
  EXPECT_EQ(store_.ChatSince(t - Ticks{10}, 2).size(), 4u);
}

TEST_F(SyncStoreTest, TrimChatKeepsTheNewestAndRecentRows) {
  const Instant now = NowUtc();
  // 30 rows 100 days old, 3 rows 3 days old.
  for (int i = 0; i < 30; ++i) {
    store_.AppendChat("old" + std::to_string(i), "user", "x",
                      now - std::chrono::hours(24 * 100) + std::chrono::seconds(i));
  }
  for (int i = 0; i < 3; ++i) {
    store_.AppendChat("new" + std::to_string(i), "user", "x", now - std::chrono::hours(24 * 3));
  }
  // Of 33 rows the 20 newest are the 3 new ones and old13 to old29, so old0 to old12 go. Without
  // the clamp to 90 days nothing would go, as the old rows are only 100 days old.
  EXPECT_EQ(store_.TrimChat(365, 5), 13);  // keep 20 newest; days clamped to 90
  EXPECT_EQ(store_.CountChat(), 20);
  // The 17 old rows left are past the 7 days, yet they are among the 20 newest.
  EXPECT_EQ(store_.TrimChat(1, 0), 0);  // 7 days; the 20 newest are kept anyway
  EXPECT_EQ(store_.CountChat(), 20);
}

TEST_F(SyncStoreTest, FilesAndTombstones) {
  EXPECT_FALSE(store_.FileSentAt("a.png"));
  store_.MarkFileSent("a.png", At("2024-01-01T00:00:00Z"));
  store_.MarkFileSent("a.png", At("2024-01-02T00:00:00Z"));
  EXPECT_EQ(store_.FileSentAt("a.png"), At("2024-01-02T00:00:00Z"));

  store_.AddTombstone("x", At("2024-01-01T00:00:00Z"));
  store_.AddTombstone("y", At("2024-01-03T00:00:00Z"));
  // Adding x again moves its time to the later one and makes no second row.
  store_.AddTombstone("x", At("2024-01-02T00:00:00Z"));
  EXPECT_EQ(store_.CountTombstones(), 2);
  EXPECT_EQ(store_.PendingTombstones(10),
            (std::vector<Tombstone>{{"x", At("2024-01-02T00:00:00Z"), std::nullopt, {}},
                                    {"y", At("2024-01-03T00:00:00Z"), std::nullopt, {}}}));
  // The bound is exclusive here too: x lies exactly on it and is left out.
  EXPECT_EQ(store_.TombstonesSince(At("2024-01-02T00:00:00Z"), 10),
            (std::vector<Tombstone>{{"y", At("2024-01-03T00:00:00Z"), std::nullopt, {}}}));
  // An empty list clears nothing, rather than everything; an unknown id in a list is ignored.
  store_.ClearTombstones({});
  EXPECT_EQ(store_.CountTombstones(), 2);
  store_.ClearTombstones({"x", "nope"});
  EXPECT_EQ(store_.CountTombstones(), 1);
}

}  // namespace
}  // namespace engram
