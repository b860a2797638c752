// Two users' records share one database file; nothing of one may show in the other's
// lists, searches, relations, chat or bookkeeping.

#include <gtest/gtest.h>

#include <map>

#include "db_fixture.h"
#include "storage/account_rows.h"
#include "storage/item_repository.h"
#include "storage/relation_repository.h"
#include "storage/sync_store.h"
#include "support/user_rows.h"

namespace engram {
namespace {

// Seeds two users with look-alike rows before each test, each user through its own item, relation
// and sync objects scoped to that user's id. Record ids start with A for alice and B for bob, so a
// foreign row in a result shows by its first letter. The tests then read and write through one
// scope at a time, erase one account and compare row counts taken by plain SQL, or move a single
// repository from scope to scope.
class IsolationTest : public DbFixture {
 protected:
  struct User {
    ItemRepository items;
    RelationRepository relations;
    SyncStore sync;
  };
  void SetUp() override {
    DbFixture::SetUp();
    Fill(alice_, "alice", "A");
    Fill(bob_, "bob", "B");
  }
  // Every user gets the same titles, tags, project and chat ids, so that only the scope
  // tells the rows apart.
  void Fill(User& u, const std::string& uid, const std::string& prefix) {
    // The scope must be set before the first write: the calls below pass no owner, so the scope
    // alone decides whose rows they become.
    u.items.SetScopeUserId(uid);
    u.relations.SetScopeUserId(uid);
    u.sync.SetScopeUserId(uid);
    for (int i = 0; i < 3; ++i) {
      // Times lie one second apart, which gives ListAround a middle record with one neighbour on
      // each side.
      Item item = MakeItem(prefix + std::to_string(i), "shared zebra title",
                           At("2024-01-01T00:00:00Z") + std::chrono::seconds(i), "body text");
      item.Tags = {"common"};
      item.Todo = "feed the zebra";
      item.Origin = "web";
      item.SourceId = "src" + std::to_string(i);
      u.items.Insert(item);
    }
    // Only records 0 and 1 are linked, so queries by project expect 2 ids where the others expect
    // 3. ASSERT_TRUE compiles here because Fill returns void.
    ASSERT_TRUE(u.relations.Add(prefix + "0", prefix + "1", RelationTypes::kRelated, "proj", "ev"));
    u.sync.AppendChat("chat-1", "user", "hello from " + uid, At("2024-01-01T00:00:00Z"));
    u.sync.AddTombstone(prefix + "-gone", At("2024-01-01T00:00:00Z"));
    // The values differ so that a cursor shared by both users would show: bob is filled last, and
    // alice would then read 9 instead of 7.
    u.sync.SetSeqCursor(SyncStore::kStreamItems, uid == "alice" ? 7 : 9);
  }
  // The count catches missing rows and the prefix catches foreign ones. Without the count, an
  // empty list would pass.
  static void ExpectOnly(const std::vector<std::string>& ids, const std::string& prefix,
                         std::size_t n) {
    EXPECT_EQ(ids.size(), n);
    // With a start position of 0, rfind can match only at the beginning of the id, so a result of
    // 0 means the id starts with the prefix.
    for (const auto& id : ids) EXPECT_EQ(id.rfind(prefix, 0), 0u) << id;
  }
  static std::vector<std::string> IdsOf(const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.Id);
    return out;
  }
  User alice_, bob_;
};

TEST_F(IsolationTest, NothingLeaksBetweenUsers) {
  struct Who {
    User* user;
    std::string prefix;
    std::string other;
  } users[] = {{&alice_, "A", "B"}, {&bob_, "B", "A"}};
  for (auto& w : users) {
    auto& it = w.user->items;
    ExpectOnly(IdsOf(it.All()), w.prefix, 3);
    ExpectOnly(IdsOf(it.List("zebra", "common", 50, 0).Items), w.prefix, 3);
    EXPECT_EQ(it.List("", "", 50, 0).Total, 3);
    ExpectOnly(IdsOf(it.GetReady(50)), w.prefix, 3);
    ExpectOnly(IdsOf(it.OpenTodos()), w.prefix, 3);
    ExpectOnly(IdsOf(it.ListChangedSince(ZeroInstant(), 50)), w.prefix, 3);
    ExpectOnly(IdsOf(it.ListByOrigin("web", 50)), w.prefix, 3);
    ExpectOnly(IdsOf(it.ListByRelation("proj", std::nullopt, 50, 0).Items), w.prefix, 2);
    ExpectOnly(IdsOf(it.Since(ZeroInstant(), 50)), w.prefix, 3);
    // Asks for ids of both users by name; only the two in scope may come back.
    ExpectOnly(IdsOf(it.GetByIds({"A0", "B0", "A1", "B1"})), w.prefix, 2);
    // The anchor is the exact time of record 1. Record 0 is expected before it and record 2 after
    // it, with record 1 in neither list.
    auto around = it.ListAround(At("2024-01-01T00:00:01Z"), 5, 5);
    ExpectOnly(IdsOf(around.Before), w.prefix, 1);
    ExpectOnly(IdsOf(around.After), w.prefix, 1);
    ExpectOnly(it.SearchFts("zebra", 50), w.prefix, 3);
    ExpectOnly(it.SearchLike("zebra", 50), w.prefix, 3);
    SearchFilters f;
    f.ProjectId = "proj";
    ExpectOnly(it.SearchStructured(f, 50), w.prefix, 2);
    EXPECT_EQ(it.Count(), 3);
    EXPECT_EQ(it.CountWithTodo(), 3);
    EXPECT_FALSE(it.Get(w.other + "0"));
    // All three records fall on one day, so one entry with 3 is expected; a leak would make it 6.
    auto days = it.DailyCounts(ZeroInstant());
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].second, 3);

