#include "storage/item_repository.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "storage/db.h"
#include "storage/sql_text.h"
#include "util/text.h"
#include "util/log.h"

namespace engram {
namespace {

constexpr const char* kColumns =
    "id, title, content, summary, tags, people, event_date, todo, file_name, stored_name, mime_type, "
    "status, content_type, source_type, index_status, indexed_at, index_error, created_at, updated_at, "
    "origin, source_id, user_id, edited_fields";

// Binds Bind's parameters and :change_seq.
constexpr const char* kInsertHead =
    "INSERT INTO items (id, title, content, summary, tags, people, event_date, todo, file_name, "
    "stored_name, mime_type, status, created_at, updated_at, origin, source_id, user_id, content_type, "
    "source_type, index_status, indexed_at, index_error, edited_fields, change_seq) VALUES (:id, :title, "
    ":content, :summary, :tags, :people, :event_date, :todo, :file_name, :stored_name, :mime_type, :status, "
    ":created_at, :updated_at, :origin, :source_id, :user_id, :content_type, :source_type, :index_status, "
    ":indexed_at, :index_error, :edited_fields, :change_seq)";

// Replaces every column of an existing row of the same user in place. An update (not a
// delete and insert) keeps the full-text index in step through its update trigger.
constexpr const char* kUpsertTail =
    " ON CONFLICT(id) DO UPDATE SET title = excluded.title, content = excluded.content, "
    "summary = excluded.summary, tags = excluded.tags, people = excluded.people, "
    "event_date = excluded.event_date, todo = excluded.todo, file_name = excluded.file_name, "
    "stored_name = excluded.stored_name, mime_type = excluded.mime_type, status = excluded.status, "
    "created_at = excluded.created_at, updated_at = excluded.updated_at, origin = excluded.origin, "
    "source_id = excluded.source_id, user_id = excluded.user_id, content_type = excluded.content_type, "
    "source_type = excluded.source_type, index_status = excluded.index_status, "
    "indexed_at = excluded.indexed_at, index_error = excluded.index_error, "
    "edited_fields = excluded.edited_fields, change_seq = excluded.change_seq "
    "WHERE items.user_id IS excluded.user_id";

constexpr const char* kTodoCondition = "(todo IS NOT NULL AND trim(todo) <> '')";
// The tags are matched as text, never their stored JSON: a quote or bracket of the query
// matches only a tag that holds one.
constexpr const char* kTextCondition =
    "(title LIKE :pattern ESCAPE '\\' OR summary LIKE :pattern ESCAPE '\\' OR content LIKE :pattern ESCAPE '\\' "
    "OR tag_text(tags) LIKE :pattern ESCAPE '\\' OR todo LIKE :pattern ESCAPE '\\')";
// A whole tag, trimmed, ignoring case in every script (sql_functions.h).
constexpr const char* kTagCondition = "has_tag(tags, :tag)";
// The two conditions every structured selection starts with.
constexpr const char* kScopeCondition = "user_id = :uid";
constexpr const char* kLiveCondition = "id IS NOT NULL";

constexpr std::array<const char*, 23> kFieldColumns = {
    "id",         "title",      "content",      "summary",      "tags",        "people",
    "event_date", "todo",       "file_name",    "stored_name",  "mime_type",   "status",
    "content_type", "source_type", "index_status", "indexed_at", "index_error", "created_at",
    "updated_at", "origin",     "source_id",    "user_id",      "edited_fields"};

// A row whose stored times cannot be read: older files may hold such rows.
class UnreadableRow : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

int Clamp(int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); }

bool Blank(const std::optional<std::string>& s) { return !s || IsBlank(*s); }

std::string Select(const std::string& tail) { return std::string("SELECT ") + kColumns + " FROM items " + tail; }

// Column positions of one statement's result, found by name once.
class RowMap {
 public:
  explicit RowMap(const Statement& st) {
    for (std::size_t i = 0; i < kFieldColumns.size(); ++i) {
      index_[i] = st.ColumnIndex(kFieldColumns[i]);
      if (index_[i] < 0) throw std::runtime_error(std::string("item column missing: ") + kFieldColumns[i]);
    }
  }
  int operator[](std::size_t field) const { return index_[field]; }

