#include "storage/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "storage/item.h"
#include "storage/item_repository.h"
#include "storage/relation_repository.h"
#include "storage/sync_store.h"
#include "support/full_disk.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/log.h"

namespace engram {
namespace {

namespace fs = std::filesystem;
using testing::FullDiskVfs;
using testing::TempDir;

class DbTest : public ::testing::Test {
 protected:
  void TearDown() override { Db::ResetForTesting(); }
  TempDir dir_;
  std::string data_dir() const { return (dir_.path() / "data").string(); }
  std::string db_path() const { return (dir_.path() / "data" / Db::kFileName).string(); }
};

std::set<std::string> Objects(Connection& c, const char* type) {
  std::set<std::string> out;
  auto st = c.Prepare("SELECT name FROM sqlite_master WHERE type = ?1");
  st.Bind(1, type);
  while (st.Step()) out.insert(st.Text(0));
  return out;
}

// Every schema object and every row of every ordinary table, as text.
std::string Dump(Connection& c) {
  std::string out;
  std::vector<std::string> tables;
  {
    auto st =
        c.Prepare("SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
    while (st.Step()) {
      out += st.Text(0) + " " + st.Text(1) + " " + st.Text(2) + "\n";
      if (st.Text(0) == "table" && st.Text(1).rfind("items_fts", 0) != 0 &&
          st.Text(1).rfind("sqlite_", 0) != 0)
        tables.push_back(st.Text(1));
    }
  }
  for (const auto& t : tables) {
    auto st = c.Prepare("SELECT * FROM \"" + t + "\" ORDER BY rowid");
    while (st.Step()) {
      out += t + ":";
      for (int i = 0; i < st.ColumnCount(); ++i)
        out += " " + (st.IsNull(i) ? "<null>" : st.Text(i));
      out += "\n";
    }
  }
  out += "user_version " + std::to_string(c.QueryInt64("PRAGMA user_version")) + "\n";
  out += "schema_version " + std::to_string(c.QueryInt64("PRAGMA schema_version")) + "\n";
  return out;
}

std::set<std::string> Columns(Connection& c, const std::string& table) {
  std::set<std::string> out;
  auto st = c.Prepare("SELECT name FROM pragma_table_info(?1)");
  st.Bind(1, table);
  while (st.Step()) out.insert(st.Text(0));
  return out;
}

TEST_F(DbTest, FreshDirectoryGetsEveryTableAtTheCurrentVersion) {
  Db::Initialize(data_dir());
  struct stat sb {};
  ASSERT_EQ(::stat(data_dir().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  EXPECT_EQ(Db::ReadUserVersion(db_path()), Db::kSchemaVersion);
  EXPECT_TRUE(Db::FtsAvailable());

  auto c = Db::Open();
  auto tables = Objects(c, "table");
  for (const char* t :
       {"items", "items_fts", "relations", "sync_meta", "chat_messages", "sync_files", "tombstones",
        "reminder_state", "search_feedback", "change_counter", "collected_files"}) {
    EXPECT_TRUE(tables.count(t)) << t;
  }
  EXPECT_EQ(Columns(c, "items").size(), 25u);
  EXPECT_EQ(Columns(c, "reminder_state"),
            (std::set<std::string>{"item_id", "next_at", "snoozed_until", "done_at", "mode",
                                   "interval_minutes", "reminded_count", "last_decision",
                                   "title_snapshot", "planned_at", "paused"}));
  auto feedback = Columns(c, "search_feedback");
  EXPECT_TRUE(feedback.count("results_json") && feedback.count("note"));
  EXPECT_EQ(Columns(c, "relations").size(), 11u);
  EXPECT_EQ(c.QueryInt64("SELECT COUNT(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"), 1);
  // No backup for a new file.
  int files = 0;
  for (auto& e : fs::directory_iterator(data_dir()))
    files += e.path().string().find(".bak-v") != std::string::npos;
  EXPECT_EQ(files, 0);
}

TEST_F(DbTest, SecondStartChangesNothing) {
  Db::Initialize(data_dir());
  {
    auto c = Db::Open();
    c.Exec(
        "INSERT INTO items (id, title, content, tags, people, status, created_at, updated_at, "
        "user_id, "
        "content_type, source_type) VALUES ('a', 't', '会议 notes', '[\"x\"]', '[]', 'ready', "
        "'2024-03-01T10:00:00.123456Z', '2024-03-01T10:00:00.123456Z', 'u1', 'text', 'manual')");
    c.Exec(
        "INSERT INTO chat_messages (id, user_id, role, content, created_at) VALUES ('c', 'u1', "
        "'user', 'hi', "
        "'2024-03-01T10:00:00.000000Z')");
  }
  std::string before;
  {
    auto c = Db::Open();
    before = Dump(c);
  }
  Db::ResetForTesting();
  Db::Initialize(data_dir());
  auto c = Db::Open();
  EXPECT_EQ(Dump(c), before);
}

TEST_F(DbTest, OlderFileIsBackedUpThenUpgraded) {
  fs::create_directories(data_dir());
  {
    Connection c(db_path());
    c.Exec(
        "CREATE TABLE items (id TEXT PRIMARY KEY, title TEXT, content TEXT, summary TEXT, tags "
        "TEXT, "
        "people TEXT, event_date TEXT, todo TEXT, file_name TEXT, stored_name TEXT, mime_type "
        "TEXT, "
        "status TEXT, created_at TEXT, updated_at TEXT);"
        "CREATE TABLE chat_messages (id TEXT PRIMARY KEY, user_id TEXT, role TEXT, content TEXT, "
        "created_at TEXT);"
        "CREATE TABLE reminder_state (item_id TEXT PRIMARY KEY);"
        "CREATE TABLE relations (relation_id TEXT PRIMARY KEY, user_id TEXT, from_record_id TEXT "
        "NOT NULL, "
        "to_record_id TEXT NOT NULL, relation_type TEXT NOT NULL, project_id TEXT, event_id TEXT, "
        "created_at TEXT);"
        "INSERT INTO relations VALUES ('r', 'u', 'a', 'b', 'related', NULL, NULL, "
        "'2024-01-01T00:00:00.000000Z');"
        "PRAGMA user_version = 3;");
    // Escaped Chinese tag, a local time without zone, a meeting note with Windows line ends, and
    // a row whose created_at no parser reads.
    c.Exec(
        "INSERT INTO items (id, title, content, tags, people, status, created_at, updated_at) "
        "VALUES "
        "('a', 'A', 'one\r\ntwo', '[\"\\u4F1A\\u8BAE\\u5BA4\"]', NULL, 'ready', "
        "'2024-01-02T03:04:05.1234567Z', "
        "'2024-01-02T03:04:05Z'),"
        "('b', 'B', 'x', NULL, NULL, 'ready', 'not a date', '2024-01-02T03:04:05Z');"
        "INSERT INTO chat_messages VALUES ('m', NULL, 'user', 'hello', "
        "'2024-01-01T00:00:00.000000Z');");
  }
  ASSERT_EQ(Db::ReadUserVersion(db_path()), 3);
  ::testing::internal::CaptureStdout();
  Db::Initialize(data_dir());
  std::string out = ::testing::internal::GetCapturedStdout();

  std::string backup;
  for (auto& e : fs::directory_iterator(data_dir())) {
    if (e.path().filename().string().rfind(std::string(Db::kFileName) + ".bak-v3-", 0) == 0)
      backup = e.path().string();
  }
  ASSERT_FALSE(backup.empty());
  EXPECT_NE(out.find(backup), std::string::npos);
  EXPECT_EQ(Db::ReadUserVersion(backup), 3);
  {
    Connection b(backup, true);
    EXPECT_EQ(Columns(b, "items").size(), 14u);  // the copy holds the old shape
  }

  EXPECT_EQ(Db::ReadUserVersion(db_path()), Db::kSchemaVersion);
  auto c = Db::Open();
  EXPECT_EQ(Columns(c, "items").size(), 25u);
  EXPECT_EQ(Columns(c, "reminder_state").size(), 11u);
  {
    auto st = c.Prepare(
        "SELECT tags, created_at, updated_at, content_type, source_type, content FROM items WHERE "
        "id = 'a'");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Text(0), "[\"会议室\"]");
    EXPECT_EQ(st.Text(1), "2024-01-02T03:04:05.123456Z");
    EXPECT_EQ(st.Text(2), "2024-01-02T03:04:05.000000Z");
    EXPECT_EQ(st.Text(3), kContentText);
    EXPECT_EQ(st.Text(4), kSourceManual);
  }
  {
    auto st = c.Prepare("SELECT created_at, updated_at FROM items WHERE id = 'b'");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Text(0), "not a date");
    EXPECT_EQ(st.Text(1), "2024-01-02T03:04:05Z");  // unparsable row left whole
  }
  {
    auto st = c.Prepare("SELECT updated_at, deleted_at FROM relations WHERE relation_id = 'r'");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Text(0), "2024-01-01T00:00:00.000000Z");
    EXPECT_TRUE(st.IsNull(1));
  }
  // Chat rows are now keyed by user and id; the old row survives with an empty user.
  EXPECT_EQ(c.QueryInt64("SELECT COUNT(*) FROM chat_messages WHERE id = 'm' AND user_id = ''"), 1);
  c.Exec(
      "INSERT INTO chat_messages (id, user_id, role, created_at) VALUES ('m', 'other', 'user', "
      "'x')");
  // The full-text index was filled from the existing rows.
  EXPECT_EQ(c.QueryInt64("SELECT COUNT(*) FROM items_fts WHERE items_fts MATCH '\"会议室\"'"), 1);
}

TEST_F(DbTest, MeetingNotesBecomePlainOnlyWhenUpgrading) {
  Db::Initialize(data_dir());
  {
    auto c = Db::Open();
    c.Exec(
        "INSERT INTO items (id, title, content, status, created_at, updated_at, origin) VALUES "
        "('m', 'M', 'a\r\nb', 'ready', '2024-01-01T00:00:00.000000Z', "
        "'2024-01-01T00:00:00.000000Z', 'meeting')");
  }
  Db::ResetForTesting();
  Db::Initialize(data_dir());  // already current: untouched
  {
    auto c = Db::Open();
    EXPECT_EQ(c.QueryInt64("SELECT COUNT(*) FROM items WHERE content = 'a' || char(13, 10) || 'b'"),
              1);
    c.Exec("PRAGMA user_version = 4");
  }
  Db::ResetForTesting();
  ::testing::internal::CaptureStdout();
  Db::Initialize(data_dir());
  ::testing::internal::GetCapturedStdout();
  auto c = Db::Open();
  EXPECT_EQ(c.QueryInt64("SELECT COUNT(*) FROM items WHERE content = 'a' || char(10) || 'b'"), 1);
}

TEST_F(DbTest, ReadUserVersionNeverCreatesAndFailsToZero) {
  std::string missing = (dir_.path() / "missing.db").string();
  EXPECT_EQ(Db::ReadUserVersion(missing), 0);
  EXPECT_FALSE(fs::exists(missing));
  std::string junk = (dir_.path() / "junk.db").string();
  std::ofstream(junk) << "this is not a database file at all, just some text long enough";
  EXPECT_EQ(Db::ReadUserVersion(junk), 0);
}

TEST_F(DbTest, UnreadableFileIsBackedUpAsVersionZero) {
  fs::create_directories(data_dir());
  std::ofstream(db_path()) << "";  // an empty file reads as version 0
  ::testing::internal::CaptureStdout();
  Db::Initialize(data_dir());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(".bak-v0-"), std::string::npos);
  EXPECT_EQ(Db::ReadUserVersion(db_path()), Db::kSchemaVersion);
}

TEST_F(DbTest, OpenBeforeInitializeFails) { EXPECT_ANY_THROW(Db::Open()); }

TEST_F(DbTest, AddColumnStepsAreIdempotent) {
  Db::Initialize(data_dir());
  auto c = Db::Open();
  EXPECT_NO_THROW(Db::TryAddColumn(c, "origin", "ALTER TABLE items ADD COLUMN origin TEXT"));
  EXPECT_NO_THROW(Db::TryAddRelationColumn(c, "deleted_at",
                                           "ALTER TABLE relations ADD COLUMN deleted_at TEXT"));
  EXPECT_NO_THROW(Db::TryAddIndex(c, "bad", "CREATE INDEX bad ON items(no_such_column)"));
  EXPECT_NO_THROW(Db::MigrateReminderState(c));
  EXPECT_EQ(Columns(c, "items").size(), 25u);
}

// Files from before edit times were kept: each field the user marked counts as edited at the
// record's last change, so that a deletion made before that change still loses to the edit.
TEST_F(DbTest, AnUpgradeDatesEachMarkedFieldAtTheRecordsLastChange) {
  Db::Initialize(data_dir());
  {
    auto c = Db::Open();
    c.Exec("ALTER TABLE items DROP COLUMN edited_at");
    c.Exec(
        "INSERT INTO items (id, title, content, status, created_at, updated_at, edited_fields) "
        "VALUES ('marked', 't', '', 'ready', '2024-01-01T10:00:00.000000Z', "
        "'2024-01-01T10:05:00.000000Z', '[\"todo\",\"title\",\"nonsense\"]'), "
        "('unmarked', 't', '', 'ready', '2024-01-01T10:00:00.000000Z', "
        "'2024-01-01T10:05:00.000000Z', '[]')");
  }
  // The file of the version before, opened as a start opens it; a second start changes nothing.
  for (int start = 0; start < 2; ++start) {
    Db::ResetForTesting();
    Db::Initialize(data_dir());
  }
  EXPECT_EQ(Db::ReadUserVersion(db_path()), Db::kSchemaVersion);
  auto c = Db::Open();
  auto st = c.Prepare("SELECT id, edited_at FROM items ORDER BY id");
  ASSERT_TRUE(st.Step());
  EXPECT_EQ(st.OptText(1),
            R"({"title":"2024-01-01T10:05:00.000000Z","todo":"2024-01-01T10:05:00.000000Z"})");
  ASSERT_TRUE(st.Step());
  EXPECT_FALSE(st.OptText(1));
}

// An index that cannot be made for its own sake is logged by name and left out; a full disk
// (a real file at its page limit) or a failing device (SQLite meets the error from the file
// system below it) stops the upgrade like any other write.
TEST_F(DbTest, AnIndexLeftOutIsLoggedButADiskFaultStopsTheUpgrade) {
  fs::create_directories(data_dir());
  const fs::path log = dir_.path() / kLogFileName;
  SetLogPath(log.string());
  FullDiskVfs disk;  // every connection below meets it; it passes writes through until told
  struct Case {
    const char* name;
    std::function<void(Connection&)> fault;
    const char* index_sql;
    int thrown;  // the primary SQLite code thrown, or SQLITE_OK
  } cases[] = {
      {"no such column", [](Connection&) {}, "CREATE INDEX ix_case ON items(no_such_column)",
       SQLITE_OK},
      {"full disk",
       [](Connection& c) {
         c.Exec("PRAGMA max_page_count = " + std::to_string(c.QueryInt64("PRAGMA page_count")));
       },
       "CREATE INDEX ix_case ON items(user_id, id)", SQLITE_FULL},
      {"failing device", [&](Connection&) { disk.FailWritesWith(SQLITE_IOERR_WRITE); },
       "CREATE INDEX ix_case ON items(user_id, id)", SQLITE_IOERR},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Connection c(data_dir() + "/case" + std::to_string(n++) + ".db");
    c.Exec("CREATE TABLE items(id TEXT, user_id TEXT)");
    c.Exec("INSERT INTO items VALUES ('a', 'u'), ('b', 'u'), ('c', 'v')");
    k.fault(c);
    int thrown = SQLITE_OK;
    try {
      Db::TryAddIndex(c, "ix_case", k.index_sql);
    } catch (const SqliteError& e) {
      thrown = e.Code() & 0xff;
    }
    disk.FailWritesWith(SQLITE_OK);
    EXPECT_EQ(thrown, k.thrown);
    EXPECT_EQ(Objects(c, "index").count("ix_case"), 0u);
  }
  SetLogPath("");
  const std::string text = ReadFileBytes(log).value_or("");
  EXPECT_NE(text.find("index ix_case was not made: no such column: no_such_column"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("ix_case was not made", text.find("ix_case was not made") + 1),
            std::string::npos)
      << text;
}

// Files from before changes were numbered kept the push's place as a time per user and
// stream: an upgrade numbers what changed after it (in the order of its times), and nothing
// pushed already is pushed again.
TEST_F(DbTest, AnUpgradeNumbersWhatChangedAfterTheLastPush) {
  Db::Initialize(data_dir());
  {
    auto c = Db::Open();
    // The shape of a file from before: no change numbers.
    c.Exec(
        "DROP INDEX ix_items_user_change; DROP INDEX ix_relations_user_change; DROP INDEX "
        "ix_chat_user_change;"
        "ALTER TABLE items DROP COLUMN change_seq; ALTER TABLE relations DROP COLUMN change_seq;"
        "ALTER TABLE chat_messages DROP COLUMN change_seq; DROP TABLE change_counter;");
    for (const char* row : {"('a', 'u1', '2024-01-01T10:00:00.000000Z')",
                            "('b', 'u1', '2024-01-01T10:05:00.000000Z')",
                            "('c', 'u1', '2024-01-01T10:20:00.000000Z')",
                            "('d', 'u1', '2024-01-01T10:10:00.000000Z')",
                            "('e', 'u2', '2024-01-01T09:00:00.000000Z')"})
      c.Exec(std::string("INSERT INTO items (id, user_id, updated_at) VALUES ") + row);
    c.Exec(
        "UPDATE items SET title = id, content = '', status = 'ready', created_at = updated_at;"
        "INSERT INTO relations (relation_id, user_id, from_record_id, to_record_id, relation_type, "
        "created_at, "
        "updated_at) VALUES ('r1', 'u1', 'a', 'b', 'related', '2024-01-01T10:00:00.000000Z', "
        "'2024-01-01T10:01:00.000000Z'), ('r2', 'u1', 'a', 'c', 'related', "
        "'2024-01-01T10:00:00.000000Z', "
        "'2024-01-01T10:09:00.000000Z');"
        "INSERT INTO chat_messages (id, user_id, role, content, created_at) VALUES "
        "('m1', 'u1', 'user', 'x', '2024-01-01T10:00:00.000000Z'), ('m2', 'u1', 'user', 'y', "
        "'2024-01-01T10:30:00.000000Z');"
        "INSERT INTO sync_meta (key, value) VALUES ('push_ts.items|u1', "
        "'2024-01-01T10:05:00.000000Z'), "
        "('push_ts.relations|u1', '2024-01-01T10:05:00.000000Z'), ('push_ts.chat|u1', "
        "'2024-01-01T10:10:00.000000Z');");
  }
  Db::ResetForTesting();
  Db::Initialize(data_dir());
  ItemRepository items;
  RelationRepository relations;
  SyncStore store;
  items.SetScopeUserId("u1");
  relations.SetScopeUserId("u1");
  store.SetScopeUserId("u1");
  std::vector<std::string> ids;
  std::vector<std::int64_t> seqs;
  for (const auto& changed : items.ListChangedAfter(0, 10)) {
    ids.push_back(changed.row.Id);
    seqs.push_back(changed.seq);
  }
  // After u1's stamp, in time order; u2 never pushed, so all of its records are to go.
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "c"}));
  ASSERT_EQ(relations.ListChangedAfter(0, 10).size(), 1u);
  EXPECT_EQ(relations.ListChangedAfter(0, 10)[0].row.RelationId, "r2");
  ASSERT_EQ(store.ChatChangedAfter(0, 10).size(), 1u);
  EXPECT_EQ(store.ChatChangedAfter(0, 10)[0].row.Id, "m2");
  items.SetScopeUserId("u2");
  EXPECT_EQ(items.ListChangedAfter(0, 10).size(), 1u);
  // A change made now is numbered after all of them.
  items.SetScopeUserId("u1");
  items.UpdateField("a", "title", std::string("edited"));
  auto after = items.ListChangedAfter(seqs.back(), 10);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].row.Id, "a");
  EXPECT_EQ(after[0].row.Title, "edited");
}

