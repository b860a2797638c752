#include "sync_ledger.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "account_store.h"
#include "storage/connection_pool.h"
#include "storage/item.h"
#include "storage/relation_repository.h"
#include "storage/sqlite.h"
#include "storage/sync_verdict.h"
#include "util/crypto.h"
#include "util/json.h"
#include "wire_time.h"

namespace engram::server {
namespace {

int Index(SyncStream s) { return static_cast<int>(s); }

// Merges of merges a link follows before it counts its record as gone.
constexpr int kMaxMergeHops = 16;
constexpr std::int64_t kMicrosecond = 10;  // in 100 ns ticks

// Live links (stream 4) with a deleted record (stream 0) at an end: of one account (?1), or, for
// kDanglingAccounts, the accounts that have any.
#define ENGRAM_DANGLING_LINKS                                                                   \
  "FROM sync_entries AS r WHERE r.stream = 4 AND r.deleted = 0 AND EXISTS (SELECT 1 FROM "      \
  "sync_entries AS i WHERE i.account_id = r.account_id AND i.stream = 0 AND i.deleted = 1 AND " \
  "i.key IN (json_extract(r.body, '$.FromRecordId'), json_extract(r.body, '$.ToRecordId')))"
constexpr const char* kDanglingLinks =
    "SELECT r.key, r.body, r.time " ENGRAM_DANGLING_LINKS " AND r.account_id = ?1";
constexpr const char* kDanglingAccounts = "SELECT DISTINCT r.account_id " ENGRAM_DANGLING_LINKS;
#undef ENGRAM_DANGLING_LINKS
static_assert(static_cast<int>(SyncStream::kRelations) == 4 &&
              static_cast<int>(SyncStream::kItems) == 0);

// A stored file's reply entry: its stored JSON with the bytes put back in.
std::string FileEntry(const std::string& body, std::string_view data) {
  auto j = TryParseJson(body);
  if (!j || !j->is_object()) return body;
  (*j)["DataBase64"] = Base64Encode(data);
  return DumpJson(*j);
}

// The stored profile with every non-null member of the pushed one laid over it.
std::string MergeProfile(const std::optional<std::string>& stored, const std::string& pushed) {
  Json out = stored ? TryParseJson(*stored).value_or(Json::object()) : Json::object();
  if (!out.is_object()) out = Json::object();
  Json in = TryParseJson(pushed).value_or(Json::object());
  for (const char* key :
       {"Username", "Email", "DisplayName", "AvatarMime", "AvatarBase64", "UpdatedAt"}) {
    const Json* v = Member(in, key);
    if (v && !v->is_null())
      out[key] = *v;
    else if (!Member(out, key))
      out[key] = nullptr;
  }
  return DumpJson(out);
}

// The wire names of the editable fields, in kEditableFields order.
constexpr const char* kEditableMembers[] = {"Title",  "Summary",   "Content", "Tags",
                                            "People", "EventDate", "Todo"};
static_assert(std::size(kEditableMembers) == kEditableFieldCount);

std::size_t FieldIndex(std::string_view name) {
  std::size_t f = 0;
  while (f < kEditableFieldCount && name != kEditableFields[f]) ++f;
  return f;
}

Json ParsedBody(const std::string& body) {
  auto j = TryParseJson(body);
  return j && j->is_object() ? std::move(*j) : Json::object();
}

std::optional<Instant> BodyTime(const Json& body, const char* key) {
  auto text = GetString(body, key);
  return text ? ParseWireInstant(*text) : std::nullopt;
}

// A stored or pushed item or relation as the sync rule reads it.
SyncVersion VersionOf(SyncStream stream, const Json& body, std::int64_t time, bool deleted) {
  SyncVersion v;
  v.time = Instant{Ticks{time}};
  v.deleted = deleted;
  Json rest = body;
  for (const char* key : {"CreatedAt", "UpdatedAt", "DeletedAt"}) rest.erase(key);
  if (stream == SyncStream::kRelations) {
    v.made_by_user = true;
    v.rest = DumpJson(rest);
    return v;
  }
  if (deleted) {
    // A merge's deletion of a source: what the merge saw of it.
    if (auto merged = GetString(body, "MergedInto"); merged && !merged->empty()) {
      v.merge_saw.emplace();
      const Json* saw = Member(body, "MergeSaw");
      for (std::size_t f = 0; f < kEditableFieldCount; ++f)
        if (saw && saw->is_object()) (*v.merge_saw)[f] = BodyTime(*saw, kEditableFields[f]);
    }
  }
  std::vector<std::string> marks;
  if (const Json* list = Member(body, "EditedFields"); list && list->is_array())
    for (const Json& m : *list)
      if (m.is_string()) marks.push_back(m.get<std::string>());
  const Json* times = Member(body, "EditedAt");
  for (const std::string& name : Item::NormalizeEditedFields(marks)) {
    const std::size_t f = FieldIndex(name);
    // A field marked without a time (by an older peer) counts as written at the version's
    // last change, the nearest time known.
    v.edited_at[f] = times && times->is_object() ? BodyTime(*times, name.c_str()) : std::nullopt;
    if (!v.edited_at[f]) v.edited_at[f] = BodyTime(body, "UpdatedAt");
  }
  v.pending = GetString(body, "Status") == std::optional<std::string>(kStatusPending);
  for (std::size_t f = 0; f < kEditableFieldCount; ++f) {
    const Json* value = Member(body, kEditableMembers[f]);
    v.fields[f] = value ? DumpJson(*value) : "null";
    rest.erase(kEditableMembers[f]);
  }
  for (const char* key : {"EditedFields", "EditedAt", "Status"}) rest.erase(key);
  v.rest = DumpJson(rest);
  return v;
}

// The merged item body: the side the verdict takes the other members from, with its choices.
std::string MergedBody(const SyncVerdict& verdict, const Json& stored, const Json& incoming) {
  Json out = verdict.rest_from_incoming ? incoming : stored;
  for (std::size_t f = 0; f < kEditableFieldCount; ++f) {
    const Json& side = verdict.field_from_incoming[f] ? incoming : stored;
    const Json* value = Member(side, kEditableMembers[f]);
    out[kEditableMembers[f]] = value ? *value : Json(nullptr);
  }
  const Json* status = Member(verdict.status_from_incoming ? incoming : stored, "Status");
  out["Status"] = status ? *status : Json(nullptr);
  out["UpdatedAt"] = FormatWireInstant(verdict.time);
  Json marks = Json::array(), times = Json::object();
  for (std::size_t f = 0; f < kEditableFieldCount; ++f) {
    if (!verdict.edited_at[f]) continue;
    marks.push_back(kEditableFields[f]);
    times[kEditableFields[f]] = FormatWireInstant(*verdict.edited_at[f]);
  }
  out["EditedFields"] = marks.empty() ? Json() : marks;
  out["EditedAt"] = times.empty() ? Json() : times;
  return DumpJson(out);
}

std::optional<std::string> StoredName(const std::string& item_body) {
  auto j = TryParseJson(item_body);
  if (!j) return std::nullopt;
  return GetString(*j, "StoredName");
}

struct Stored {
  std::int64_t time = 0;
  bool deleted = false;
  std::int64_t size = 0;
  std::string body;
};

// What a pushed entry becomes: refused (the stored version stands), or stored with this body,
// time and deletion state.
struct Judged {
  bool keep = false;
  std::string body;
  std::int64_t time = 0;
  bool deleted = false;
  bool merged = false;  // a version of both sides, which the pusher does not hold
};

Judged Judge(const SyncPush& p, const std::optional<Stored>& stored) {
  Judged out{true, p.body, p.time, p.deleted, false};
  if (!stored) return out;
  switch (p.stream) {
    case SyncStream::kChat:
      out.keep = false;  // the first message of an id stands
      return out;
    case SyncStream::kFiles:
    case SyncStream::kProfile:
      out.keep = p.time > stored->time;
      return out;
    case SyncStream::kItems:
    case SyncStream::kRelations:
      break;
  }
  const Json before = ParsedBody(stored->body), pushed = ParsedBody(p.body);
  const SyncVerdict verdict =
      UserEditsThenNewerWins(VersionOf(p.stream, before, stored->time, stored->deleted),
                             VersionOf(p.stream, pushed, p.time, p.deleted), ServerCopy::kStored);
  switch (verdict.outcome) {
    case SyncOutcome::kKeepStored:
      out.keep = false;
      break;
    case SyncOutcome::kTakeIncoming:
      break;
    case SyncOutcome::kMerge:
      out.body = MergedBody(verdict, before, pushed);
      out.time = verdict.time.time_since_epoch().count();
      out.deleted = false;
      out.merged = true;
      break;
  }
  return out;
}

}  // namespace

// One round's work in one write transaction, stage by stage.
class SyncLedger::RoundWork {
 public:
  RoundWork(Connection& c, const std::string& account_id, std::int64_t quota_bytes,
            const std::array<std::int64_t, kSyncStreams>& since)
      : c_(c), account_(account_id), quota_bytes_(quota_bytes), since_(since) {}