 private:
  std::array<int, 23> index_{};
};

Instant ReadTime(const Statement& st, int col, const char* name) {
  if (st.IsNull(col)) throw UnreadableRow(std::string("item ") + name + " is NULL");
  std::string text = st.Text(col);
  auto t = ParseIsoToUtc(text);
  if (!t) throw UnreadableRow(std::string("item ") + name + " is not a time: " + text);
  return *t;
}

Item ReadMapped(const Statement& st, const RowMap& m) {
  Item item;
  item.Id = st.Text(m[0]);
  item.Title = st.Text(m[1]);
  item.Content = st.Text(m[2]);
  item.Summary = st.Text(m[3]);
  item.Tags = Item::ParseJsonList(st.OptText(m[4]));
  item.People = Item::ParseJsonList(st.OptText(m[5]));
  item.EventDate = st.OptText(m[6]);
  item.Todo = st.OptText(m[7]);
  item.FileName = st.OptText(m[8]);
  item.StoredName = st.OptText(m[9]);
  item.MimeType = st.OptText(m[10]);
  item.Status = st.Text(m[11]);
  item.ContentType = st.OptText(m[12]);
  item.SourceType = st.OptText(m[13]);
  item.IndexStatus = st.IsNull(m[14]) ? std::string(kIndexPending) : st.Text(m[14]);
  item.IndexedAt = Db::ParseUtc(st.OptText(m[15]));
  item.IndexError = st.OptText(m[16]);
  item.CreatedAt = ReadTime(st, m[17], "created_at");
  item.UpdatedAt = ReadTime(st, m[18], "updated_at");
  item.Origin = st.OptText(m[19]);
  item.SourceId = st.OptText(m[20]);
  item.UserId = st.OptText(m[21]);
  item.EditedFields = Item::NormalizeEditedFields(Item::ParseJsonList(st.OptText(m[22])));
  return item;
}

// Reads every row; a row whose times cannot be read is skipped with one warning.
std::vector<Item> ReadAll(Statement& st) {
  std::vector<Item> out;
  std::optional<RowMap> map;
  while (st.Step()) {
    if (!map) map.emplace(st);
    try {
      out.push_back(ReadMapped(st, *map));
    } catch (const UnreadableRow& e) {
      LogWarning(std::string("skipping unreadable record ") + st.Text((*map)[0]) + ": " + e.what());
    }
  }
  return out;
}

std::vector<std::string> ReadIds(Statement& st) {
  std::vector<std::string> out;
  while (st.Step()) out.push_back(st.Text(0));
  return out;
}

}  // namespace

// --- Row mapping ------------------------------------------------------------------------

Item ItemRepository::Read(const Statement& row) { return ReadMapped(row, RowMap(row)); }

void ItemRepository::Bind(Statement& st, const Item& item) {
  st.Bind(":id", item.Id);
  st.Bind(":title", item.Title);
  st.Bind(":content", item.Content);
  st.Bind(":summary", item.Summary);
  st.Bind(":tags", Item::ToJsonList(item.Tags));
  st.Bind(":people", Item::ToJsonList(item.People));
  st.Bind(":event_date", item.EventDate);
  st.Bind(":todo", item.Todo);
  st.Bind(":file_name", item.FileName);
  st.Bind(":stored_name", item.StoredName);
  st.Bind(":mime_type", item.MimeType);
  st.Bind(":status", item.Status);
  st.Bind(":created_at", Db::Iso(item.CreatedAt));
  st.Bind(":updated_at", Db::Iso(item.UpdatedAt));
  st.Bind(":origin", item.Origin);
  st.Bind(":source_id", item.SourceId);
  st.Bind(":user_id", item.UserId);
  st.Bind(":content_type", item.ResolveContentType());
  st.Bind(":source_type", item.ResolveSourceType());
  st.Bind(":index_status", IsBlank(item.IndexStatus) ? std::string(kIndexPending) : item.IndexStatus);
  st.Bind(":indexed_at", item.IndexedAt ? std::optional<std::string>(Db::Iso(*item.IndexedAt)) : std::nullopt);
  st.Bind(":index_error", item.IndexError);
  st.Bind(":edited_fields", Item::ToJsonList(Item::NormalizeEditedFields(item.EditedFields)));
}

// --- Writes -----------------------------------------------------------------------------

namespace {
// A local insert: it takes the next change number, so inside a write transaction only.
void InsertRow(Connection& c, const Item& item) {
  auto st = c.Prepare(kInsertHead);
  ItemRepository::Bind(st, item);
  st.Bind(":change_seq", Db::NextChangeSeq(c));
  st.Run();
}
}  // namespace

void ItemRepository::Insert(Item& item) const {
  Db::RecordWrite counted;
  if (!item.UserId) item.UserId = scope_.Get();
  auto c = Db::Open();
  Transaction tx(c);
  InsertRow(c, item);
  tx.Commit();
}

bool ItemRepository::InsertIfAbsent(Item& item) const {
  Db::RecordWrite counted;
  const auto scope = scope_.Get();
  if (!item.UserId) item.UserId = scope;
  const std::string uid = scope.value_or(std::string());
  auto c = Db::Open();
  // The check and the insert are one transaction, so racing captures of one source store it once.
  Transaction tx(c);
  if (item.SourceId && !item.SourceId->empty()) {
    auto st = c.Prepare("SELECT 1 FROM items WHERE user_id = :uid AND source_id = :sid LIMIT 1");
    st.Bind(":uid", uid).Bind(":sid", *item.SourceId);
    if (st.Step()) return false;
  } else {
    auto st = c.Prepare("SELECT 1 FROM items WHERE id = :id AND user_id = :uid LIMIT 1");
    st.Bind(":id", item.Id).Bind(":uid", uid);
    if (st.Step()) return false;
  }
  bool inserted = false;
  {
    auto st = c.Prepare(std::string(kInsertHead) + " ON CONFLICT(id) DO NOTHING");
    Bind(st, item);
    st.Bind(":change_seq", Db::NextChangeSeq(c));
    st.Run();
    inserted = c.Changes() > 0;
  }
  tx.Commit();
  return inserted;
}

