// The schema of the database file and the steps that bring an older file up to it, run once
// by Db::Initialize.

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/item.h"
#include "storage/sync_store.h"
#include "util/files.h"
#include "util/log.h"

namespace engram {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBackupMarker = ".bak-v";
// The schema of the first release, whose meeting notes later builds keep plain.
constexpr int kFirstReleaseVersion = 5;
constexpr const char* kBackupSeparator = "-";
constexpr const char* kBackupTimeFormat = "%Y%m%d-%H%M%S";

// The base schema. Indexes over columns that older files may lack are made later, after the
// add-column steps.
constexpr const char* kCreateBase = R"sql(
CREATE TABLE IF NOT EXISTS items (
  id TEXT PRIMARY KEY NOT NULL,
  title TEXT,
  content TEXT,
  summary TEXT,
  tags TEXT,
  people TEXT,
  event_date TEXT,
  todo TEXT,
  file_name TEXT,
  stored_name TEXT,
  mime_type TEXT,
  status TEXT,
  content_type TEXT,
  source_type TEXT,
  index_status TEXT,
  indexed_at TEXT,
  index_error TEXT,
  created_at TEXT,
  updated_at TEXT,
  origin TEXT,
  source_id TEXT,
  user_id TEXT,
  edited_fields TEXT,
  edited_at TEXT
);
)sql";

constexpr const char* kCreateSecond = R"sql(
CREATE TABLE IF NOT EXISTS reminder_state (
  item_id TEXT PRIMARY KEY NOT NULL,
  next_at TEXT,
  snoozed_until TEXT,
  done_at TEXT,
  mode TEXT,
  interval_minutes INTEGER,
  reminded_count INTEGER NOT NULL DEFAULT 0,
  last_decision TEXT,
  title_snapshot TEXT,
  planned_at TEXT,
  paused TEXT
);
CREATE TABLE IF NOT EXISTS search_feedback (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT,
  query TEXT NOT NULL DEFAULT '',
  verdict TEXT NOT NULL,
  created_at TEXT NOT NULL,
  results_json TEXT,
  note TEXT
);
)sql";

// The message collector's record of the files it read whole (storage/collected_files.h).
constexpr const char* kCreateCollectedFiles = R"sql(
CREATE TABLE IF NOT EXISTS collected_files (
  source TEXT NOT NULL,
  path TEXT NOT NULL,
  user_id TEXT NOT NULL,
  modified INTEGER NOT NULL,
  size INTEGER NOT NULL,
  fingerprint TEXT NOT NULL,
  state TEXT NOT NULL,
  PRIMARY KEY (source, path)
);
)sql";

constexpr const char* kCreateSync = R"sql(
CREATE TABLE IF NOT EXISTS sync_meta (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT
);
CREATE TABLE IF NOT EXISTS chat_messages (
  id TEXT NOT NULL,
  user_id TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL DEFAULT '',
  content TEXT,
  created_at TEXT NOT NULL,
  UNIQUE (user_id, id)
);
CREATE TABLE IF NOT EXISTS sync_files (
  name TEXT PRIMARY KEY NOT NULL,
  sent_at TEXT
);
CREATE TABLE IF NOT EXISTS tombstones (
  id TEXT PRIMARY KEY NOT NULL,
  user_id TEXT,
  deleted_at TEXT,
  merged_into TEXT,
  merge_saw TEXT
);
)sql";

constexpr const char* kCreateSyncIndexes = R"sql(
CREATE INDEX IF NOT EXISTS ix_chat_user_created ON chat_messages(user_id, created_at);
CREATE INDEX IF NOT EXISTS ix_chat_id ON chat_messages(id);
CREATE INDEX IF NOT EXISTS ix_tombstones_user ON tombstones(user_id, deleted_at);
CREATE INDEX IF NOT EXISTS ix_search_feedback_user ON search_feedback(user_id, created_at);
CREATE INDEX IF NOT EXISTS ix_search_feedback_verdict ON search_feedback(user_id, verdict);
)sql";