    // Another user's record is neither changed nor deleted through this scope.
    it.UpdateField(w.other + "2", "title", "hijacked");
    EXPECT_FALSE(it.Delete(w.other + "2"));
    // The id is new, so the refusal has to come from src0, which Fill already gave to this user's
    // record 0.
    Item dup = MakeItem("new-" + w.prefix, "x", At("2024-01-01T00:00:00Z"));
    dup.SourceId = "src0";  // the other user's source id too: only this user's counts
    EXPECT_FALSE(it.InsertIfAbsent(dup));

    auto& rel = w.user->relations;
    ASSERT_EQ(rel.ListFor(w.prefix + "0").size(), 1u);
    EXPECT_TRUE(rel.ListFor(w.other + "0").empty());
    EXPECT_EQ(rel.ListMeta().first, (std::vector<RelationRepository::MetaItem>{{"proj", 1}}));
    EXPECT_EQ(rel.ListChangedSince(ZeroInstant(), 50).size(), 1u);
    // One end belongs to this user and the other does not, which must be enough to refuse the
    // relation.
    EXPECT_FALSE(rel.Add(w.prefix + "0", w.other + "1", RelationTypes::kRelated));

    auto& sync = w.user->sync;
    auto chat = sync.ChatRecent(10);
    ASSERT_EQ(chat.size(), 1u);
    EXPECT_NE(chat[0].Content.find(w.user == &alice_ ? "alice" : "bob"), std::string::npos);
    EXPECT_EQ(sync.ChatSince(ZeroInstant(), 10).size(), 1u);
    EXPECT_EQ(sync.CountChat(), 1);
    auto tombs = sync.PendingTombstones(10);
    ASSERT_EQ(tombs.size(), 1u);
    EXPECT_EQ(tombs[0].ItemId, w.prefix + "-gone");
    EXPECT_EQ(sync.CountTombstones(), 1);
    EXPECT_EQ(sync.GetSeqCursor(SyncStore::kStreamItems), w.user == &alice_ ? 7 : 9);
  }
  // Checks the outcome of the UpdateField calls in the loop, reading each record through its
  // owner's scope because the other scope cannot see it.
  EXPECT_EQ(alice_.items.Get("A2")->Title, "shared zebra title");
  EXPECT_EQ(bob_.items.Get("B2")->Title, "shared zebra title");
  // The clearing calls come last, since the loop needs both users' rows intact.
  EXPECT_EQ(alice_.sync.ClearChat(), 1);
  EXPECT_EQ(bob_.sync.CountChat(), 1);
  EXPECT_EQ(alice_.items.DeleteAll(), 3);
  EXPECT_EQ(bob_.items.Count(), 3);
}

