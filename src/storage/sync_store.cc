/*
 * Keeps sync progress, chat messages, file marks and pending deletions as rows in SQLite, with
 * times held as text that Db::Iso writes and Db::ParseUtc reads back. The free helpers take an
 * open Connection, so a method can run several of them inside one transaction. Where a change
 * depends on a value just read, or spans several statements, a Transaction is declared after its
 * connection: an early return or an exception then rolls back while the connection is still open.
 * Queries filter and sort on the time text, and the methods that promise a strict time bound check
 * the parsed time again.
 */
#include "storage/sync_store.h"

#include <algorithm>
#include <charconv>

#include "storage/db.h"
#include "storage/item.h"
#include "storage/sqlite.h"

namespace engram {
namespace {

// The user id goes last, so user u1's chat cursor is stored under "seq_cursor.chat|u1". Changing
// this layout would orphan the rows already stored.
std::string ScopedKey(const std::string& key, const std::string& uid) {
  return key + SyncStore::kKeySeparator + uid;
}

// Expects the key already scoped. Running on the caller's connection lets the setters below read
// inside their own transaction.
std::optional<std::string> GetMetaFor(Connection& c, const std::string& scoped) {
  auto st = c.Prepare("SELECT value FROM sync_meta WHERE key = :key");
  st.Bind(":key", scoped);
  if (!st.Step()) return std::nullopt;
  return st.Text(0);
}

void SetMetaFor(Connection& c, const std::string& scoped, const std::string& value) {
  auto st = c.Prepare(
      "INSERT INTO sync_meta (key, value) VALUES (:key, :value) ON CONFLICT(key) DO UPDATE SET "
      "value = excluded.value");
  st.Bind(":key", scoped).Bind(":value", value);
  st.Run();
}

void DeleteMetaFor(Connection& c, const std::string& scoped) {
  auto st = c.Prepare("DELETE FROM sync_meta WHERE key = :key");
  st.Bind(":key", scoped);
  st.Run();
}

// Accepts only a whole positive decimal number. "42" gives 42, while "42x", "-5", an empty text
// and a number too large for 64 bits all give 0, which the setters treat as no progress yet.
std::int64_t ParseCursor(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || ptr != text->data() + text->size() || v <= 0) return 0;
  return v;
}

// The SQL must have a :uid parameter and give the time in its first column. MAX over no rows still
// yields one row, holding NULL, so a user without data ends at the value_or below, not at the
// missing-row check.
Instant MaxTime(const char* sql, const std::string& uid) {
  auto c = Db::Open();
  auto st = c.Prepare(sql);
  st.Bind(":uid", uid);
  if (!st.Step()) return ZeroInstant();
  return Db::ParseUtc(st.OptText(0)).value_or(ZeroInstant());
}

// Relies on the column order id, role, content, created_at. The parsed time is passed in because
// callers differ on an unreadable one: ChatSince drops the row, the others use ZeroInstant. The
// raw text is kept beside it either way.
ChatRow ReadChat(const Statement& st, Instant created) {
  return ChatRow{st.Text(0), st.Text(1), st.Text(2), created, st.Text(3)};
}

}  // namespace

std::string SyncStore::Scoped(const std::string& key) const { return ScopedKey(key, scope_.Uid()); }

std::optional<std::string> SyncStore::GetMeta(const std::string& key) const {
  auto c = Db::Open();
  return GetMetaFor(c, Scoped(key));
}

void SyncStore::SetMeta(const std::string& key, const std::string& value) const {
  auto c = Db::Open();
  SetMetaFor(c, Scoped(key), value);
}

void SyncStore::DeleteMeta(const std::string& key) const {
  auto c = Db::Open();
  DeleteMetaFor(c, Scoped(key));
}

std::int64_t SyncStore::GetSeqCursor(const std::string& stream) const {
  return ParseCursor(GetMeta(kCursorPrefix + stream));
}