// Older files keyed chat rows by id alone; content-derived chat ids do not include the user,
// so the table is rebuilt with the pair as its key.
constexpr const char* kRebuildChat = R"sql(
CREATE TABLE chat_messages_rekeyed (
  id TEXT NOT NULL,
  user_id TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL DEFAULT '',
  content TEXT,
  created_at TEXT NOT NULL,
  UNIQUE (user_id, id)
);
INSERT OR IGNORE INTO chat_messages_rekeyed (id, user_id, role, content, created_at)
  SELECT id, COALESCE(user_id, ''), COALESCE(role, ''), content, COALESCE(created_at, '')
  FROM chat_messages WHERE id IS NOT NULL;
DROP TABLE chat_messages;
ALTER TABLE chat_messages_rekeyed RENAME TO chat_messages;
)sql";

constexpr const char* kCreateRelations = R"sql(
CREATE TABLE IF NOT EXISTS relations (
  relation_id TEXT PRIMARY KEY NOT NULL,
  user_id TEXT,
  from_record_id TEXT NOT NULL,
  to_record_id TEXT NOT NULL,
  relation_type TEXT NOT NULL,
  project_id TEXT,
  event_id TEXT,
  created_at TEXT,
  updated_at TEXT,
  deleted_at TEXT
);
)sql";

// The trigram tokenizer indexes every run of three characters, so a quoted phrase of three
// or more characters finds any substring in any script. The index keeps no copy of the text:
// it reads it from items by rowid.
constexpr const char* kCreateFts =
    "CREATE VIRTUAL TABLE items_fts USING fts5(title, content, summary, tags, people, todo, "
    "content='items', content_rowid='rowid', tokenize='trigram')";

constexpr const char* kCreateFtsTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS items_fts_ai AFTER INSERT ON items BEGIN
  INSERT INTO items_fts (rowid, title, content, summary, tags, people, todo)
  VALUES (new.rowid, new.title, new.content, new.summary, new.tags, new.people, new.todo);
END;
CREATE TRIGGER IF NOT EXISTS items_fts_ad AFTER DELETE ON items BEGIN
  INSERT INTO items_fts (items_fts, rowid, title, content, summary, tags, people, todo)
  VALUES ('delete', old.rowid, old.title, old.content, old.summary, old.tags, old.people, old.todo);
END;
CREATE TRIGGER IF NOT EXISTS items_fts_au AFTER UPDATE OF title, content, summary, tags, people, todo
ON items BEGIN
  INSERT INTO items_fts (items_fts, rowid, title, content, summary, tags, people, todo)
  VALUES ('delete', old.rowid, old.title, old.content, old.summary, old.tags, old.people, old.todo);
  INSERT INTO items_fts (rowid, title, content, summary, tags, people, todo)
  VALUES (new.rowid, new.title, new.content, new.summary, new.tags, new.people, new.todo);
END;
)sql";

constexpr const char* kDropFts = R"sql(
DROP TRIGGER IF EXISTS items_fts_ai;
DROP TRIGGER IF EXISTS items_fts_ad;
DROP TRIGGER IF EXISTS items_fts_au;
DROP TABLE IF EXISTS items_fts;
)sql";

bool TableHasColumn(Connection& c, const char* table_fn_sql, const std::string& column) {
  auto st = c.Prepare(table_fn_sql);
  st.Bind(1, column);
  return st.Step() && st.Int64(0) > 0;
}

bool ColumnExists(Connection& c, const std::string& table, const std::string& column) {
  // The table name comes from this file's fixed list only.
  auto st = c.Prepare("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2");
  st.Bind(1, table).Bind(2, column);
  return st.Step() && st.Int64(0) > 0;
}

bool ObjectExists(Connection& c, const char* type, const char* name) {
  auto st = c.Prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = ?1 AND name = ?2");
  st.Bind(1, type).Bind(2, name);
  return st.Step() && st.Int64(0) > 0;
}

std::string ObjectSql(Connection& c, const char* name) {
  auto st = c.Prepare("SELECT sql FROM sqlite_master WHERE name = ?1");
  st.Bind(1, name);
  return st.Step() ? st.Text(0) : std::string();
}

