/*
 * Writes items: inserts, source and sync upserts, user edits, index states and deletions. Content
 * changes read the stored row and write it in one transaction, so the decision rests on the row
 * that is changed. Local ones also take the next change_seq, which ListChangedAfter uses to find
 * them, while a row taken over from a sync as it came gets 0. Fields named in edited_fields belong
 * to the user: UpdateEdited adds to that list, and UpsertBySource and UpdateProcessed leave those
 * columns alone.
 */
#include "storage/item_repository.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "storage/db.h"
#include "storage/item_rows.h"
#include "storage/sync_verdict.h"

namespace engram {
namespace {

using item_rows::kColumns;
using item_rows::ReadAll;

// Binds Bind's parameters and :change_seq.
constexpr const char* kInsertHead =
    "INSERT INTO items (id, title, content, summary, tags, people, event_date, todo, file_name, "
    "stored_name, mime_type, status, created_at, updated_at, origin, source_id, user_id, "
    "content_type, "
    "source_type, index_status, indexed_at, index_error, edited_fields, edited_at, change_seq) "
    "VALUES (:id, "
    ":title, "
    ":content, :summary, :tags, :people, :event_date, :todo, :file_name, :stored_name, :mime_type, "
    ":status, "
    ":created_at, :updated_at, :origin, :source_id, :user_id, :content_type, :source_type, "
    ":index_status, "
    ":indexed_at, :index_error, :edited_fields, :edited_at, :change_seq)";

// Replaces every column of an existing row of the same user in place. An update (not a
// delete and insert) keeps the full-text index in step through its update trigger.
constexpr const char* kUpsertTail =
    " ON CONFLICT(id) DO UPDATE SET title = excluded.title, content = excluded.content, "
    "summary = excluded.summary, tags = excluded.tags, people = excluded.people, "
    "event_date = excluded.event_date, todo = excluded.todo, file_name = excluded.file_name, "
    "stored_name = excluded.stored_name, mime_type = excluded.mime_type, status = excluded.status, "
    "created_at = excluded.created_at, updated_at = excluded.updated_at, origin = excluded.origin, "
    "source_id = excluded.source_id, user_id = excluded.user_id, content_type = "
    "excluded.content_type, "
    "source_type = excluded.source_type, index_status = excluded.index_status, "
    "indexed_at = excluded.indexed_at, index_error = excluded.index_error, "
    "edited_fields = excluded.edited_fields, edited_at = excluded.edited_at, "
    "change_seq = excluded.change_seq "
    "WHERE items.user_id IS excluded.user_id";

// A local insert: it takes the next change number, so inside a write transaction only.
void InsertRow(Connection& c, const Item& item) {
  // The statement has no conflict clause, so an id that is already taken makes the insert fail
  // instead of replacing the row.
  auto st = c.Prepare(kInsertHead);
  ItemRepository::Bind(st, item);
  st.Bind(":change_seq", Db::NextChangeSeq(c));
  st.Run();
}
}  // namespace

// Fills in the scope's user only when the item names none, and leaves that in the caller's object.
// Nothing is checked beforehand, so use InsertIfAbsent when the record may already be stored.
void ItemRepository::Insert(Item& item) const {
  Db::RecordWrite counted;
  if (!item.UserId) item.UserId = scope_.Get();
  auto c = Db::Open();
  Transaction tx(c);
  InsertRow(c, item);
  tx.Commit();
}

// Wraps the caller's own item as a batch of one, without a copy, so a user id filled in by the
// batch shows in it.
bool ItemRepository::InsertIfAbsent(Item& item) const {
  return InsertManyIfAbsent(std::span<Item>(&item, 1)).front();
}

// Entry i of the result tells whether items[i] was stored. An item with a source id is looked up
// by that, any other by its id. Rows inserted earlier in the batch are seen too: two new items of
// the scope user with the same source id give true, false.
std::vector<bool> ItemRepository::InsertManyIfAbsent(std::span<Item> items) const {
  Db::RecordWrite counted;
  std::vector<bool> inserted(items.size(), false);
  if (items.empty()) return inserted;
  const auto scope = scope_.Get();
  const std::string uid = scope.value_or(std::string());
  auto c = Db::Open();
  // Each check and its insert are in one transaction, so racing captures of one source store it
  // once.
  Transaction tx(c);
  auto source_taken =
      c.Prepare("SELECT 1 FROM items WHERE user_id = :uid AND source_id = :sid LIMIT 1");
  auto id_taken = c.Prepare("SELECT 1 FROM items WHERE id = :id AND user_id = :uid LIMIT 1");
  // The id lookup sees only rows of this user, and the source lookup does not test the id. If
  // another row already holds the id, this clause turns the insert into a no-op instead of an
  // error that would end the batch.
  auto insert = c.Prepare(std::string(kInsertHead) + " ON CONFLICT(id) DO NOTHING");
  for (std::size_t i = 0; i < items.size(); ++i) {
    Item& item = items[i];
    if (!item.UserId) item.UserId = scope;
    const bool by_source = item.SourceId && !item.SourceId->empty();
    Statement& taken = by_source ? source_taken : id_taken;
    // A prepared statement must be reset before it takes new values; both lookups and the insert
    // are reused for the whole batch.
    taken.Reset();
    if (by_source) {
      taken.Bind(":uid", uid).Bind(":sid", *item.SourceId);
    } else {
      taken.Bind(":id", item.Id).Bind(":uid", uid);
    }
    const bool exists = taken.Step();
    // Ends the lookup before the insert, so no read stays open on the table while it is written or
    // when the transaction commits.
    taken.Reset();
    if (exists) continue;
    insert.Reset();
    Bind(insert, item);
    insert.Bind(":change_seq", Db::NextChangeSeq(c));
    insert.Run();
    // Zero changes means the conflict clause skipped the row, so the item is reported as not
    // inserted although the lookup found nothing.
    inserted[i] = c.Changes() > 0;
  }
  tx.Commit();
  return inserted;
}

namespace {

// A snapshot of the edit state of one row, valid only inside the transaction that read it.
// updated_at is empty when the stored time is missing or cannot be parsed.
struct StoredRow {
  std::vector<std::string> edited;
  std::optional<Instant> updated_at;
  std::map<std::string, Instant, std::less<>> edited_at;
};

// What a local change needs of the scope user's row: the fields the user edited, when, and the
// time of the version it changes. Nothing when there is no such row.
std::optional<StoredRow> StoredEdits(Connection& c, const std::string& id, const std::string& uid) {
  auto st = c.Prepare(
      "SELECT edited_fields, updated_at, edited_at FROM items WHERE id = :id AND user_id = :uid "
      "LIMIT 1");
  st.Bind(":id", id).Bind(":uid", uid);
  // Lets callers tell a missing row from one without edits, which has an empty list instead.
  if (!st.Step()) return std::nullopt;
  return StoredRow{Item::NormalizeEditedFields(Item::ParseJsonList(st.OptText(0))),
                   Db::ParseUtc(st.OptText(1)), Item::ParseJsonTimes(st.OptText(2))};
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
    // A second read by id, in the same transaction, fetches which fields the user has edited;
    // those must survive the refresh.
    if (found) stored = StoredEdits(c, *found, uid);
    if (stored) {
      // The same fixed names as the columns they set.
      static constexpr const char* kWritten[] = {"title", "content", "summary", "tags"};
      std::string sql = "UPDATE items SET ";
      // With title edited by the user, the text sets content, summary and tags only. The binding
      // loop below must skip the same fields, or it would bind a parameter the statement lacks.
      for (const char* field : kWritten)
        if (!Holds(stored->edited, field)) sql += std::string(field) + " = :" + field + ", ";
      // Added whatever was skipped above, so the statement stays valid even when the user has
      // edited all four fields; the row then still gets a new time and change number.
      sql += "updated_at = :now, change_seq = :seq WHERE id = :id AND user_id = :uid";
      auto st = c.Prepare(sql);
      for (const char* field : kWritten)
        if (!Holds(stored->edited, field))
          st.Bind((std::string(":") + field).c_str(), item.EditableValue(field));
      st.Bind(":now", Db::Iso(Db::StampAfter(stored->updated_at)));
      st.Bind(":seq", Db::NextChangeSeq(c)).Bind(":id", *found).Bind(":uid", uid);
      st.Run();
      tx.Commit();
      // The caller's item takes the stored id, so later calls with it reach the existing row and
      // not the id it was created with. This happens only after the commit.
      item.Id = *found;
      return;
    }
  }
  InsertRow(c, item);
  tx.Commit();
}

// The batch method may replace the item by a merge or clear its source id, so the item is moved in
// and then moved back for the caller to see the outcome.
bool ItemRepository::UpsertSynced(Item& item, std::optional<std::int64_t> adopt_through) const {
  std::vector<Item> one{std::move(item)};
  const bool written = UpsertSyncedMany(one, adopt_through).front();
  item = std::move(one.front());
  return written;
}

// For each item, decides between the stored row and the incoming one, then writes the winner.
// Entry i of the result is false when the stored row was kept. The items are changed in place:
// each gets the scope's user, may be replaced by a merge and may lose its source id.
std::vector<bool> ItemRepository::UpsertSyncedMany(
    std::vector<Item>& items, std::optional<std::int64_t> adopt_through) const {
  Db::RecordWrite counted;
  std::vector<bool> written(items.size(), false);
  if (items.empty()) return written;
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  // The rule holds only when the comparison and the write see the same row: one write
  // transaction holds every comparison and write of the batch.
  Transaction tx(c);
  auto stored = c.Prepare(std::string("SELECT ") + kColumns +
                          ", change_seq FROM items WHERE id = :id AND user_id = :uid LIMIT 1");
  auto source_taken = c.Prepare(
      "SELECT 1 FROM items WHERE user_id = :uid AND source_id = :sid AND id <> :id LIMIT 1");
  auto upsert = c.Prepare(std::string(kInsertHead) + kUpsertTail);
  for (std::size_t i = 0; i < items.size(); ++i) {
    Item& item = items[i];
    item.UserId = uid;
    stored.Reset();
    stored.Bind(":id", item.Id).Bind(":uid", uid);
    std::optional<Item> local;
    // The number is kept apart from the parsed item, because the adopt_through test needs it even
    // when the row itself cannot be read.
    std::int64_t local_seq = 0;
    const bool exists = stored.Step();
    if (exists) {
      local_seq = stored.Int64(stored.ColumnIndex("change_seq"));
      try {
        local = Read(stored);
      } catch (const std::runtime_error&) {
        // A row whose times cannot be read holds no version to weigh: the pulled one replaces it.
      }
    }
    stored.Reset();
    // Stays 0 for an incoming version stored as it came: it is no local change, so
    // ListChangedAfter does not send it back.
    std::int64_t change_seq = 0;
    // With adopt_through, no versions are compared: a row changed after that number stays and an
    // older one is overwritten. For 40, a row numbered 41 is kept and one numbered 40 is replaced.
    if (exists && adopt_through) {
      if (local_seq > *adopt_through) continue;
    } else if (local) {
      const SyncVerdict verdict =
          UserEditsThenNewerWins(VersionOf(*local), VersionOf(item), ServerCopy::kIncoming);
      // The stored version wins outright; nothing is written, so its time and change number stay
      // as they are.
      if (verdict.outcome == SyncOutcome::kKeepStored) continue;
      if (verdict.outcome == SyncOutcome::kMerge) {
        item = ApplyVerdict(verdict, *local, item);
        item.UserId = uid;
        // The merge holds values of this device that the server has not seen: it goes up.
        change_seq = Db::NextChangeSeq(c);
      }
    }
    if (item.SourceId && !item.SourceId->empty()) {
      source_taken.Reset();
      source_taken.Bind(":uid", uid).Bind(":sid", *item.SourceId).Bind(":id", item.Id);
      // Another row of this user already holds the source id. The item is stored without it, so
      // that a lookup by source still finds a single row; the id <> :id test keeps the item's own
      // row from counting.
      if (source_taken.Step()) item.SourceId.reset();
      source_taken.Reset();
    }
    upsert.Reset();
    Bind(upsert, item);
    upsert.Bind(":change_seq", change_seq);
    upsert.Run();
    // The upsert updates only a row of the same user. If the id belongs to someone else, nothing
    // changes and the item is reported as not written.
    written[i] = c.Changes() > 0;
  }
  tx.Commit();
  return written;
}

// Stores the results of processing without overwriting what the user typed. Returns false, with
// nothing written, when the row is gone, for example when it was deleted while processing ran.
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
  // Only a pending record becomes ready; any other status stays. These assignments follow the
  // optional ones, so the statement is valid even if every editable field was skipped.
  sql +=
      "updated_at = :now, change_seq = :seq, status = CASE WHEN status = :pending THEN :ready ELSE "
      "status END "
      "WHERE id = :id AND user_id = :uid";
  auto st = c.Prepare(sql);
  for (const char* field : kEditableFields)
    if (!Holds(stored->edited, field))
      st.Bind((std::string(":") + field).c_str(), item.EditableValue(field));
  st.Bind(":now", Db::Iso(Db::StampAfter(stored->updated_at))).Bind(":seq", Db::NextChangeSeq(c));
  st.Bind(":pending", kStatusPending).Bind(":ready", kStatusReady);
  st.Bind(":id", item.Id).Bind(":uid", uid);
  st.Run();
  tx.Commit();
  return true;
}