// A build from before change numbers opened the file after this one had pushed: it edited a
// record and added one, stamping them by time only, and wrote version 5 over the newer number
// (as every such build does). The next start of this build numbers exactly those two, after
// everything numbered so far, and leaves a change of its own made after the push as it is.
TEST_F(DbTest, RowsABuildWithoutChangeNumbersWroteAreNumberedAtTheNextStart) {
  Db::Initialize(data_dir());
  ItemRepository items;
  items.SetScopeUserId("u1");
  SyncStore store;
  store.SetScopeUserId("u1");
  for (const char* id : {"pushed", "edited-by-old", "mine-after-push"}) {
    Item item;
    item.Id = id;
    item.Title = id;
    item.CreatedAt = item.UpdatedAt = Db::ParseUtc("2024-01-01T10:00:00Z").value();
    items.Insert(item);
  }
  const auto listed = items.ListChangedAfter(0, 10);
  ASSERT_EQ(listed.size(), 3u);
  store.SetPushSeq(SyncStore::kStreamItems, listed.back().seq);
  store.SetPushTs(SyncStore::kStreamItems, Db::ParseUtc("2024-01-01T10:00:00Z").value());
  items.UpdateField("mine-after-push", "title", std::string("mine"));
  const std::int64_t mine = items.ListChangedAfter(listed.back().seq, 10).at(0).seq;
  {
    auto c = Db::Open();
    c.Exec(
        "UPDATE items SET title = 'old build', updated_at = '2024-01-02T08:00:00.000000Z' WHERE "
        "id = 'edited-by-old';"
        "INSERT INTO items (id, user_id, title, content, status, created_at, updated_at) VALUES "
        "('added-by-old', 'u1', 'new', '', 'ready', '2024-01-02T09:00:00.000000Z', "
        "'2024-01-02T09:00:00.000000Z');"
        "PRAGMA user_version = 5;");
  }
  Db::ResetForTesting();
  ::testing::internal::CaptureStdout();
  Db::Initialize(data_dir());
  ::testing::internal::GetCapturedStdout();

  std::vector<std::pair<std::string, bool>> after;  // id, numbered above mine
  for (const auto& changed : items.ListChangedAfter(listed.back().seq, 10))
    after.emplace_back(changed.row.Id, changed.seq > mine);
  EXPECT_EQ(after,
            (std::vector<std::pair<std::string, bool>>{
                {"mine-after-push", false}, {"edited-by-old", true}, {"added-by-old", true}}));
  EXPECT_EQ(Db::ReadUserVersion(db_path()), Db::kSchemaVersion);
}