namespace {

struct StoredRow {
  std::vector<std::string> edited;
  std::optional<Instant> updated_at;
};

// What a local change needs of the scope user's row: the fields the user edited and the time
// of the version it changes. Nothing when there is no such row.
std::optional<StoredRow> StoredEdits(Connection& c, const std::string& id, const std::string& uid) {
  auto st = c.Prepare("SELECT edited_fields, updated_at FROM items WHERE id = :id AND user_id = :uid LIMIT 1");
  st.Bind(":id", id).Bind(":uid", uid);
  if (!st.Step()) return std::nullopt;
  return StoredRow{Item::NormalizeEditedFields(Item::ParseJsonList(st.OptText(0))), Db::ParseUtc(st.OptText(1))};
}

bool Holds(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The kEditableFields entry of that name: SQL is built from these fixed texts only.
const char* EditableColumn(std::string_view name) {
  for (const char* field : kEditableFields)
    if (name == field) return field;
  return nullptr;
}

}  // namespace

void ItemRepository::UpsertBySource(Item& item) const {
  Db::RecordWrite counted;
  const auto scope = scope_.Get();
  if (!item.UserId) item.UserId = scope;
  const std::string uid = scope.value_or(std::string());
  auto c = Db::Open();
  Transaction tx(c);
  if (item.SourceId && !item.SourceId->empty()) {
    std::optional<std::string> found;
    std::optional<StoredRow> stored;
    {
      auto st = c.Prepare("SELECT id FROM items WHERE user_id = :uid AND source_id = :sid LIMIT 1");
      st.Bind(":uid", uid).Bind(":sid", *item.SourceId);
      if (st.Step() && !st.IsNull(0)) found = st.Text(0);
    }
    if (found) stored = StoredEdits(c, *found, uid);
    if (stored) {
      // The same fixed names as the columns they set.
      static constexpr const char* kWritten[] = {"title", "content", "summary", "tags"};
      std::string sql = "UPDATE items SET ";
      for (const char* field : kWritten)
        if (!Holds(stored->edited, field)) sql += std::string(field) + " = :" + field + ", ";
      sql += "updated_at = :now, change_seq = :seq WHERE id = :id AND user_id = :uid";
      auto st = c.Prepare(sql);
      for (const char* field : kWritten)
        if (!Holds(stored->edited, field)) st.Bind((std::string(":") + field).c_str(), item.EditableValue(field));
      st.Bind(":now", Db::Iso(Db::StampAfter(stored->updated_at)));
      st.Bind(":seq", Db::NextChangeSeq(c)).Bind(":id", *found).Bind(":uid", uid);
      st.Run();
      tx.Commit();
      item.Id = *found;
      return;
    }
  }
  InsertRow(c, item);
  tx.Commit();
}

bool ItemRepository::UpsertSynced(Item& item, std::optional<std::int64_t> adopt_through) const {
  std::vector<Item> one{std::move(item)};
  const bool written = UpsertSyncedMany(one, adopt_through).front();
  item = std::move(one.front());
  return written;
}

std::vector<bool> ItemRepository::UpsertSyncedMany(std::vector<Item>& items,
                                                   std::optional<std::int64_t> adopt_through) const {
  Db::RecordWrite counted;
  std::vector<bool> written(items.size(), false);
  if (items.empty()) return written;
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  // The rule holds only when the comparison and the write see the same row: one write
  // transaction holds every comparison and write of the batch.
  Transaction tx(c);
  auto stored = c.Prepare("SELECT updated_at, change_seq FROM items WHERE id = :id AND user_id = :uid LIMIT 1");
  auto source_taken = c.Prepare("SELECT 1 FROM items WHERE user_id = :uid AND source_id = :sid AND id <> :id LIMIT 1");
  auto upsert = c.Prepare(std::string(kInsertHead) + kUpsertTail);
  for (std::size_t i = 0; i < items.size(); ++i) {
    Item& item = items[i];
    item.UserId = uid;
    stored.Reset();
    stored.Bind(":id", item.Id).Bind(":uid", uid);
    std::optional<Instant> local;
    std::int64_t local_seq = 0;
    const bool exists = stored.Step();
    if (exists) {
      local = Db::ParseUtc(stored.OptText(0));
      local_seq = stored.Int64(1);
    }
    stored.Reset();
    if (exists && (adopt_through ? local_seq > *adopt_through : local && *local >= item.UpdatedAt)) continue;
    if (item.SourceId && !item.SourceId->empty()) {
      source_taken.Reset();
      source_taken.Bind(":uid", uid).Bind(":sid", *item.SourceId).Bind(":id", item.Id);
      if (source_taken.Step()) item.SourceId.reset();
      source_taken.Reset();
    }
    upsert.Reset();
    Bind(upsert, item);
    upsert.Bind(":change_seq", 0);
    upsert.Run();
    written[i] = c.Changes() > 0;
  }
  tx.Commit();
  return written;
}


bool ItemRepository::UpdateProcessed(const Item& item) const {
  Db::RecordWrite counted;
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  // The edited fields are read in the write transaction itself: an edit committed a moment
  // earlier is seen here, and one committed later writes over these values. Stamped and
  // numbered under the write lock, in the transaction that commits the change.
  Transaction tx(c);
  auto stored = StoredEdits(c, item.Id, uid);
  if (!stored) return false;
  std::string sql = "UPDATE items SET ";
  for (const char* field : kEditableFields)
    if (!Holds(stored->edited, field)) sql += std::string(field) + " = :" + field + ", ";
  sql +=
      "updated_at = :now, change_seq = :seq, status = CASE WHEN status = :pending THEN :ready ELSE status END "
      "WHERE id = :id AND user_id = :uid";
  auto st = c.Prepare(sql);
  for (const char* field : kEditableFields)
    if (!Holds(stored->edited, field)) st.Bind((std::string(":") + field).c_str(), item.EditableValue(field));
  st.Bind(":now", Db::Iso(Db::StampAfter(stored->updated_at))).Bind(":seq", Db::NextChangeSeq(c));
  st.Bind(":pending", kStatusPending).Bind(":ready", kStatusReady);
  st.Bind(":id", item.Id).Bind(":uid", uid);
  st.Run();
  tx.Commit();
  return true;
}

void ItemRepository::UpdateEdited(const std::string& id, const std::vector<FieldValue>& values) const {
  // The last value of each named field, in column order.
  std::vector<std::pair<const char*, std::optional<std::string>>> writes;
  for (const auto& [name, value] : values) {
    const char* column = EditableColumn(name);
    if (!column) throw std::invalid_argument("column cannot be edited: " + name);
    auto same = std::find_if(writes.begin(), writes.end(), [&](const auto& w) { return w.first == column; });
    if (same != writes.end()) {
      same->second = value;
    } else {
      writes.emplace_back(column, value);
    }
  }
  if (writes.empty()) return;
  Db::RecordWrite counted;
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  // Stamped and numbered under the write lock, in the transaction that commits the change: a
  // sync round that lists changes meanwhile either sees this one or leaves it for the next.
  Transaction tx(c);
  auto stored = StoredEdits(c, id, uid);
  if (!stored) return;
  std::vector<std::string> edited = stored->edited;
  std::string sql = "UPDATE items SET ";
  for (const auto& [column, value] : writes) {
    sql += std::string(column) + " = :" + column + ", ";
    edited.emplace_back(column);
  }
  sql += "edited_fields = :edited, updated_at = :now, change_seq = :seq WHERE id = :id AND user_id = :uid";
  auto st = c.Prepare(sql);
  for (const auto& [column, value] : writes) st.Bind((std::string(":") + column).c_str(), value);
  st.Bind(":edited", Item::ToJsonList(Item::NormalizeEditedFields(edited)));
  st.Bind(":now", Db::Iso(Db::StampAfter(stored->updated_at))).Bind(":seq", Db::NextChangeSeq(c));
  st.Bind(":id", id).Bind(":uid", uid);
  st.Run();
  tx.Commit();
}

void ItemRepository::UpdateField(const std::string& id, const std::string& column,
                                 const std::optional<std::string>& value) const {
  UpdateEdited(id, {{column, value}});
}

void ItemRepository::UpdateIndexStatus(const std::string& id, const std::string& status,
                                       const std::optional<std::string>& error) const {
  Db::RecordWrite counted;
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(
      "UPDATE items SET index_status = :status, index_error = :error, indexed_at = :now "
      "WHERE id = :id AND user_id = :uid");
  st.Bind(":status", status).Bind(":error", error).Bind(":now", Db::IsoNow());
  st.Bind(":id", id).Bind(":uid", uid);
  st.Run();
}

void ItemRepository::ResetStaleIndexing() const {
  Db::RecordWrite counted;
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(
      "UPDATE items SET index_status = :pending WHERE user_id = :uid AND "
      "(index_status IS NULL OR trim(index_status) = '' OR index_status = :indexing)");
  st.Bind(":pending", kIndexPending).Bind(":uid", uid).Bind(":indexing", kIndexIndexing);
  st.Run();
}

bool ItemRepository::RowExists(const std::string& id) {
  auto c = Db::Open();
  auto st = c.Prepare("SELECT 1 FROM items WHERE id = :id LIMIT 1");
  st.Bind(":id", id);
  return st.Step();
}

std::optional<Item> ItemRepository::DeleteSynced(const std::string& id, std::optional<Instant> not_newer_than,
                                                 std::optional<std::int64_t> unchanged_through) const {
  Db::RecordWrite counted;
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  // One statement: a local change that commits first keeps its row.
  std::string sql = "DELETE FROM items WHERE id = :id AND user_id = :uid";
  if (not_newer_than) sql += " AND updated_at <= :when";
  if (unchanged_through) sql += " AND change_seq <= :through";
  auto st = c.Prepare(sql + " RETURNING " + kColumns);
  st.Bind(":id", id).Bind(":uid", uid);
  if (not_newer_than) st.Bind(":when", Db::Iso(*not_newer_than));
  if (unchanged_through) st.Bind(":through", *unchanged_through);
  auto rows = ReadAll(st);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

bool ItemRepository::Delete(const std::string& id) const {
  Db::RecordWrite counted;
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare("DELETE FROM items WHERE id = :id AND user_id = :uid");
  st.Bind(":id", id).Bind(":uid", uid);
  st.Run();
  return c.Changes() > 0;
}

int ItemRepository::DeleteAll() const {
  Db::RecordWrite counted;
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare("DELETE FROM items WHERE user_id = :uid");
  st.Bind(":uid", uid);
  st.Run();
  return c.Changes();
}

// --- Queries ----------------------------------------------------------------------------

std::optional<Item> ItemRepository::Get(const std::string& id) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(Select("WHERE id = :id AND user_id = :uid LIMIT 1"));
  st.Bind(":id", id).Bind(":uid", uid);
  auto rows = ReadAll(st);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::optional<Item> ItemRepository::GetBySource(const std::string& source_id) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(Select("WHERE user_id = :uid AND source_id = :sid LIMIT 1"));
  st.Bind(":uid", uid).Bind(":sid", source_id);
  auto rows = ReadAll(st);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<Item> ItemRepository::GetByIds(const std::vector<std::string>& ids) const {
  std::vector<std::string> unique;
  {
    std::unordered_set<std::string> seen;
    for (const auto& id : ids) {
      if (seen.insert(id).second) unique.push_back(id);
    }
  }
  if (unique.empty()) return {};
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  std::vector<Item> out;
  // Bounded chunks keep every statement well below SQLite's parameter limit.
  constexpr std::size_t kChunk = 500;
  for (std::size_t begin = 0; begin < unique.size(); begin += kChunk) {
    const std::size_t end = std::min(unique.size(), begin + kChunk);
    // The unary plus keeps the planner on the primary key instead of scanning every row of
    // the user through a user_id index.
    std::string sql = Select("WHERE +user_id = :uid AND id IN (");
    for (std::size_t i = begin; i < end; ++i) {
      if (i > begin) sql += ", ";
      sql += ":id" + std::to_string(i - begin);
    }
    sql += ")";
    auto st = c.Prepare(sql);
    st.Bind(":uid", uid);
    for (std::size_t i = begin; i < end; ++i) st.Bind((":id" + std::to_string(i - begin)).c_str(), unique[i]);
    auto rows = ReadAll(st);
    std::move(rows.begin(), rows.end(), std::back_inserter(out));
  }
  return out;
}

ItemPage ItemRepository::List(const std::string& query, const std::string& tag, int limit, int offset) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  std::string where = std::string("WHERE ") + kScopeCondition;
  std::optional<std::string> pattern, tag_value;
  if (!IsBlank(query)) {
    where += std::string(" AND ") + kTextCondition;
    pattern = LikeContains(Trim(query));
  }
  if (tag == kTodoFilter) {
    where += std::string(" AND ") + kTodoCondition;
  } else if (!IsBlank(tag) && tag != kAllFilter) {
    where += std::string(" AND ") + kTagCondition;
    tag_value = tag;
  }
  auto bind = [&](Statement& st) {
    st.Bind(":uid", uid);
    if (pattern) st.Bind(":pattern", *pattern);
    if (tag_value) st.Bind(":tag", *tag_value);
  };
  ItemPage page;
  {
    auto st = c.Prepare("SELECT COUNT(*) FROM items " + where);
    bind(st);
    page.Total = st.Step() ? static_cast<int>(st.Int64(0)) : 0;
  }
  auto st = c.Prepare(Select(where + " ORDER BY created_at DESC, id DESC LIMIT :limit OFFSET :offset"));
  bind(st);
  st.Bind(":limit", Clamp(limit, 1, kMaxPage)).Bind(":offset", std::max(offset, 0));
  page.Items = ReadAll(st);
  return page;
}

std::vector<Item> ItemRepository::ListByOrigin(const std::string& origin, int limit) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(Select("WHERE user_id = :uid AND origin = :origin ORDER BY created_at DESC LIMIT :limit"));
  st.Bind(":uid", uid).Bind(":origin", origin).Bind(":limit", Clamp(limit, 1, kMaxOriginList));
  return ReadAll(st);
}