void SyncStore::SetSeqCursor(const std::string& stream, std::int64_t sequence) const {
  const std::string key = ScopedKey(kCursorPrefix + stream, scope_.Uid());
  auto c = Db::Open();
  // Read and write in one transaction: a cursor set from several threads only moves forward.
  Transaction tx(c);
  // Returning here leaves the transaction uncommitted, so its destructor rolls it back and frees
  // the write lock. With 10 stored, 10 and 7 stop here and 11 is written.
  if (sequence <= ParseCursor(GetMetaFor(c, key))) return;
  SetMetaFor(c, key, std::to_string(sequence));
  tx.Commit();
}

Instant SyncStore::GetPushTs(const std::string& stream) const {
  return Db::ParseUtc(GetMeta(kPushPrefix + stream)).value_or(ZeroInstant());
}

void SyncStore::SetPushTs(const std::string& stream, Instant time) const {
  const std::string key = ScopedKey(kPushPrefix + stream, scope_.Uid());
  auto c = Db::Open();
  // The comparison and the write share one transaction, as in SetSeqCursor; otherwise two threads
  // could both read the old stamp and the earlier time could be written last.
  Transaction tx(c);
  // A missing or unreadable stamp counts as ZeroInstant, so any later time replaces it.
  if (time <= Db::ParseUtc(GetMetaFor(c, key)).value_or(ZeroInstant())) return;
  SetMetaFor(c, key, Db::Iso(time));
  tx.Commit();
}

std::int64_t SyncStore::GetPushSeq(const std::string& stream) const {
  return ParseCursor(GetMeta(kPushSeqPrefix + stream));
}

void SyncStore::SetPushSeq(const std::string& stream, std::int64_t seq) const {
  const std::string key = ScopedKey(kPushSeqPrefix + stream, scope_.Uid());
  auto c = Db::Open();
  Transaction tx(c);
  if (seq <= ParseCursor(GetMetaFor(c, key))) return;
  SetMetaFor(c, key, std::to_string(seq));
  tx.Commit();
}

// Deletes the rows because the setters refuse to go down. Three prefixes over five streams make 15
// keys, plus the legacy one, and all go in one transaction so that a failure cannot leave some
// streams reset and others not.
void SyncStore::ResetCursors() const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  Transaction tx(c);
  for (const char* stream : kStreams) {
    for (const char* prefix : {kCursorPrefix, kPushPrefix, kPushSeqPrefix})
      DeleteMetaFor(c, ScopedKey(std::string(prefix) + stream, uid));
  }
  DeleteMetaFor(c, ScopedKey(kLegacySinceKey, uid));
  tx.Commit();
}

Instant SyncStore::MaxItemTs() const {
  return MaxTime("SELECT MAX(updated_at) FROM items WHERE user_id = :uid", scope_.Uid());
}

Instant SyncStore::MaxRelationTs() const {
  return MaxTime("SELECT MAX(updated_at) FROM relations WHERE user_id = :uid", scope_.Uid());
}

Instant SyncStore::MaxChatTs() const {
  return MaxTime("SELECT MAX(created_at) FROM chat_messages WHERE user_id = :uid", scope_.Uid());
}

namespace {
// Shared by local and pulled messages, which differ only in the change number. Absent content is
// stored as an empty string, not NULL.
bool InsertChat(Connection& c, const std::string& uid, const std::string& id,
                const std::string& role, const std::optional<std::string>& content, Instant time,
                std::int64_t seq) {
  auto st = c.Prepare(
      "INSERT INTO chat_messages (id, user_id, role, content, created_at, change_seq) "
      "VALUES (:id, :uid, :role, :content, :at, :seq) ON CONFLICT(user_id, id) DO NOTHING");
  st.Bind(":id", id)
      .Bind(":uid", uid)
      .Bind(":role", role)
      .Bind(":content", content.value_or(std::string()));
  st.Bind(":at", Db::Iso(time)).Bind(":seq", seq);
  st.Run();
  // A conflict makes the insert do nothing and count no change, which is how a duplicate id is
  // told from an added row. The count belongs to the last statement on this connection, so nothing
  // may run in between.
  return c.Changes() > 0;
}
}  // namespace