// Every upgrade copies the file aside first, whichever older version it comes from; a file
// of a newer build is refused before anything in it is written, and a later start of a build
// that reads it finds it as it was.
TEST_F(DbTest, AnOlderFileIsCopiedBeforeEachUpgradeAndANewerOneIsRefusedUntouched) {
  Db::Initialize(data_dir());
  for (int version : {5, Db::kChangeNumbersVersion}) {
    SCOPED_TRACE(version);
    {
      auto c = Db::Open();
      c.Exec("PRAGMA user_version = " + std::to_string(version));
    }
    Db::ResetForTesting();
    ::testing::internal::CaptureStdout();
    Db::Initialize(data_dir());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(".bak-v" + std::to_string(version) + "-"), std::string::npos) << out;
    EXPECT_EQ(Db::ReadUserVersion(db_path()), Db::kSchemaVersion);
  }

  {
    auto c = Db::Open();
    c.Exec("PRAGMA user_version = " + std::to_string(Db::kSchemaVersion + 1));
    c.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  Db::ResetForTesting();
  auto files = [&] {
    std::map<std::string, std::string> out;
    // The shared-memory index is no content: a reader may rebuild it.
    for (auto& e : fs::directory_iterator(data_dir()))
      if (!e.path().string().ends_with("-shm"))
        out[e.path().filename().string()] = Sha256Hex(ReadFileBytes(e.path()).value_or("?"));
    return out;
  };
  const auto before = files();
  try {
    Db::Initialize(data_dir());
    ADD_FAILURE() << "a newer file was opened";
  } catch (const NewerSchema& e) {
    EXPECT_NE(std::string(e.what()).find("newer version of Engram"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find(std::to_string(Db::kSchemaVersion + 1)),
              std::string::npos);
  }
  EXPECT_ANY_THROW(Db::Open());
  EXPECT_EQ(files(), before);
}

// Rows that the first release stored with a time past either end of years 1 to 9999 are
// brought back to the nearer end at start-up; text that is no time at all stays as it is.
TEST_F(DbTest, TimesStoredPastTheEndsOfTheRangeAreRepaired) {
  Db::Initialize(data_dir());
  {
    auto c = Db::Open();
    c.Exec(
        "INSERT INTO items (id, title, status, created_at, updated_at, user_id) VALUES "
        "('early', 't', 'ready', '0000-12-31T23:30:00.000000Z', '2024-01-01T00:00:00.000000Z', "
        "'u1'), "
        "('late', 't', 'ready', '2024-01-01T00:00:00.000000Z', '10000-01-01T00:59:59.000000Z', "
        "'u1'), "
        "('junk', 't', 'ready', '0000-13-01T00:00:00.000000Z', '2024-01-01T00:00:00.000000Z', "
        "'u1')");
  }
  Db::ResetForTesting();
  Db::Initialize(data_dir());
  auto c = Db::Open();
  struct Case {
    const char* id;
    const char* created;
    const char* updated;
  } cases[] = {
      {"early", "0001-01-01T00:00:00.000000Z", "2024-01-01T00:00:00.000000Z"},
      {"late", "2024-01-01T00:00:00.000000Z", "9999-12-31T23:59:59.999999Z"},
      {"junk", "0000-13-01T00:00:00.000000Z", "2024-01-01T00:00:00.000000Z"},
  };
  for (const auto& k : cases) {
    auto st = c.Prepare("SELECT created_at, updated_at FROM items WHERE id = ?1");
    st.Bind(1, k.id);
    ASSERT_TRUE(st.Step()) << k.id;
    EXPECT_EQ(st.Text(0), k.created) << k.id;
    EXPECT_EQ(st.Text(1), k.updated) << k.id;
  }
}

TEST(DbTime, FloorIsoAndParseRoundTrip) {
  SetLocalTimeZone("Europe/Berlin");
  Instant base = *ParseIsoToUtc("2024-06-01T12:00:00.123456Z");
  Instant odd = base + Ticks{7};
  EXPECT_EQ(Db::Floor(odd), base);
  EXPECT_EQ(Db::Iso(odd), "2024-06-01T12:00:00.123456Z");
  EXPECT_EQ(Db::ParseUtc(Db::Iso(odd)), base);
  // Text without zone is local time; an offset is honoured.
  EXPECT_EQ(Db::ParseUtc("2024-06-01T14:00:00.123456"), base);
  EXPECT_EQ(Db::ParseUtc("2024-06-01T13:00:00.123456+01:00"), base);
  EXPECT_EQ(Db::ParseUtc(""), std::nullopt);
  EXPECT_EQ(Db::ParseUtc("   "), std::nullopt);
  EXPECT_EQ(Db::ParseUtc("yesterday"), std::nullopt);
  EXPECT_EQ(Db::ParseUtc(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(Db::UtcNowFloored().time_since_epoch().count() % 10, 0);
  // Text order is time order.
  EXPECT_LT(Db::Iso(base), Db::Iso(base + Ticks{10}));
  EXPECT_EQ(Db::Iso(ZeroInstant()), "0001-01-01T00:00:00.000000Z");
}

}  // namespace
}  // namespace engram

namespace engram {
namespace {

// The server's time counts on from the last answer by the monotonic clock: setting the wall
// clock changes nothing. An anchor kept by a run of another boot leaves only the wall clock's
// offset learned then, applied only when it moves the time forward.
TEST(DbServerTime, CountsOnFromTheLastAnswerWhateverTheWallClockDoes) {
  using namespace std::chrono_literals;
  const Instant t0 = Db::ParseUtc("2025-03-01T12:00:00Z").value();
  auto wall = std::make_shared<ManualClock>(t0 + 2h);  // two hours fast
  auto elapsed = std::make_shared<ManualClock>(Instant{Ticks{1000s}});
  Db::SetClockForTesting(wall, elapsed);
  EXPECT_EQ(Db::Now(), t0 + 2h);  // nothing learned yet: the wall clock
  Db::SetServerTimeAnchor(
      Db::ServerTimeAnchor{t0, elapsed->Now().time_since_epoch(), Db::ElapsedEpoch(), -2h});
  EXPECT_EQ(Db::Now(), t0);
  wall->Set(t0 - 3h);  // set wrong the other way: still nothing changes
  EXPECT_EQ(Db::Now(), t0);
  elapsed->Advance(Ticks{5s});
  EXPECT_EQ(Db::Now(), t0 + 5s);

  struct Case {
    Ticks offset;
    Ticks after_reboot;  // added to the wall clock
  };
  for (const Case& c : {Case{-2h, Ticks{0}}, Case{2h, 2h}}) {
    SCOPED_TRACE(c.offset.count());
    Db::SetServerTimeAnchor(Db::ServerTimeAnchor{t0, Ticks{0}, "another boot", c.offset});
    EXPECT_EQ(Db::Now(), wall->Now() + c.after_reboot);
  }
  Db::ResetForTesting();
}

TEST_F(DbTest, ReusedConnectionsNeverCarryAnOpenTransaction) {
  Db::Initialize(data_dir());
  {
    auto c = Db::Open();
    c.Exec("BEGIN IMMEDIATE; INSERT INTO sync_meta (key, value) VALUES ('k', 'v');");
    // Dropped without commit: must not come back to the next user still holding the lock.
  }
  for (int i = 0; i < 3; ++i) {
    auto c = Db::Open();
    EXPECT_EQ(c.QueryInt64("SELECT COUNT(*) FROM sync_meta"), i);  // the dropped row never shows
    c.Exec("INSERT INTO sync_meta (key, value) VALUES ('k" + std::to_string(i) + "', 'v')");
  }
  EXPECT_EQ(Db::Open().QueryInt64("SELECT COUNT(*) FROM sync_meta"), 3);
  // Another file: connections of the first one are not handed out.
  TempDir other;
  Db::Initialize(other.str());
  EXPECT_EQ(Db::Open().QueryInt64("SELECT COUNT(*) FROM sync_meta"), 0);
}

// SQLite keeps no memory statistics: nothing reads them, and keeping them puts one global
// mutex in front of every allocation of every connection.
TEST_F(DbTest, SqliteKeepsNoMemoryStatistics) {
  Db::Initialize(data_dir());
  auto c = Db::Open();
  c.Exec("INSERT INTO sync_meta (key, value) VALUES ('k', 'v')");
  EXPECT_EQ(c.QueryInt64("SELECT COUNT(*) FROM sync_meta"), 1);
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

}  // namespace
}  // namespace engram
