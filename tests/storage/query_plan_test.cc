// Every statement the repositories run must find its rows through an index: a full scan of
// a table would make each request cost as much as the whole store.

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "db_fixture.h"
#include "storage/item_repository.h"
#include "storage/relation_repository.h"
#include "storage/sync_store.h"

namespace engram {
namespace {

// Adds nothing to the base fixture but a suite name of its own.
class QueryPlanTest : public DbFixture {};

// Runs the repository calls while an observer collects their SQL, then asks SQLite how it would
// carry out each statement. A new repository method is covered once a call to it is added here;
// the results of the calls do not matter.
TEST_F(QueryPlanTest, EveryRepositoryLookupIsAnIndexSearch) {
  ItemRepository items;
  items.SetScopeUserId("u1");
  RelationRepository relations;
  relations.SetScopeUserId("u1");
  SyncStore sync;
  sync.SetScopeUserId("u1");
  // These rows exist before recording starts, so the lookups, updates and links below have
  // something to work on.
  Item a = MakeItem("a", "alpha title", At("2024-01-01T00:00:00Z"));
  a.SourceId = "s";
  Item b = MakeItem("b", "beta title", At("2024-01-02T00:00:00Z"));
  items.Insert(a);
  items.Insert(b);

  std::mutex mutex;
  // A set keeps each distinct text once, however often it runs. The mutex keeps insertions apart
  // should statements run on several threads.
  std::set<std::string> statements;
  Db::SetStatementObserverForTesting([&](const std::string& sql) {
    std::lock_guard lock(mutex);
    statements.insert(sql);
  });

  const Instant t = At("2024-01-01T00:00:00Z");
  Item c = MakeItem("c", "gamma", t);
  items.Insert(c);
  items.InsertIfAbsent(a);
  Item no_source = MakeItem("d", "delta", t);
  items.InsertIfAbsent(no_source);
  items.UpsertBySource(a);
  Item synced = MakeItem("a", "alpha", t + std::chrono::hours(100));
  synced.SourceId = "s";
  items.UpsertSynced(synced);
  items.UpsertSynced(synced, 0);
  items.UpdateProcessed(a);
  items.UpdateField("a", "title", "x");
  items.UpdateIndexStatus("a", kIndexIndexed, std::nullopt);
  items.ResetStaleIndexing();
  items.Get("a");
  items.GetByIds({"a", "b"});
  items.List("title", "x", 10, 0);
  items.List("", ItemRepository::kTodoFilter, 10, 0);
  items.ListByOrigin("web", 10);
  items.ListByRelation("p", "e", 10, 0);
  items.ListAround(t, 3, 3);
  items.GetReady(10);
  items.Since(t, 10);
  items.CreatedBetween(t, t + std::chrono::hours(48), "weekly_review", 10);
  items.ListChangedSince(ZeroInstant(), 1);
  items.ListChangedAfter(0, 1);
  items.All();
  items.OpenTodos();
  items.AllTags();
  items.DailyCounts(t);
  items.Count();
  items.CountWithTodo();
  items.SearchFts("title", 10);
  items.SearchLike("title", 10);
  // The conditions are set together, so the statement built from them joins them all and its plan
  // is checked in that form. Nothing needs to match.
  SearchFilters f;
  f.From = t;
  f.To = t + std::chrono::hours(48);
  f.ContentType = kContentText;
  f.SourceType = kSourceManual;
  f.Tag = "x";
  f.TodoOnly = true;
  f.ProjectId = "p";
  f.EventId = "e";
  items.SearchStructured(f, 10);
  items.IdsMatching(f);
  items.SearchFts("title", 10, f);
  items.SearchLike("title", 10, f);
  items.SearchWords({"title", "alpha"}, false, 10);
  items.SearchWords({"title"}, true, 10, f);
  items.SearchLike("title", 10, f, true, true);

  auto rel = relations.Add("a", "b", RelationTypes::kRelated, "p", "e");
  relations.Delete(rel->RelationId);
  relations.Add("a", "b", RelationTypes::kRelated);
  relations.ListFor("a");
  relations.ListMeta();
  relations.ListChangedSince(ZeroInstant(), 1);
  relations.ListChangedAfter(0, 1);
  relations.MaxUpdatedAt();
  // The copy keeps both ends and the type but has another id and a later time, which leads through
  // the matching of an existing link under a new id.
  RecordRelation incoming = *rel;
  incoming.RelationId = "other";
  incoming.UpdatedAt = t + std::chrono::hours(1000);
  relations.UpsertSynced(incoming);
  relations.UpsertSynced(incoming, 0);

  sync.SetMeta("k", "v");
  sync.GetMeta("k");
  sync.DeleteMeta("k");
  sync.SetSeqCursor(SyncStore::kStreamItems, 3);
  sync.SetPushTs(SyncStore::kStreamChat, t);
  sync.SetPushSeq(SyncStore::kStreamChat, 3);
  sync.GetPushSeq(SyncStore::kStreamChat);
  sync.ResetCursors();
  sync.MaxItemTs();
  sync.MaxRelationTs();
  sync.MaxChatTs();
  sync.AppendChat("m", "user", "x", t);
  sync.AppendPulledChat("n", "user", "x", t);
  sync.ChatChangedAfter(0, 1);
  sync.ChatExists("m");
  sync.ChatSince(ZeroInstant(), 1);
  sync.ChatRecent(5);
  sync.CountChat();
  sync.TrimChat(7, 20);
  sync.ClearChat();
  sync.MarkFileSent("f", t);
  sync.FileSentAt("f");
  sync.AddTombstone("z", t);
  sync.TombstonesSince(ZeroInstant(), 5);
  sync.PendingTombstones(5);
  sync.CountTombstones();
  sync.ClearTombstones({"z"});
  sync.ClearPushedTombstones({Tombstone{"z", t}});
  items.DeleteSynced("c", Tombstone{"c", t, std::nullopt, {}}, 0);
  items.Delete("c");
  // Emptying the store comes last, as the calls above need its rows.
  items.DeleteAll();
  // Recording must stop before the loop below, or the EXPLAIN statements would be added to the
  // very set it walks through.
  Db::SetStatementObserverForTesting(nullptr);

  auto conn = Db::Open();
  int checked = 0;
  for (const auto& sql : statements) {
    if (sql.rfind("PRAGMA", 0) == 0 || sql.rfind("BEGIN", 0) == 0 || sql == "COMMIT" ||
        sql == "ROLLBACK")
      continue;
    if (sql.find("'items_fts_") != std::string::npos)
      continue;  // the full-text module's own tables
    // EXPLAIN QUERY PLAN describes the statement without running it, so its parameters can stay
    // unbound and writing statements change nothing.
    auto st = conn.Prepare("EXPLAIN QUERY PLAN " + sql);
    ++checked;
    while (st.Step()) {
      // The fourth column of a plan row holds its description, such as "SEARCH items USING INDEX
      // ...".
      const std::string detail = st.Text(3);
      // A line that starts with SCAN fails, even when it walks a whole index. Virtual tables,
      // constant rows and scans of a subquery's result, written "SCAN (", are exempt, as none of
      // them reads through a stored table.
      const bool full_scan =
          detail.rfind("SCAN ", 0) == 0 && detail.find("VIRTUAL TABLE") == std::string::npos &&
          detail.find("CONSTANT ROW") == std::string::npos && detail.rfind("SCAN (", 0) != 0;
      EXPECT_FALSE(full_scan) << detail << "\n  in: " << sql;
    }
  }
  // Guards against passing with nothing checked, for example if the observer were never called.
  EXPECT_GT(checked, 50);
}

}  // namespace
}  // namespace engram