// Rows of one user in every table that has a user column, and the rows keyed otherwise. The
// user's record ids begin with record_prefix.
std::map<std::string, std::int64_t> RowsOf(const std::string& uid,
                                           const std::string& record_prefix) {
  auto rows = testing::RowsInUserTables(uid);
  auto c = Db::Open();
  // Rows keyed otherwise: by the user's records, by stored names, by meta keys, by user id.
  auto count = [&](const std::string& sql) {
    auto st = c.Prepare(sql);
    // Binds only the placeholders that the statement contains, as each query uses either :uid or
    // :prefix.
    if (sql.find(":uid") != std::string::npos) st.Bind(":uid", uid);
    if (sql.find(":prefix") != std::string::npos) st.Bind(":prefix", record_prefix);
    return st.Step() ? st.Int64(0) : 0;
  };
  rows["reminder_state"] =
      count("SELECT COUNT(*) FROM reminder_state WHERE substr(item_id, 1, 1) = :prefix");
  // Matches stored names such as alice-A1, the form that the erase test writes.
  rows["sync_files"] = count("SELECT COUNT(*) FROM sync_files WHERE name LIKE :uid || '-%'");
  rows["sync_meta"] = count("SELECT COUNT(*) FROM sync_meta WHERE key LIKE '%|' || :uid");
  rows["users"] = count("SELECT COUNT(*) FROM users WHERE id = :uid");
  return rows;
}

TEST_F(IsolationTest, ErasingAnAccountLeavesNoRowOfItAndEveryRowOfTheOther) {
  auto c = Db::Open();
  c.Exec("CREATE TABLE users (id TEXT PRIMARY KEY NOT NULL, username TEXT)");
  // A table that a later version adds: the erase must find it on its own.
  c.Exec("CREATE TABLE later_notes (id INTEGER PRIMARY KEY, user_id TEXT, note TEXT)");
  for (const char* uid : {"alice", "bob"}) {
    // Wrapping the literal in std::string compares the text rather than two pointers.
    const std::string prefix = uid == std::string("alice") ? "A" : "B";
    for (const char* sql :
         {"INSERT INTO users (id, username) VALUES (:uid, :uid)",
          "INSERT INTO later_notes (user_id, note) VALUES (:uid, 'x')",
          "INSERT INTO search_feedback (user_id, query, verdict, created_at) VALUES (:uid, 'q', "
          "'good', '')",
          "UPDATE items SET stored_name = :uid || '-' || id WHERE user_id = :uid",
          "INSERT INTO collected_files (source, path, user_id, modified, size, fingerprint, state) "
          "VALUES ('meeting:/notes', '/notes/' || :uid, :uid, 1, 1, 'f', 'stored')"}) {
      auto row = c.Prepare(sql);
      row.Bind(":uid", uid);
      row.Run();
    }
    auto mark = c.Prepare("INSERT INTO reminder_state (item_id) VALUES (:id)");
    mark.Bind(":id", prefix + "0");
    mark.Run();
    SyncStore sync;
    // The name equals the stored_name set above for record 1, for example alice-A1.
    sync.MarkFileSent(std::string(uid) + "-" + prefix + "1", At("2024-01-01T00:00:00Z"));
  }
  const auto bob_before = RowsOf("bob", "B");
  const auto alice_before = RowsOf("alice", "A");
  // Each table must hold a row of alice beforehand, otherwise the zero counts after the erase
  // would prove nothing.
  for (const auto& [table, n] : alice_before) EXPECT_GT(n, 0) << table;
  EXPECT_TRUE(alice_before.count("later_notes"));

  // The expected 3 matches alice's three items, not the total of rows removed across tables.
  EXPECT_EQ(EraseAccountRows("alice"), 3);
  for (const auto& [table, n] : RowsOf("alice", "A")) EXPECT_EQ(n, 0) << table;
  // Comparing whole maps covers both the table names and their counts.
  EXPECT_EQ(RowsOf("bob", "B"), bob_before);
  // The collector's file of the account stays, owned by nobody, so no other account takes it.
  EXPECT_EQ(
      c.QueryInt64("SELECT COUNT(*) FROM collected_files WHERE user_id = '' AND fingerprint = ''"),
      1);
  // Row counts cannot reveal a changed value, so the cursor is read back as well.
  EXPECT_EQ(bob_.sync.GetSeqCursor(SyncStore::kStreamItems), 9);
  EXPECT_THROW(EraseAccountRows(" "), std::invalid_argument);
}

TEST_F(IsolationTest, ScopeChangesTakeEffectAtTheNextOperation) {
  ItemRepository shared;
  shared.SetScopeUserId("alice");
  EXPECT_EQ(shared.Count(), 3);
  shared.SetScopeUserId("bob");
  EXPECT_FALSE(shared.Get("A0"));
  EXPECT_TRUE(shared.Get("B0"));
  // Without a scope the repository must count nothing, rather than fall back to the rows of both
  // users.
  shared.SetScopeUserId(std::nullopt);
  EXPECT_EQ(shared.Count(), 0);
}

}  // namespace
}  // namespace engram