bool SyncStore::AppendChat(const std::string& id, const std::string& role,
                           const std::optional<std::string>& content, Instant time) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  Transaction tx(c);
  // The number is drawn in the same transaction as the insert, so a message becomes visible
  // together with its number, and no later writer can commit a higher number first. A reader that
  // has moved past a number would never see a row that appeared below it. The draw comes before
  // the insert even for a duplicate id, so a number may go unused.
  const bool added = InsertChat(c, uid, id, role, content, time, Db::NextChangeSeq(c));
  tx.Commit();
  return added;
}

bool SyncStore::AppendPulledChat(const std::string& id, const std::string& role,
                                 const std::optional<std::string>& content, Instant time) const {
  auto c = Db::Open();
  // With number 0 the row fails the "change_seq > :seq" test of ChatChangedAfter for any position
  // from 0 up. If the user already has a message with this id, that row and its number stay as
  // they are.
  return InsertChat(c, scope_.Uid(), id, role, content, time, 0);
}

// Ascending order matters when the limit cuts the batch: everything left out has a higher number
// than the last row returned, so that row's number is a sound position for the next call.
std::vector<Changed<ChatRow>> SyncStore::ChatChangedAfter(std::int64_t seq, int limit) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(
      "SELECT id, role, COALESCE(content, ''), COALESCE(created_at, ''), change_seq FROM "
      "chat_messages "
      "WHERE user_id = :uid AND change_seq > :seq ORDER BY change_seq ASC LIMIT :n");
  st.Bind(":uid", uid).Bind(":seq", seq).Bind(":n", limit);
  std::vector<Changed<ChatRow>> out;
  while (st.Step()) {
    // A row whose time cannot be read comes with ZeroInstant; the caller decides.
    out.push_back(Changed<ChatRow>{ReadChat(st, Db::ParseUtc(st.Text(3)).value_or(ZeroInstant())),
                                   st.Int64(4)});
  }
  return out;
}

bool SyncStore::ChatExists(const std::string& id) const {
  auto c = Db::Open();
  auto st = c.Prepare("SELECT 1 FROM chat_messages WHERE id = :id LIMIT 1");
  st.Bind(":id", id);
  return st.Step();
}

std::optional<ChatRow> SyncStore::Chat(const std::string& id) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(
      "SELECT id, role, COALESCE(content, ''), COALESCE(created_at, '') FROM chat_messages "
      "WHERE user_id = :uid AND id = :id");
  st.Bind(":uid", uid).Bind(":id", id);
  if (!st.Step()) return std::nullopt;
  return ReadChat(st, Db::ParseUtc(st.Text(3)).value_or(ZeroInstant()));
}

// Runs up to two queries: one limited batch, then the rest of the rows sharing its last time.
// Without the second, a caller continuing from the last time would skip them, since the bound is
// strict.
std::vector<ChatRow> SyncStore::ChatSince(Instant time, int limit) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  std::vector<ChatRow> out;
  std::string last_time, last_id;
  int fetched = 0;
  // Counts each row read, including those it drops, because the fullness test below is about
  // whether the LIMIT was reached, not how many rows were kept.
  auto take = [&](Statement& st) {
    while (st.Step()) {
      ++fetched;
      last_time = st.Text(3);
      last_id = st.Text(0);
      auto parsed = Db::ParseUtc(st.OptText(3));
      // The SQL compared text, which need not agree with time order if a row was stored in another
      // format, so the bound is checked again on the parsed time.
      if (!parsed || *parsed <= time) continue;
      out.push_back(ReadChat(st, *parsed));
    }
  };
  {
    auto st = c.Prepare(
        "SELECT id, role, COALESCE(content, ''), COALESCE(created_at, '') FROM chat_messages "
        "WHERE user_id = :uid AND created_at > :since ORDER BY created_at ASC, id ASC LIMIT :n");
    st.Bind(":uid", uid).Bind(":since", Db::Iso(time)).Bind(":n", limit);
    take(st);
  }
  // With limit 2 and messages a, b, c all at the same time, the first query reads a and b, and
  // this one adds c, so three rows are returned. A limit of 0 reads nothing and leaves no last
  // time to continue from; a negative one means no limit to SQLite, so nothing was cut off.
  if (limit > 0 && fetched >= limit) {
    auto st = c.Prepare(
        "SELECT id, role, COALESCE(content, ''), COALESCE(created_at, '') FROM chat_messages "
        "WHERE user_id = :uid AND created_at = :last AND id > :id ORDER BY id ASC");
    st.Bind(":uid", uid).Bind(":last", last_time).Bind(":id", last_id);
    take(st);
  }
  return out;
}