// True when chat_messages has a unique index on exactly (user_id, id).
bool ChatKeyedByUser(Connection& c) {
  std::vector<std::string> unique_indexes;
  {
    auto st = c.Prepare("SELECT name FROM pragma_index_list('chat_messages') WHERE \"unique\" = 1");
    while (st.Step()) unique_indexes.push_back(st.Text(0));
  }
  for (const auto& index : unique_indexes) {
    auto st = c.Prepare("SELECT name FROM pragma_index_info(?1) ORDER BY seqno");
    st.Bind(1, index);
    std::vector<std::string> cols;
    while (st.Step()) cols.push_back(st.Text(0));
    if (cols == std::vector<std::string>{"user_id", "id"}) return true;
  }
  return false;
}

void CopyFileReplacing(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The values bound to ?1, ?2, ... of one row's update.
using RowValues = std::vector<std::string>;

// Rewrites the rows a migration finds stale: select_sql yields the rows to look at, rewrite
// gives for one of them the values of update_sql, or nothing to leave it as it is. Every row
// is read before the first is written, and the writes are one transaction, begun only when
// a row changes.
void RewriteRows(Connection& c, const char* select_sql, const char* update_sql,
                 const std::function<std::optional<RowValues>(const Statement&)>& rewrite) {
  std::vector<RowValues> rows;
  {
    auto st = c.Prepare(select_sql);
    while (st.Step()) {
      if (auto values = rewrite(st)) rows.push_back(std::move(*values));
    }
  }
  if (rows.empty()) return;
  Transaction tx(c);
  auto st = c.Prepare(update_sql);
  for (const auto& values : rows) {
    st.Reset();
    for (std::size_t i = 0; i < values.size(); ++i) st.Bind(static_cast<int>(i + 1), values[i]);
    st.Run();
  }
  tx.Commit();
}

}  // namespace

void Db::UpgradeSchema(Connection& c, int stored_version) {
  c.Exec(kCreateBase);
  TryAddColumn(c, "origin", "ALTER TABLE items ADD COLUMN origin TEXT");
  TryAddColumn(c, "source_id", "ALTER TABLE items ADD COLUMN source_id TEXT");
  TryAddColumn(c, "user_id", "ALTER TABLE items ADD COLUMN user_id TEXT");
  TryAddColumn(c, "edited_fields", "ALTER TABLE items ADD COLUMN edited_fields TEXT");
  TryAddIndex(c, "ix_items_user_source",
              "CREATE INDEX IF NOT EXISTS ix_items_user_source ON items(user_id, source_id)");
  TryAddIndex(
      c, "ix_items_user_origin",
      "CREATE INDEX IF NOT EXISTS ix_items_user_origin ON items(user_id, origin, created_at)");
  c.Exec(kCreateSecond);
  c.Exec(kCreateCollectedFiles);
  MigrateEscapedLists(c);
  CreateSyncTables(c);
  MigrateReminderState(c);
  MigrateTimestamps(c);
  MigrateReference(c);
  MigrateSearchIndex(c);
  MigrateRelations(c);
  MigrateChangeSeq(c);
  // A build without change numbers may have written the file since this one last did.
  if (stored_version < kChangeNumbersVersion) NumberChangesAfterLastPush(c);
  MigrateEditedAt(c);
  if (stored_version < kFirstReleaseVersion) MigrateMeetingPlain(c);
  if (stored_version != kSchemaVersion) SetUserVersion(c, kSchemaVersion);
}

void Db::BackupIfMigrationNeeded() {
  const std::string path = DbPath();
  if (path.empty() || !fs::exists(path)) return;
  const int version = ReadUserVersion(path);
  if (version >= kSchemaVersion) return;
  const std::string backup = path + kBackupMarker + std::to_string(version) + kBackupSeparator +
                             FormatLocal(NowUtc(), kBackupTimeFormat);
  try {
    Connection c(path);
    c.SetBusyTimeout(kBusyTimeoutMs);
    auto st = c.Prepare("VACUUM INTO ?1");
    st.Bind(1, backup);
    st.Run();
  } catch (const std::exception& first) {
    try {
      CopyFileReplacing(path, backup);
    } catch (const std::exception& second) {
      std::cout << "Database backup failed: " << first.what()
                << "; file copy failed: " << second.what() << std::endl;
      return;
    }
  }
  std::cout << "Database backed up to " << backup << std::endl;
}