namespace {
// Records at either end of a live relation of the user carrying the value in `column` (a
// fixed name from this file) whose other end exists: a deleted record's links select nothing.
std::string LinkedCondition(const char* column, const char* param) {
  auto half = [&](const char* end, const char* other) {
    return std::string("SELECT r.") + end + " FROM relations r WHERE r.user_id = :uid AND r.deleted_at IS NULL AND r." +
           column + " = " + param + " AND EXISTS (SELECT 1 FROM items o WHERE o.id = r." + other +
           " AND o.user_id = :uid)";
  };
  return "id IN (" + half("from_record_id", "to_record_id") + " UNION " + half("to_record_id", "from_record_id") + ")";
}
}  // namespace

// The conditions of the set filters over the records table, joined with AND, and their
// parameters: From <= created_at < To, equal content and source type, a whole tag, a to-do,
// a live relation carrying the project or event id. The text is made of fixed pieces only.
class ItemRepository::FilterClause {
 public:
  explicit FilterClause(const SearchFilters& filters) : f_(filters) {
    if (f_.From) conditions_.push_back("created_at >= :from");
    if (f_.To) conditions_.push_back("created_at < :to");
    if (!Blank(f_.ContentType)) conditions_.push_back("content_type = :content_type");
    if (!Blank(f_.SourceType)) conditions_.push_back("source_type = :source_type");
    if (!Blank(f_.Tag)) conditions_.push_back(kTagCondition);
    if (f_.TodoOnly) conditions_.push_back(kTodoCondition);
    if (!Blank(f_.ProjectId)) conditions_.push_back(LinkedCondition("project_id", ":project"));
    if (!Blank(f_.EventId)) conditions_.push_back(LinkedCondition("event_id", ":event"));
  }
  bool Empty() const { return conditions_.empty(); }
  std::string Sql() const { return Join(conditions_, " AND "); }
  // Binds the filters' parameters; the statement binds :uid itself.
  void Bind(Statement& st) const {
    if (f_.From) st.Bind(":from", Db::Iso(*f_.From));
    if (f_.To) st.Bind(":to", Db::Iso(*f_.To));
    if (!Blank(f_.ContentType)) st.Bind(":content_type", *f_.ContentType);
    if (!Blank(f_.SourceType)) st.Bind(":source_type", *f_.SourceType);
    if (!Blank(f_.Tag)) st.Bind(":tag", *f_.Tag);
    if (!Blank(f_.ProjectId)) st.Bind(":project", *f_.ProjectId);
    if (!Blank(f_.EventId)) st.Bind(":event", *f_.EventId);
  }