  // The entries after the request's positions, as the account stood before this round's
  // pushes, within the reply's budget.
  void Pull() {
    std::size_t reply_bytes = 0;
    bool reply_empty = true;
    for (SyncStream s :
         {SyncStream::kItems, SyncStream::kChat, SyncStream::kFiles, SyncStream::kRelations}) {
      const int i = Index(s);
      auto st = c_.Prepare(
          "SELECT seq, key, body, size, data FROM sync_entries WHERE account_id = ?1 AND "
          "stream = ?2 AND seq > ?3 ORDER BY seq");
      st.Bind(1, account_).Bind(2, i).Bind(3, since_[i]);
      std::int64_t last = since_[i];
      while (st.Step()) {
        std::string body = st.Text(2);
        std::size_t cost = body.size();
        if (s == SyncStream::kFiles) cost += static_cast<std::size_t>((st.Int64(3) + 2) / 3 * 4);
        if (pulled_[i].size() == kPageEntries ||
            (!reply_empty && reply_bytes + cost > kReplyBudget)) {
          cut_at_[i] = last;
          break;
        }
        last = st.Int64(0);
        pulled_[i].emplace_back(
            st.Text(1), s == SyncStream::kFiles ? FileEntry(body, st.Blob(4)) : std::move(body));
        reply_bytes += cost;
        reply_empty = false;
      }
    }
  }