void Db::TryAddColumn(Connection& c, const std::string& column, const std::string& add_sql) {
  if (TableHasColumn(c, "SELECT COUNT(*) FROM pragma_table_info('items') WHERE name = ?1", column))
    return;
  c.Exec(add_sql);
}

void Db::TryAddRelationColumn(Connection& c, const std::string& column,
                              const std::string& add_sql) {
  if (TableHasColumn(c, "SELECT COUNT(*) FROM pragma_table_info('relations') WHERE name = ?1",
                     column))
    return;
  c.Exec(add_sql);
}

void Db::TryAddIndex(Connection& c, const std::string& name, const std::string& create_sql) {
  try {
    c.Exec(create_sql);
  } catch (const SqliteError& e) {
    // A full disk or a failing device stops start-up like any other write would; an index
    // that cannot be made for its own sake is only absent, and lookups are slower.
    const int primary = e.Code() & 0xff;
    if (primary == SQLITE_FULL || primary == SQLITE_IOERR) throw;
    LogWarning("index " + name + " was not made: " + e.what());
  }
}

void Db::MigrateEscapedLists(Connection& c) {
  RewriteRows(
      c,
      "SELECT id, tags, people FROM items WHERE instr(tags, '\\u') > 0 OR instr(people, '\\u') > 0",
      "UPDATE items SET tags = ?2, people = ?3 WHERE id = ?1",
      [](const Statement& st) -> std::optional<RowValues> {
        return RowValues{st.Text(0), Item::ToJsonList(Item::ParseJsonList(st.OptText(1))),
                         Item::ToJsonList(Item::ParseJsonList(st.OptText(2)))};
      });
}

void Db::CreateSyncTables(Connection& c) {
  c.Exec(kCreateSync);
  // A merge's deletion of a source: the merged record, and the user's edit times of the source
  // version the merge read (the stored form of Item::EditedAt).
  for (const char* column : {"merged_into", "merge_saw"})
    if (!ColumnExists(c, "tombstones", column))
      c.Exec(std::string("ALTER TABLE tombstones ADD COLUMN ") + column + " TEXT");
  if (!ChatKeyedByUser(c)) {
    Transaction tx(c);
    c.Exec(kRebuildChat);
    tx.Commit();
  }
  c.Exec(kCreateSyncIndexes);
}

void Db::MigrateReminderState(Connection& c) {
  static const std::pair<const char*, const char*> kColumns[] = {
      {"next_at", "ALTER TABLE reminder_state ADD COLUMN next_at TEXT"},
      {"snoozed_until", "ALTER TABLE reminder_state ADD COLUMN snoozed_until TEXT"},
      {"done_at", "ALTER TABLE reminder_state ADD COLUMN done_at TEXT"},
      {"mode", "ALTER TABLE reminder_state ADD COLUMN mode TEXT"},
      {"interval_minutes", "ALTER TABLE reminder_state ADD COLUMN interval_minutes INTEGER"},
      {"reminded_count",
       "ALTER TABLE reminder_state ADD COLUMN reminded_count INTEGER NOT NULL DEFAULT 0"},
      {"last_decision", "ALTER TABLE reminder_state ADD COLUMN last_decision TEXT"},
      {"title_snapshot", "ALTER TABLE reminder_state ADD COLUMN title_snapshot TEXT"},
      {"planned_at", "ALTER TABLE reminder_state ADD COLUMN planned_at TEXT"},
      {"paused", "ALTER TABLE reminder_state ADD COLUMN paused TEXT"},
  };
  for (const auto& [name, sql] : kColumns) {
    if (!ColumnExists(c, "reminder_state", name)) c.Exec(sql);
  }
  // A reminder run looks up only the open reminders whose time has come, and the open to-dos
  // that have no reminder yet, not every open to-do.
  TryAddIndex(c, "ix_reminder_open_next",
              "CREATE INDEX IF NOT EXISTS ix_reminder_open_next ON reminder_state(next_at) "
              "WHERE done_at IS NULL");
  static const std::pair<const char*, const char*> kFeedbackColumns[] = {
      {"results_json", "ALTER TABLE search_feedback ADD COLUMN results_json TEXT"},
      {"note", "ALTER TABLE search_feedback ADD COLUMN note TEXT"},
  };
  for (const auto& [name, sql] : kFeedbackColumns) {
    if (!ColumnExists(c, "search_feedback", name)) c.Exec(sql);
  }
}