// Equal times are ordered by id, so the choice of rows at the limit is stable. TrimChat ranks rows
// the same way.
std::vector<ChatRow> SyncStore::ChatRecent(int limit) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(
      "SELECT id, role, COALESCE(content, ''), COALESCE(created_at, '') FROM chat_messages "
      "WHERE user_id = :uid ORDER BY created_at DESC, id DESC LIMIT :n");
  st.Bind(":uid", uid).Bind(":n", limit);
  std::vector<ChatRow> out;
  while (st.Step()) out.push_back(ReadChat(st, Db::ParseUtc(st.Text(3)).value_or(ZeroInstant())));
  return out;
}

// Removes only the message rows: the chat stream's cursors stay, and no tombstones are written.
int SyncStore::ClearChat() const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare("DELETE FROM chat_messages WHERE user_id = :uid");
  st.Bind(":uid", uid);
  st.Run();
  return c.Changes();
}

int SyncStore::CountChat() const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare("SELECT COUNT(*) FROM chat_messages WHERE user_id = :uid");
  st.Bind(":uid", uid);
  return st.Step() ? static_cast<int>(st.Int64(0)) : 0;
}

// A row must fail both tests to go: older than the cutoff and outside the newest rows. With days 3
// and keep 5, the limits become 7 and 20, so of 30 messages all older than a week the oldest 10
// are deleted. A row with a NULL time is never below the cutoff and stays.
int SyncStore::TrimChat(int days, int keep) const {
  days = std::clamp(days, 7, 90);
  const std::string cutoff =
      Db::Iso(NowUtc() - std::chrono::duration_cast<Ticks>(std::chrono::hours(24) * days));
  keep = std::max(keep, kMinChatKeep);
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(
      "DELETE FROM chat_messages WHERE user_id = :uid AND created_at < :cutoff AND rowid NOT IN "
      "(SELECT rowid FROM chat_messages WHERE user_id = :uid ORDER BY created_at DESC, id DESC "
      "LIMIT :keep)");
  st.Bind(":uid", uid).Bind(":cutoff", cutoff).Bind(":keep", keep);
  st.Run();
  return c.Changes();
}

// Gives nothing both for an unknown name and for a mark whose time is NULL or unreadable.
std::optional<Instant> SyncStore::FileSentAt(const std::string& name) const {
  auto c = Db::Open();
  auto st = c.Prepare("SELECT sent_at FROM sync_files WHERE name = :name");
  st.Bind(":name", name);
  if (!st.Step()) return std::nullopt;
  return Db::ParseUtc(st.OptText(0));
}

// The last call wins, even with an earlier time, unlike the push stamps, which only rise.
void SyncStore::MarkFileSent(const std::string& name, Instant time) const {
  auto c = Db::Open();
  auto st = c.Prepare(
      "INSERT INTO sync_files (name, sent_at) VALUES (:name, :at) ON CONFLICT(name) DO UPDATE SET "
      "sent_at = "
      "excluded.sent_at");
  st.Bind(":name", name).Bind(":at", Db::Iso(time));
  st.Run();
}

void SyncStore::AddTombstone(const std::string& item_id, Instant time) const {
  AddTombstone(Tombstone{item_id, time, std::nullopt, {}});
}