 private:
  const SearchFilters& f_;
  std::vector<std::string> conditions_;
};

ItemPage ItemRepository::ListByRelation(const std::optional<std::string>& project_id,
                                        const std::optional<std::string>& event_id, int limit,
                                        int offset) const {
  if (Blank(project_id) && Blank(event_id)) return {};
  const std::string uid = scope_.Uid();
  std::vector<std::string> conditions = {kScopeCondition, kLiveCondition};
  if (!Blank(project_id)) conditions.push_back(LinkedCondition("project_id", ":project"));
  if (!Blank(event_id)) conditions.push_back(LinkedCondition("event_id", ":event"));
  const std::string where = "WHERE " + Join(conditions, " AND ");
  auto bind = [&](Statement& st) {
    st.Bind(":uid", uid);
    if (!Blank(project_id)) st.Bind(":project", *project_id);
    if (!Blank(event_id)) st.Bind(":event", *event_id);
  };
  auto c = Db::Open();
  ItemPage page;
  {
    auto st = c.Prepare(Select(where + " ORDER BY created_at DESC, id DESC LIMIT :limit OFFSET :offset"));
    bind(st);
    st.Bind(":limit", Clamp(limit, 1, kMaxPage)).Bind(":offset", std::max(offset, 0));
    page.Items = ReadAll(st);
  }
  auto st = c.Prepare("SELECT COUNT(*) FROM items " + where);
  bind(st);
  page.Total = st.Step() && !st.IsNull(0) ? static_cast<int>(st.Int64(0)) : 0;
  return page;
}