namespace {
// The first release stored a time that an offset carried past either end of years 1 to 9999
// as year 0000 or 10000, text no parse reads, so the record vanished from every list. Such a
// time is read as the nearer end of the range; any other unreadable text stays unreadable.
std::optional<Instant> ParseStoredTime(const std::optional<std::string>& text) {
  if (auto parsed = Db::ParseUtc(text)) return parsed;
  if (!text) return std::nullopt;
  if (text->starts_with("0000-") && ParseIsoChecked(*text).out_of_range) return ZeroInstant();
  if (text->starts_with("10000-") && ParseIsoChecked(text->substr(1)).out_of_range)
    return MaxInstant();
  return std::nullopt;
}
}  // namespace

void Db::MigrateTimestamps(Connection& c) {
  RewriteRows(c, "SELECT id, created_at, updated_at FROM items",
              "UPDATE items SET created_at = ?2, updated_at = ?3 WHERE id = ?1",
              [](const Statement& st) -> std::optional<RowValues> {
                auto created_text = st.OptText(1);
                auto updated_text = st.OptText(2);
                auto created = ParseStoredTime(created_text);
                auto updated = ParseStoredTime(updated_text);
                if (!created || !updated) return std::nullopt;
                std::string created_iso = Iso(*created);
                std::string updated_iso = Iso(*updated);
                if (created_iso == *created_text && updated_iso == *updated_text)
                  return std::nullopt;
                return RowValues{st.Text(0), std::move(created_iso), std::move(updated_iso)};
              });
}