  // Each push judged against the stored entry (items and relations by the sync rule) and,
  // when it stands, stored under the stream's next number.
  void Push(const std::vector<SyncPush>& pushes) {
    for (const SyncPush& p : pushes) {
      const int i = Index(p.stream);
      // The items come first: the files they no longer name go before any file is judged.
      if (p.stream == SyncStream::kFiles && !unnamed_files_.empty()) DropUnnamedFiles();
      const std::optional<Stored> stored = Find(p.stream, p.key);
      const Judged judged = Judge(p, stored);
      if (!judged.keep) {
        Refuse(p, *stored);
      } else if (p.stream != SyncStream::kFiles || FitsQuota(p, stored)) {
        Store(p, stored, judged);
      } else {
        // Left out, and so is an older version that the pusher would pull over its own.
        over_quota_.emplace_back(p.key, static_cast<std::int64_t>(p.data.size()));
        settled_[i].insert(p.key);
      }
    }
  }

  // A refused deletion of an item whose stored version names a file the pusher already pulled
  // sends that file again (under the stream's next number): the pusher removed it.
  void ResendFilesOfRefusedDeletions() {
    const int files = Index(SyncStream::kFiles);
    for (const std::string& name : resend_files_) {
      auto st = c_.Prepare(
          "UPDATE sync_entries SET seq = ?4 WHERE account_id = ?1 AND stream = ?2 AND key = ?3 "
          "AND seq <= ?5 RETURNING body, data");
      st.Bind(1, account_)
          .Bind(2, files)
          .Bind(3, name)
          .Bind(4, Counter(files) + 1)
          .Bind(5, since_[files]);
      if (!st.Step()) continue;
      pulled_[files].emplace_back(name, FileEntry(st.Text(0), st.Blob(1)));
      st.Reset();
      ++Counter(files);
      bumped_[files] = true;
    }
  }