ItemsAround ItemRepository::ListAround(Instant at, int before, int after) const {
  const std::string uid = scope_.Uid();
  const std::string at_text = Db::Iso(at);
  auto c = Db::Open();
  ItemsAround out;
  {
    auto st = c.Prepare(Select("WHERE user_id = :uid AND created_at < :at ORDER BY created_at DESC LIMIT :n"));
    st.Bind(":uid", uid).Bind(":at", at_text).Bind(":n", Clamp(before, 0, kMaxAround));
    out.Before = ReadAll(st);
    std::reverse(out.Before.begin(), out.Before.end());
  }
  auto st = c.Prepare(Select("WHERE user_id = :uid AND created_at > :at ORDER BY created_at ASC LIMIT :n"));
  st.Bind(":uid", uid).Bind(":at", at_text).Bind(":n", Clamp(after, 0, kMaxAround));
  out.After = ReadAll(st);
  return out;
}

std::vector<Item> ItemRepository::GetReady(int limit) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(Select("WHERE user_id = :uid AND status = :ready ORDER BY created_at DESC LIMIT :n"));
  st.Bind(":uid", uid).Bind(":ready", kStatusReady).Bind(":n", limit);
  return ReadAll(st);
}

namespace {
std::string DateText(Instant t) { return Db::Iso(t).substr(0, 10); }
}  // namespace