// Writes the given fields and marks them as edited by the user, which shields them from later
// processing and source refreshes. A missing row is passed over silently. With title edited at t1
// and a summary written now, both are marked, title still with t1 and summary with the new time.
void ItemRepository::UpdateEdited(const std::string& id,
                                  const std::vector<FieldValue>& values) const {
  // The last value of each named field, in column order.
  std::vector<std::pair<const char*, std::optional<std::string>>> writes;
  for (const auto& [name, value] : values) {
    const char* column = EditableColumn(name);
    // Thrown before the transaction opens, so one unknown name rejects the whole call and no field
    // is written.
    if (!column) throw std::invalid_argument("column cannot be edited: " + name);
    // Comparing pointers is enough, because EditableColumn returns the entry of kEditableFields
    // itself: equal names give the same pointer. Naming a field twice in one SET list would be
    // ambiguous, so the later value takes the earlier one's place.
    auto same = std::find_if(writes.begin(), writes.end(),
                             [&](const auto& w) { return w.first == column; });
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
  // One stamp serves both updated_at and the edit time of each field written here, so the two
  // agree.
  const Instant now = Db::StampAfter(stored->updated_at);
  std::vector<std::string> edited = stored->edited;
  std::map<std::string, Instant, std::less<>> edited_at;
  // A field marked before edit times were kept keeps its implied time (see Item::EditTime).
  for (const std::string& name : edited) {
    auto it = stored->edited_at.find(name);
    edited_at.emplace(
        name, it != stored->edited_at.end() ? it->second : stored->updated_at.value_or(now));
  }
  std::string sql = "UPDATE items SET ";
  for (const auto& [column, value] : writes) {
    sql += std::string(column) + " = :" + column + ", ";
    edited.emplace_back(column);
    // Must overwrite: a field edited before already has its old time in the map from the loop
    // above, and emplace would leave that in place.
    edited_at.insert_or_assign(column, now);
  }
  sql +=
      "edited_fields = :edited, edited_at = :edited_at, updated_at = :now, change_seq = :seq "
      "WHERE id = :id AND user_id = :uid";
  auto st = c.Prepare(sql);
  for (const auto& [column, value] : writes) st.Bind((std::string(":") + column).c_str(), value);
  // The list can name a field twice at this point, once from the stored row and once from this
  // edit, so it is normalized before it is stored.
  st.Bind(":edited", Item::ToJsonList(Item::NormalizeEditedFields(edited)));
  st.Bind(":edited_at", Item::ToJsonTimes(edited_at));
  st.Bind(":now", Db::Iso(now)).Bind(":seq", Db::NextChangeSeq(c));
  st.Bind(":id", id).Bind(":uid", uid);
  st.Run();
  tx.Commit();
}

// Counts as a user edit like any other, with the same marking and the same exception for a column
// that cannot be edited.
void ItemRepository::UpdateField(const std::string& id, const std::string& column,
                                 const std::optional<std::string>& value) const {
  UpdateEdited(id, {{column, value}});
}

// Leaves updated_at and change_seq alone: the index state is no change of the record, and renewing
// them would make sync list it again. indexed_at is set on every call, so it tells when the status
// last changed, not that indexing succeeded.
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

// Puts records left in the indexing state, or without any state, back to pending. It cannot tell
// an interrupted run from an active one, so call it while no indexing is under way.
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

// Sends indexed records back for indexing and returns how many were changed. Records that are not
// ready, already waiting or in another index state are left alone. An id listed twice counts once,
// since it is no longer indexed the second time.
int ItemRepository::MarkIndexPending(const std::vector<std::string>& ids) const {
  if (ids.empty()) return 0;
  Db::RecordWrite counted;
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  Transaction tx(c);
  auto st = c.Prepare(
      "UPDATE items SET index_status = :pending, index_error = NULL WHERE id = :id AND "
      "user_id = :uid AND status = :ready AND index_status = :indexed");
  int marked = 0;
  for (const auto& id : ids) {
    st.Reset();
    st.Bind(":pending", kIndexPending).Bind(":id", id).Bind(":uid", uid);
    st.Bind(":ready", kStatusReady).Bind(":indexed", kIndexIndexed);
    st.Run();
    // Changes reports the last statement only, so it has to be added up after each run.
    marked += c.Changes();
  }
  tx.Commit();
  return marked;
}

// Looks across all users, unlike the other lookups here: an id must be unique in the whole table,
// not just for one user.
bool ItemRepository::RowExists(const std::string& id) {
  auto c = Db::Open();
  auto st = c.Prepare("SELECT 1 FROM items WHERE id = :id LIMIT 1");
  st.Bind(":id", id);
  return st.Step();
}

// Deletes a row because of a sync and returns its last content. nullopt means nothing was deleted:
// the row was missing, its version outweighed the deletion, or it changed after unchanged_through.
std::optional<Item> ItemRepository::DeleteSynced(
    const std::string& id, const std::optional<Tombstone>& deletion,
    std::optional<std::int64_t> unchanged_through) const {
  Db::RecordWrite counted;
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  // The row is judged and deleted in one write transaction: a local change that commits
  // first is judged as it stands.
  Transaction tx(c);
  if (deletion) {
    auto st = c.Prepare(item_rows::Select("WHERE id = :id AND user_id = :uid LIMIT 1"));
    st.Bind(":id", id).Bind(":uid", uid);
    auto rows = ReadAll(st);
    // The deletion is weighed like an incoming version under the same rule as a synced update, so
    // a stored row that wins stays. Without a deletion record this step is skipped and only the
    // number below can protect the row.
    if (!rows.empty() && UserEditsThenNewerWins(VersionOf(rows.front()), DeletionVersion(*deletion),
                                                ServerCopy::kIncoming)
                                 .outcome == SyncOutcome::kKeepStored)
      return std::nullopt;
  }
  std::string sql = "DELETE FROM items WHERE id = :id AND user_id = :uid";
  // With 40, a row whose change number is 41 stays: it has a local change made after that point.
  if (unchanged_through) sql += " AND change_seq <= :through";
  // RETURNING hands back the row that was actually removed, so no separate read is needed and the
  // content cannot differ from what was deleted.
  auto st = c.Prepare(sql + " RETURNING " + kColumns);
  st.Bind(":id", id).Bind(":uid", uid);
  if (unchanged_through) st.Bind(":through", *unchanged_through);
  auto rows = ReadAll(st);
  tx.Commit();
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// Deletes without weighing versions. Returns false when the id is unknown or belongs to another
// user.
bool ItemRepository::Delete(const std::string& id) const {
  Db::RecordWrite counted;
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare("DELETE FROM items WHERE id = :id AND user_id = :uid");
  st.Bind(":id", id).Bind(":uid", uid);
  st.Run();
  return c.Changes() > 0;
}

// Removes every record of the scope's user in one statement and returns how many there were; rows
// of other users stay.
int ItemRepository::DeleteAll() const {
  Db::RecordWrite counted;
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare("DELETE FROM items WHERE user_id = :uid");
  st.Bind(":uid", uid);
  st.Run();
  return c.Changes();
}

}  // namespace engram