  // A stored file that no live item names any more no longer counts against the quota.
  void DropUnnamedFiles() {
    for (const std::string& name : std::exchange(unnamed_files_, {})) {
      auto named = c_.Prepare(
          "SELECT 1 FROM sync_entries WHERE account_id = ?1 AND stream = ?2 "
          "AND json_extract(body, '$.StoredName') = ?3 AND deleted = 0 LIMIT 1");
      named.Bind(1, account_).Bind(2, Index(SyncStream::kItems)).Bind(3, name);
      if (named.Step()) continue;
      c_.Prepare("DELETE FROM sync_entries WHERE account_id = ?1 AND stream = ?2 AND key = ?3")
          .Bind(1, account_)
          .Bind(2, Index(SyncStream::kFiles))
          .Bind(3, name)
          .Run();
    }
  }

  // Files are judged against the quota after the removals that the round's items make (they
  // come before the files in a request), so that a round that deletes a record and sends a new
  // file in its place fits where the two together would not. A file that does not make the
  // account's files grow (a newer version no larger than the one it replaces) always fits, even
  // when a lowered quota is already exceeded.
  bool FitsQuota(const SyncPush& p, const std::optional<Stored>& stored) {
    const std::int64_t size = static_cast<std::int64_t>(p.data.size());
    const std::int64_t replaced = stored ? stored->size : 0;
    if (size <= replaced) return true;
    return FilesTotal() - replaced + size <= quota_bytes_;
  }

  // What the account's files take once the round is done, for the reply.
  void Usage(SyncRoundResult& result) {
    result.over_quota = std::move(over_quota_);
    result.files_bytes = FilesTotal();
    result.quota_bytes = quota_bytes_;
  }

  void SaveCounters() {
    for (std::size_t i = 0; i < kSyncStreams; ++i) {
      if (!bumped_[i]) continue;
      c_.Prepare(
            "INSERT INTO sync_counters (account_id, stream, seq) VALUES (?1, ?2, ?3) "
            "ON CONFLICT (account_id, stream) DO UPDATE SET seq = excluded.seq")
          .Bind(1, account_)
          .Bind(2, static_cast<int>(i))
          .Bind(3, *counters_[i])
          .Run();
    }
  }

  // The pulled entries less those the pusher holds or gets with the verdict, and the new
  // positions: where the pull was cut, else after this round's pushes.
  void Answer(SyncRoundResult& result) {
    for (std::size_t i = 0; i < kSyncStreams; ++i) {
      for (auto& [key, json] : pulled_[i])
        if (!settled_[i].count(key)) result.entries[i].push_back(std::move(json));
      if (cut_at_[i]) {
        result.positions[i] = *cut_at_[i];
        result.more = true;
      } else {
        result.positions[i] = Counter(static_cast<int>(i));
      }
    }
    result.kept = std::move(verdicts_);
  }

  // Every live link of the account with a deleted record at an end: what was stored before
  // the server settled links.
  void SettleDanglingLinks() {
    std::vector<std::tuple<std::string, std::string, std::int64_t>> links;
    {
      auto st = c_.Prepare(kDanglingLinks);
      st.Bind(1, account_);
      while (st.Step()) links.emplace_back(st.Text(0), st.Text(1), st.Int64(2));
    }
    for (const auto& [key, body, time] : links) SettleLink(key, body, time);
  }

 private:
  void Refuse(const SyncPush& p, const Stored& stored) {
    const int i = Index(p.stream);
    const bool decided = p.stream == SyncStream::kItems || p.stream == SyncStream::kRelations;
    // The pusher takes the stored version, unless it pushed exactly that.
    if (!decided || stored.body == p.body || !settled_[i].insert(p.key).second) return;
    Give(i, p.key, stored.body);
    if (p.stream == SyncStream::kItems && p.deleted && !stored.deleted)
      if (auto name = StoredName(stored.body); name && !name->empty()) resend_files_.insert(*name);
  }