void Db::MigrateReference(Connection& c) {
  TryAddColumn(c, "content_type", "ALTER TABLE items ADD COLUMN content_type TEXT");
  TryAddColumn(c, "source_type", "ALTER TABLE items ADD COLUMN source_type TEXT");
  TryAddColumn(c, "index_status", "ALTER TABLE items ADD COLUMN index_status TEXT");
  TryAddColumn(c, "indexed_at", "ALTER TABLE items ADD COLUMN indexed_at TEXT");
  TryAddColumn(c, "index_error", "ALTER TABLE items ADD COLUMN index_error TEXT");
  TryAddIndex(c, "ix_items_user_created",
              "CREATE INDEX IF NOT EXISTS ix_items_user_created ON items(user_id, created_at)");
  TryAddIndex(c, "ix_items_user_updated",
              "CREATE INDEX IF NOT EXISTS ix_items_user_updated ON items(user_id, updated_at, id)");
  TryAddIndex(
      c, "ix_items_user_status",
      "CREATE INDEX IF NOT EXISTS ix_items_user_status ON items(user_id, status, created_at)");
  TryAddIndex(c, "ix_items_user_todo",
              "CREATE INDEX IF NOT EXISTS ix_items_user_todo ON items(user_id, created_at) "
              "WHERE todo IS NOT NULL AND trim(todo) <> ''");
  // Resolve the two types of rows written before they existed, exactly as Item resolves them,
  // so that structured filters see them.
  c.Exec(std::string(R"sql(
UPDATE items SET content_type = CASE
    WHEN trim(COALESCE(mime_type, '')) <> '' AND lower(mime_type) LIKE 'image/%' THEN ')sql") +
         kContentImage + R"sql('
    WHEN trim(COALESCE(mime_type, '')) <> '' AND lower(mime_type) LIKE 'audio/%' THEN ')sql" +
         kContentAudio + R"sql('
    WHEN COALESCE(stored_name, '') = '' THEN ')sql" +
         kContentText + R"sql('
    ELSE ')sql" +
         kContentFile + R"sql(' END
  WHERE trim(COALESCE(content_type, '')) = '';
UPDATE items SET source_type = CASE
    WHEN trim(COALESCE(origin, '')) = '' THEN ')sql" +
         kSourceManual + R"sql('
    WHEN instr(lower(origin), ')sql" +
         kOriginMarkerMeeting + R"sql(') > 0 THEN ')sql" + kSourceMeeting + R"sql('
    WHEN instr(lower(origin), ')sql" +
         kOriginMarkerMessage + R"sql(') > 0 THEN ')sql" + kSourceMessage + R"sql('
    ELSE ')sql" +
         kSourceImport + R"sql(' END
  WHERE trim(COALESCE(source_type, '')) = '';
)sql");
}

void Db::MigrateSearchIndex(Connection& c) {
  SetFtsAvailable(false);
  bool existed = false;
  try {
    existed = ObjectExists(c, "table", "items_fts");
    if (existed && ObjectSql(c, "items_fts") != kCreateFts) {
      // An index of another shape (an older tokenizer or column set) cannot serve substring
      // search; it is replaced and refilled.
      c.Exec(kDropFts);
      existed = false;
    }
    if (!existed) c.Exec(kCreateFts);
    SetFtsAvailable(true);
  } catch (const std::exception& e) {
    std::cout << "Full-text index unavailable: " << e.what() << std::endl;
    return;
  }
  try {
    c.Exec(kCreateFtsTriggers);
  } catch (const std::exception& e) {
    std::cout << "Full-text triggers could not be created: " << e.what() << std::endl;
    SetFtsAvailable(false);
    return;
  }
  if (existed) return;
  try {
    c.Exec("INSERT INTO items_fts (items_fts) VALUES ('rebuild')");
  } catch (const std::exception& e) {
    std::cout << "Full-text index could not be filled: " << e.what() << std::endl;
  }
}

void Db::MigrateRelations(Connection& c) {
  c.Exec(kCreateRelations);
  TryAddRelationColumn(c, "updated_at", "ALTER TABLE relations ADD COLUMN updated_at TEXT");
  TryAddRelationColumn(c, "deleted_at", "ALTER TABLE relations ADD COLUMN deleted_at TEXT");
  c.Exec(
      "UPDATE relations SET updated_at = created_at "
      "WHERE (updated_at IS NULL OR updated_at = '') AND created_at IS NOT NULL AND created_at <> "
      "''");
  TryAddIndex(c, "ix_relations_user_ends",
              "CREATE INDEX IF NOT EXISTS ix_relations_user_ends "
              "ON relations(user_id, from_record_id, to_record_id, relation_type)");
  TryAddIndex(
      c, "ix_relations_user_to",
      "CREATE INDEX IF NOT EXISTS ix_relations_user_to ON relations(user_id, to_record_id)");
  TryAddIndex(c, "ix_relations_user_updated",
              "CREATE INDEX IF NOT EXISTS ix_relations_user_updated "
              "ON relations(user_id, updated_at, relation_id)");
  TryAddIndex(
      c, "ix_relations_user_project",
      "CREATE INDEX IF NOT EXISTS ix_relations_user_project ON relations(user_id, project_id)");
  TryAddIndex(c, "ix_relations_user_event",
              "CREATE INDEX IF NOT EXISTS ix_relations_user_event ON relations(user_id, event_id)");
}

void Db::MigrateMeetingPlain(Connection& c) {
  // Meeting notes of older versions kept Windows line ends and non-breaking spaces from the
  // transcript; the plain form has neither.
  c.Exec(std::string(
             "UPDATE items SET content = replace(replace(content, char(13) || char(10), char(10)), "
             "char(160), ' ') WHERE instr(lower(COALESCE(origin, '')), '") +
         kOriginMarkerMeeting +
         "') > 0 AND (instr(content, char(13)) > 0 OR instr(content, char(160)) > 0)");
}

namespace {
// The tables whose rows sync pushes, the column of each that held the push's position before
// changes were numbered, and the stream whose push stamp it was compared with.
struct NumberedTable {
  const char* table;
  const char* time_column;
  const char* stream;  // SyncStore's name of it
  const char* index_sql;
};
constexpr NumberedTable kNumberedTables[] = {
    {"items", "updated_at", SyncStore::kStreamItems,
     "CREATE INDEX IF NOT EXISTS ix_items_user_change ON items(user_id, change_seq)"},
    {"relations", "updated_at", SyncStore::kStreamRelations,
     "CREATE INDEX IF NOT EXISTS ix_relations_user_change ON relations(user_id, change_seq)"},
    {"chat_messages", "created_at", SyncStore::kStreamChat,
     "CREATE INDEX IF NOT EXISTS ix_chat_user_change ON chat_messages(user_id, change_seq)"},
};

// Numbers the rows of the table that changed after their user's last push (the push stamp, a
// time) and carry no number above the push position: in the order of their times, after every
// number given so far. Such a row was written by a build that did not number its changes (its
// number stays at 0 or at the one of its last numbered change); a row this build changed since
// the push already carries a higher number and keeps it. Inside the caller's transaction.
void NumberChangedAfterPush(Connection& c, const NumberedTable& t) {
  const std::string table = t.table;
  const std::string time = t.time_column;
  auto st = c.Prepare(
      "UPDATE " + table +
      " SET change_seq = (SELECT seq FROM change_counter WHERE id = 1) + ranked.n FROM "
      "(SELECT t.rowid AS r, ROW_NUMBER() OVER (ORDER BY t." +
      time + ", t.rowid) AS n FROM " + table + " AS t WHERE t." + time +
      " > COALESCE((SELECT value FROM sync_meta WHERE key = :stamp || COALESCE(t.user_id, '')), "
      "'') AND t.change_seq <= COALESCE((SELECT CAST(value AS INTEGER) FROM sync_meta WHERE key = "
      ":position || COALESCE(t.user_id, '')), 0)) AS ranked WHERE " +
      table + ".rowid = ranked.r");
  const std::string suffix = std::string(t.stream) + SyncStore::kKeySeparator;
  st.Bind(":stamp", SyncStore::kPushPrefix + suffix);
  st.Bind(":position", SyncStore::kPushSeqPrefix + suffix);
  st.Run();
  c.Exec("UPDATE change_counter SET seq = max(seq, (SELECT COALESCE(MAX(change_seq), 0) FROM " +
         table + ")) WHERE id = 1");
}
}  // namespace

void Db::MigrateChangeSeq(Connection& c) {
  c.Exec(
      "CREATE TABLE IF NOT EXISTS change_counter (id INTEGER PRIMARY KEY NOT NULL CHECK (id = 1), "
      "seq INTEGER NOT NULL)");
  c.Exec("INSERT INTO change_counter (id, seq) VALUES (1, 0) ON CONFLICT(id) DO NOTHING");
  for (const auto& t : kNumberedTables) {
    // Names come from the fixed list above.
    const std::string table = t.table;
    if (!ColumnExists(c, table, "change_seq")) {
      Transaction tx(c);
      c.Exec("ALTER TABLE " + table + " ADD COLUMN change_seq INTEGER NOT NULL DEFAULT 0");
      // What changed after its user's last push is still to be pushed.
      NumberChangedAfterPush(c, t);
      tx.Commit();
    }
    TryAddIndex(c, table, t.index_sql);
  }
}

void Db::NumberChangesAfterLastPush(Connection& c) {
  Transaction tx(c);
  for (const auto& t : kNumberedTables) NumberChangedAfterPush(c, t);
  tx.Commit();
}

void Db::MigrateEditedAt(Connection& c) {
  if (ColumnExists(c, "items", "edited_at")) return;
  Transaction tx(c);
  c.Exec("ALTER TABLE items ADD COLUMN edited_at TEXT");
  // When the user edited a field was not kept: the record's last change is the nearest later
  // time, so a deletion made before the edit still loses to it.
  auto rows = c.Prepare(
      "SELECT rowid, edited_fields, updated_at FROM items WHERE edited_fields IS NOT NULL AND "
      "trim(edited_fields) NOT IN ('', '[]')");
  auto set = c.Prepare("UPDATE items SET edited_at = :times WHERE rowid = :rowid");
  while (rows.Step()) {
    auto updated = ParseUtc(rows.OptText(2));
    if (!updated) continue;
    std::map<std::string, Instant, std::less<>> times;
    for (const std::string& name :
         Item::NormalizeEditedFields(Item::ParseJsonList(rows.OptText(1))))
      times.emplace(name, *updated);
    set.Reset();
    set.Bind(":times", Item::ToJsonTimes(times)).Bind(":rowid", rows.Int64(0));
    set.Run();
  }
  rows.Reset();
  tx.Commit();
}

}  // namespace engram