std::vector<Item> ItemRepository::Since(Instant date, int limit) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(Select("WHERE user_id = :uid AND created_at >= :day ORDER BY created_at ASC LIMIT :n"));
  st.Bind(":uid", uid).Bind(":day", DateText(date)).Bind(":n", limit);
  return ReadAll(st);
}

std::vector<Item> ItemRepository::CreatedBetween(Instant from, Instant to, const std::string& except_origin,
                                                 int limit) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(
      Select("WHERE user_id = :uid AND created_at >= :from AND created_at <= :to "
             "AND (origin IS NULL OR origin <> :origin) ORDER BY created_at ASC LIMIT :n"));
  st.Bind(":uid", uid).Bind(":from", Db::Iso(from)).Bind(":to", Db::Iso(to)).Bind(":origin", except_origin);
  st.Bind(":n", limit);
  return ReadAll(st);
}

std::vector<Item> ItemRepository::ListChangedSince(Instant since, int limit) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  std::vector<Item> rows;
  std::string last_time, last_id;
  int fetched = 0;
  {
    auto st = c.Prepare(
        Select("WHERE user_id = :uid AND updated_at > :since ORDER BY updated_at ASC, id ASC LIMIT :n"));
    st.Bind(":uid", uid).Bind(":since", Db::Iso(since)).Bind(":n", limit);
    std::optional<RowMap> map;
    while (st.Step()) {
      if (!map) map.emplace(st);
      ++fetched;
      last_time = st.Text((*map)[18]);
      last_id = st.Text((*map)[0]);
      try {
        rows.push_back(ReadMapped(st, *map));
      } catch (const UnreadableRow& e) {
        LogWarning("skipping unreadable record " + last_id + ": " + e.what());
      }
    }
  }
  if (limit > 0 && fetched >= limit) {
    auto st = c.Prepare(Select("WHERE user_id = :uid AND updated_at = :last AND id > :id ORDER BY id ASC"));
    st.Bind(":uid", uid).Bind(":last", last_time).Bind(":id", last_id);
    auto more = ReadAll(st);
    std::move(more.begin(), more.end(), std::back_inserter(rows));
  }
  std::vector<Item> out;
  out.reserve(rows.size());
  for (auto& item : rows) {
    if (item.UpdatedAt > since) out.push_back(std::move(item));
  }
  return out;
}

std::vector<Changed<Item>> ItemRepository::ListChangedAfter(std::int64_t seq, int limit) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare("SELECT " + std::string(kColumns) +
                      ", change_seq FROM items WHERE user_id = :uid AND change_seq > :seq "
                      "ORDER BY change_seq ASC LIMIT :n");
  st.Bind(":uid", uid).Bind(":seq", seq).Bind(":n", limit);
  std::vector<Changed<Item>> out;
  std::optional<RowMap> map;
  int seq_column = -1;
  while (st.Step()) {
    if (!map) {
      map.emplace(st);
      seq_column = st.ColumnIndex("change_seq");
    }
    try {
      out.push_back(Changed<Item>{ReadMapped(st, *map), st.Int64(seq_column)});
    } catch (const UnreadableRow& e) {
      LogWarning("skipping unreadable record " + st.Text((*map)[0]) + ": " + e.what());
    }
  }
  return out;
}

std::vector<Item> ItemRepository::All() const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(Select("WHERE user_id = :uid ORDER BY created_at DESC"));
  st.Bind(":uid", uid);
  return ReadAll(st);
}

std::vector<Item> ItemRepository::OpenTodos() const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(Select(std::string("WHERE user_id = :uid AND ") + kTodoCondition + " ORDER BY created_at DESC"));
  st.Bind(":uid", uid);
  return ReadAll(st);
}