// A second deletion of the same id replaces the whole row, so a plain deletion after a merge's
// also clears the merge columns.
void SyncStore::AddTombstone(const Tombstone& tombstone) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(
      "INSERT INTO tombstones (id, user_id, deleted_at, merged_into, merge_saw) VALUES (:id, "
      ":uid, :at, :merged, :saw) ON CONFLICT(id) DO UPDATE SET user_id = excluded.user_id, "
      "deleted_at = excluded.deleted_at, merged_into = excluded.merged_into, merge_saw = "
      "excluded.merge_saw");
  st.Bind(":id", tombstone.ItemId).Bind(":uid", uid).Bind(":at", Db::Iso(tombstone.DeletedAt));
  st.Bind(":merged", tombstone.MergedInto);
  // The field times are stored only beside a merge target; ReadTombstone likewise leaves MergeSaw
  // empty when there is none.
  st.Bind(":saw", tombstone.MergedInto ? Item::ToJsonTimes(tombstone.MergeSaw) : std::nullopt);
  st.Run();
}

namespace {
// ReadTombstone reads these by position, so the order here and the indexes there must change
// together.
constexpr const char* kTombstoneColumns = "id, deleted_at, merged_into, merge_saw";

Tombstone ReadTombstone(const Statement& st, Instant deleted_at) {
  Tombstone t{st.Text(0), deleted_at, st.OptText(2), {}};
  if (t.MergedInto) t.MergeSaw = Item::ParseJsonTimes(st.OptText(3));
  return t;
}
}  // namespace

std::vector<Tombstone> SyncStore::TombstonesSince(Instant time, int limit) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(std::string("SELECT ") + kTombstoneColumns +
                      " FROM tombstones WHERE user_id = :uid AND deleted_at > :since ORDER BY "
                      "deleted_at ASC, id ASC LIMIT :n");
  st.Bind(":uid", uid).Bind(":since", Db::Iso(time)).Bind(":n", limit);
  std::vector<Tombstone> out;
  while (st.Step()) {
    auto parsed = Db::ParseUtc(st.OptText(1));
    // Checks the parsed time again, as ChatSince does, and drops rows whose time cannot be read.
    if (!parsed || *parsed <= time) continue;
    out.push_back(ReadTombstone(st, *parsed));
  }
  return out;
}

// Has no time bound: the oldest rows come back on each call until they are cleared, so clearing is
// what moves this queue forward.
std::vector<Tombstone> SyncStore::PendingTombstones(int limit) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(std::string("SELECT ") + kTombstoneColumns +
                      " FROM tombstones WHERE user_id = :uid ORDER BY deleted_at ASC, id ASC "
                      "LIMIT :n");
  st.Bind(":uid", uid).Bind(":n", limit);
  std::vector<Tombstone> out;
  while (st.Step())
    out.push_back(ReadTombstone(st, Db::ParseUtc(st.OptText(1)).value_or(ZeroInstant())));
  return out;
}

void SyncStore::ClearTombstones(const std::vector<std::string>& item_ids) const {
  auto c = Db::Open();
  Transaction tx(c);
  auto st = c.Prepare("DELETE FROM tombstones WHERE id = :id");
  for (const auto& id : item_ids) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
    // round resets before it binds.
    st.Reset();
    st.Bind(":id", id);
    st.Run();
  }
  tx.Commit();
}

void SyncStore::ClearPushedTombstones(const std::vector<Tombstone>& pushed) const {
  auto c = Db::Open();
  Transaction tx(c);
  // The time is matched as text. If an item is pushed with a deletion at 10:00 and deleted again
  // at 10:05 before this runs, the stored row holds 10:05, nothing matches, and the newer deletion
  // stays pending.
  auto st = c.Prepare("DELETE FROM tombstones WHERE id = :id AND deleted_at = :at");
  for (const auto& t : pushed) {
    st.Reset();
    st.Bind(":id", t.ItemId).Bind(":at", Db::Iso(t.DeletedAt));
    st.Run();
  }
  tx.Commit();
}

int SyncStore::CountTombstones() const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare("SELECT COUNT(*) FROM tombstones WHERE user_id = :uid");
  st.Bind(":uid", uid);
  return st.Step() ? static_cast<int>(st.Int64(0)) : 0;
}

}  // namespace engram