  void Store(const SyncPush& p, const std::optional<Stored>& stored, const Judged& judged) {
    const int i = Index(p.stream);
    const bool decided = p.stream == SyncStream::kItems || p.stream == SyncStream::kRelations;
    std::string body = judged.body;
    if (p.stream == SyncStream::kProfile)
      body = MergeProfile(stored ? std::optional<std::string>(stored->body) : std::nullopt, p.body);
    std::int64_t size = 0;
    if (p.stream == SyncStream::kFiles) size = static_cast<std::int64_t>(p.data.size());
    if (p.stream == SyncStream::kItems && stored && !stored->deleted) {
      auto old_name = StoredName(stored->body);
      if (old_name && !old_name->empty() && (judged.deleted || StoredName(body) != old_name))
        unnamed_files_.insert(*old_name);
    }
    // The pusher holds the version it pushed, or gets it with the verdict, so an older pulled
    // one is left out (a received file would otherwise overwrite the newer one it just sent).
    settled_[i].insert(p.key);
    // A key that got a verdict earlier in this round gets the version that stands now too.
    if (decided && (p.restamped || judged.merged || given_[i].count(p.key))) Give(i, p.key, body);
    Write(p.stream, p.key, judged.time, judged.deleted, body,
          p.stream == SyncStream::kFiles ? std::optional<std::string_view>(p.data) : std::nullopt,
          size);
    if (p.stream == SyncStream::kItems && judged.deleted && !(stored && stored->deleted))
      SettleLinksOf(p.key);
    if (p.stream == SyncStream::kRelations && !judged.deleted) SettleLink(p.key, body, judged.time);
  }

  // Stores one entry under the stream's next number.
  void Write(SyncStream stream, const std::string& key, std::int64_t time, bool deleted,
             const std::string& body, std::optional<std::string_view> data, std::int64_t size) {
    const int i = Index(stream);
    const std::int64_t seq = ++Counter(i);
    bumped_[i] = true;
    auto st = c_.Prepare(
        "INSERT INTO sync_entries (account_id, stream, key, seq, time, deleted, body, data, size) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT (account_id, stream, key) DO UPDATE SET seq = excluded.seq, "
        "time = excluded.time, deleted = excluded.deleted, body = excluded.body, "
        "data = excluded.data, size = excluded.size");
    st.Bind(1, account_)
        .Bind(2, i)
        .Bind(3, key)
        .Bind(4, seq)
        .Bind(5, time)
        .Bind(6, deleted ? 1 : 0);
    st.Bind(7, body);
    if (data)
      st.BindBlob(8, *data);
    else
      st.BindNull(8);
    st.Bind(9, size);
    st.Run();
  }

  // The pusher takes this version of the key whatever its time says (KeptItems, KeptRelations).
  void Give(int i, const std::string& key, const std::string& body) {
    verdicts_[i].push_back(body);
    given_[i].insert(key);
  }

  // A change the server makes itself: every device gets it, the pusher with the verdict.
  void WriteDerived(SyncStream stream, const std::string& key, std::int64_t time, bool deleted,
                    const std::string& body) {
    const int i = Index(stream);
    settled_[i].insert(key);
    Give(i, key, body);
    Write(stream, key, time, deleted, body, std::nullopt, 0);
  }

  // The record a link to `record` stands for: the record while its entry is live (or not here),
  // the record a merge took it into (through later merges too), nothing once it is deleted.
  std::optional<std::string> LinkTarget(const std::string& record) {
    std::string id = record;
    for (int hop = 0; hop < kMaxMergeHops; ++hop) {
      auto st = c_.Prepare(
          "SELECT deleted, body FROM sync_entries WHERE account_id = ?1 AND stream = ?2 AND "
          "key = ?3");
      st.Bind(1, account_).Bind(2, Index(SyncStream::kItems)).Bind(3, id);
      if (!st.Step() || st.Int64(0) == 0) return id;
      auto merged = GetString(ParsedBody(st.Text(1)), "MergedInto");
      if (!merged || merged->empty()) return std::nullopt;
      id = *merged;
    }
    return std::nullopt;
  }