std::vector<std::string> ItemRepository::AllTags() const {
  const std::string uid = scope_.Uid();
  std::vector<std::pair<std::string, int>> counts;
  std::unordered_map<std::string, std::size_t> slot;
  {
    auto c = Db::Open();
    auto st = c.Prepare("SELECT tags FROM items WHERE user_id = :uid ORDER BY created_at DESC");
    st.Bind(":uid", uid);
    while (st.Step()) {
      for (const auto& tag : Item::ParseJsonList(st.OptText(0))) {
        if (IsBlank(tag)) continue;
        std::string key = Trim(tag);
        auto [it, inserted] = slot.try_emplace(key, counts.size());
        if (inserted) counts.emplace_back(key, 0);
        ++counts[it->second].second;
      }
    }
  }
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  out.reserve(counts.size());
  for (auto& [tag, n] : counts) out.push_back(std::move(tag));
  return out;
}

std::vector<std::pair<std::string, int>> ItemRepository::DailyCounts(Instant since) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(
      "SELECT substr(created_at, 1, 10) AS day, COUNT(*) FROM items WHERE user_id = :uid AND created_at >= :day "
      "GROUP BY day ORDER BY day");
  st.Bind(":uid", uid).Bind(":day", DateText(since));
  std::vector<std::pair<std::string, int>> out;
  while (st.Step()) out.emplace_back(st.Text(0), static_cast<int>(st.Int64(1)));
  return out;
}

int ItemRepository::Count() const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare("SELECT COUNT(*) FROM items WHERE user_id = :uid");
  st.Bind(":uid", uid);
  return st.Step() ? static_cast<int>(st.Int64(0)) : 0;
}

int ItemRepository::CountWithTodo() const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(std::string("SELECT COUNT(*) FROM items WHERE user_id = :uid AND ") + kTodoCondition);
  st.Bind(":uid", uid);
  return st.Step() ? static_cast<int>(st.Int64(0)) : 0;
}

std::vector<std::string> ItemRepository::SearchFts(const std::string& query, int limit,
                                                   const SearchFilters& filters) const {
  if (!Db::FtsAvailable()) return {};
  const std::string q = Trim(query);
  if (Utf16Length(q) < static_cast<std::size_t>(kMinFtsQueryUnits)) return {};
  // One quoted phrase: the user's text never acts as query syntax.
  const std::string expression = "\"" + ReplaceAll(q, "\"", "\"\"") + "\"";
  try {
    const std::string uid = scope_.Uid();
    const FilterClause filter(filters);
    // The full-text table has columns of the same names: the filter reads the records table.
    std::string sql =
        "SELECT i.id FROM items_fts JOIN items i ON i.rowid = items_fts.rowid "
        "WHERE items_fts MATCH :q AND i.user_id = :uid";
    if (!filter.Empty()) sql += " AND i.id IN (SELECT id FROM items WHERE user_id = :uid AND " + filter.Sql() + ")";
    auto c = Db::Open();
    auto st = c.Prepare(sql + " ORDER BY items_fts.rank LIMIT :n");
    st.Bind(":q", expression).Bind(":uid", uid).Bind(":n", Clamp(limit, 1, kMaxPage));
    filter.Bind(st);
    return ReadIds(st);
  } catch (const std::exception& e) {
    LogWarning(std::string("full-text search failed: ") + e.what());
    return {};
  }
}

std::vector<std::string> ItemRepository::SearchLike(const std::string& query, int limit,
                                                    const SearchFilters& filters) const {
  const std::string q = Trim(query);
  if (q.empty()) return {};
  const std::string uid = scope_.Uid();
  const FilterClause filter(filters);
  std::string sql = std::string("SELECT id FROM items WHERE user_id = :uid AND ") + kTextCondition;
  if (!filter.Empty()) sql += " AND " + filter.Sql();
  auto c = Db::Open();
  auto st = c.Prepare(sql + " ORDER BY created_at DESC LIMIT :n");
  st.Bind(":uid", uid).Bind(":pattern", LikeContains(q)).Bind(":n", Clamp(limit, 1, kMaxPage));
  filter.Bind(st);
  return ReadIds(st);
}

std::vector<std::string> ItemRepository::SearchStructured(const SearchFilters& filters, int limit) const {
  if (filters.IsEmpty()) return {};
  return SelectMatching(filters, Clamp(limit, 1, kMaxPage));
}

std::vector<std::string> ItemRepository::IdsMatching(const SearchFilters& filters) const {
  if (filters.IsEmpty()) return {};
  return SelectMatching(filters, std::nullopt);
}

std::vector<std::string> ItemRepository::SelectMatching(const SearchFilters& filters, std::optional<int> limit) const {
  const std::string uid = scope_.Uid();
  const FilterClause filter(filters);
  std::string sql = std::string("SELECT id FROM items WHERE ") + kScopeCondition + " AND " + kLiveCondition + " AND " +
                    filter.Sql() + " ORDER BY created_at DESC";
  if (limit) sql += " LIMIT :n";
  auto c = Db::Open();
  auto st = c.Prepare(sql);
  st.Bind(":uid", uid);
  filter.Bind(st);
  if (limit) st.Bind(":n", *limit);
  return ReadIds(st);
}

}  // namespace engram