  // A time for a change the server makes to a version of `previous`: now, or just after it.
  static std::int64_t StampAfter(std::int64_t previous) {
    return std::max(FloorToMicros(NowUtc()).time_since_epoch().count(), previous + kMicrosecond);
  }

  // A live relation whose end is a deleted record ends; when that record went into a merged
  // one, the link goes on from there (unless the merged record's own link was removed after
  // this one was made, or the link would join a record to itself).
  void SettleLink(const std::string& key, const std::string& body, std::int64_t time) {
    Json relation = ParsedBody(body);
    const std::string from = GetString(relation, "FromRecordId").value_or("");
    const std::string to = GetString(relation, "ToRecordId").value_or("");
    const std::string type = GetString(relation, "RelationType").value_or("");
    if (from.empty() || to.empty() || type.empty()) return;
    const auto from_target = LinkTarget(from), to_target = LinkTarget(to);
    if (from_target == from && to_target == to) return;
    const std::int64_t ended_at = StampAfter(time);
    Json ended = relation;
    ended["UpdatedAt"] = ended["DeletedAt"] = FormatWireInstant(Instant{Ticks{ended_at}});
    ended["Deleted"] = true;
    WriteDerived(SyncStream::kRelations, key, ended_at, true, DumpJson(ended));
    if (!from_target || !to_target || *from_target == *to_target) return;

    const std::string moved_key =
        RelationRepository::CanonicalId(account_, *from_target, *to_target, type);
    std::optional<Stored> existing = Find(SyncStream::kRelations, moved_key);
    if (existing && (!existing->deleted || existing->time >= time)) return;
    const std::int64_t at = StampAfter(existing ? existing->time : time);
    Json moved = relation;
    moved["RelationId"] = moved_key;
    moved["FromRecordId"] = *from_target;
    moved["ToRecordId"] = *to_target;
    moved["UpdatedAt"] = FormatWireInstant(Instant{Ticks{at}});
    moved["Deleted"] = false;
    moved["DeletedAt"] = nullptr;
    WriteDerived(SyncStream::kRelations, moved_key, at, false, DumpJson(moved));
  }

  // The live links of a record whose deletion was just stored.
  void SettleLinksOf(const std::string& record) {
    std::vector<std::tuple<std::string, std::string, std::int64_t>> links;
    {
      auto st = c_.Prepare(
          "SELECT key, body, time FROM sync_entries WHERE account_id = ?1 AND stream = ?2 AND "
          "deleted = 0 AND (json_extract(body, '$.FromRecordId') = ?3 OR "
          "json_extract(body, '$.ToRecordId') = ?3)");
      st.Bind(1, account_).Bind(2, Index(SyncStream::kRelations)).Bind(3, record);
      while (st.Step()) links.emplace_back(st.Text(0), st.Text(1), st.Int64(2));
    }
    for (const auto& [key, body, time] : links) SettleLink(key, body, time);
  }

  std::optional<Stored> Find(SyncStream stream, const std::string& key) {
    auto find = c_.Prepare(
        "SELECT time, deleted, size, body FROM sync_entries WHERE account_id = ?1 AND "
        "stream = ?2 AND key = ?3");
    find.Bind(1, account_).Bind(2, Index(stream)).Bind(3, key);
    if (!find.Step()) return std::nullopt;
    return Stored{find.Int64(0), find.Int64(1) != 0, find.Int64(2), find.Text(3)};
  }

  std::int64_t& Counter(int i) {
    if (!counters_[i]) {
      auto st = c_.Prepare("SELECT seq FROM sync_counters WHERE account_id = ?1 AND stream = ?2");
      st.Bind(1, account_).Bind(2, i);
      counters_[i] = st.Step() ? st.Int64(0) : 0;
    }
    return *counters_[i];
  }

  std::int64_t FilesTotal() {
    auto st = c_.Prepare(
        "SELECT COALESCE(SUM(size), 0) FROM sync_entries WHERE account_id = ?1 AND stream = ?2");
    st.Bind(1, account_).Bind(2, Index(SyncStream::kFiles));
    return st.Step() ? st.Int64(0) : std::int64_t{0};
  }

  Connection& c_;
  const std::string& account_;
  const std::int64_t quota_bytes_;
  const std::array<std::int64_t, kSyncStreams>& since_;

  std::array<std::optional<std::int64_t>, kSyncStreams> cut_at_;
  std::array<std::vector<std::pair<std::string, std::string>>, kSyncStreams> pulled_;  // key, JSON
  std::array<std::optional<std::int64_t>, kSyncStreams> counters_;
  std::array<bool, kSyncStreams> bumped_{};
  // Keys whose pushed version was stored, or that get a verdict.
  std::array<std::set<std::string>, kSyncStreams> settled_;
  std::array<std::vector<std::string>, kSyncStreams> verdicts_;
  std::array<std::set<std::string>, kSyncStreams> given_;  // keys with a verdict in verdicts_
  std::set<std::string> unnamed_files_;  // named by a replaced item version, perhaps by no live one
  std::set<std::string> resend_files_;   // named by the stored winner of a refused deletion
  std::vector<std::pair<std::string, std::int64_t>> over_quota_;  // files left out, and their size
};

SyncLedger::SyncLedger(const std::filesystem::path& data_dir, std::int64_t quota_bytes)
    : quota_bytes_(quota_bytes),
      pool_(std::make_unique<ConnectionPool>((data_dir / AccountStore::kFileName).string(),
                                             SetUpServerConnection)) {
  SettleDanglingLinks();
}

void SyncLedger::SettleDanglingLinks() {
  Connection c = pool_->Take();
  std::vector<std::string> accounts;
  {
    auto st = c.Prepare(kDanglingAccounts);
    while (st.Step()) accounts.push_back(st.Text(0));
  }
  for (const std::string& account : accounts) {
    Transaction tx(c);
    const std::array<std::int64_t, kSyncStreams> since{};
    RoundWork work(c, account, quota_bytes_, since);
    work.SettleDanglingLinks();
    work.SaveCounters();
    tx.Commit();
  }
}

SyncLedger::~SyncLedger() = default;

SyncRoundResult SyncLedger::Round(const std::string& account_id, const std::string& username,
                                  const std::array<std::int64_t, kSyncStreams>& since,
                                  const std::vector<SyncPush>& pushes, bool profile_pushed) {
  SyncRoundResult result;
  Connection c = pool_->Take();
  Transaction tx(c);
  RoundWork work(c, account_id, quota_bytes_, since);
  work.Pull();
  work.Push(pushes);
  work.ResendFilesOfRefusedDeletions();
  work.DropUnnamedFiles();
  work.SaveCounters();
  work.Answer(result);
  work.Usage(result);
  result.profile = Profile(c, account_id, username, since, profile_pushed);
  tx.Commit();
  return result;
}

std::optional<std::string> SyncLedger::Profile(Connection& c, const std::string& account_id,
                                               const std::string& username,
                                               const std::array<std::int64_t, kSyncStreams>& since,
                                               bool profile_pushed) {
  const int i = Index(SyncStream::kProfile);
  auto st = c.Prepare("SELECT seq, body FROM sync_entries WHERE account_id = ?1 AND stream = ?2");
  st.Bind(1, account_id).Bind(2, i);
  if (!st.Step() || !(st.Int64(0) > since[i] || profile_pushed)) return std::nullopt;
  Json profile = TryParseJson(st.Text(1)).value_or(Json::object());
  if (!profile.is_object()) profile = Json::object();
  profile["Username"] = username;
  return DumpJson(profile);
}

}  // namespace engram::server
