#include "sync_ledger.h"

#include <set>
#include <utility>

#include "account_store.h"
#include "storage/connection_pool.h"
#include "storage/sqlite.h"
#include "util/crypto.h"
#include "util/json.h"

namespace engram::server {
namespace {

int Index(SyncStream s) { return static_cast<int>(s); }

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

// Two item or relation bodies that differ at most in their times hold the same version: a
// repeated push of what is stored, perhaps restamped since by the server's clock.
bool SameVersion(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto x = TryParseJson(a), y = TryParseJson(b);
  if (!x || !y || !x->is_object() || !y->is_object()) return false;
  for (Json* j : {&*x, &*y})
    for (const char* key : {"CreatedAt", "UpdatedAt", "DeletedAt"}) j->erase(key);
  return *x == *y;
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

}  // namespace

SyncLedger::SyncLedger(const std::filesystem::path& data_dir, std::int64_t quota_bytes)
    : quota_bytes_(quota_bytes),
      pool_(std::make_unique<ConnectionPool>((data_dir / AccountStore::kFileName).string(),
                                             SetUpServerConnection)) {}

SyncLedger::~SyncLedger() = default;

SyncRoundResult SyncLedger::Round(const std::string& account_id, const std::string& username,
                                  const std::array<std::int64_t, kSyncStreams>& since,
                                  const std::vector<SyncPush>& pushes, bool profile_pushed) {
  SyncRoundResult result;
  Connection c = pool_->Take();
  Transaction tx(c);

  // ---- Pull, as the account stood before this round's pushes ----
  std::array<std::optional<std::int64_t>, kSyncStreams> cut_at;
  std::array<std::vector<std::pair<std::string, std::string>>, kSyncStreams> pulled;  // key, JSON
  std::size_t reply_bytes = 0;
  bool reply_empty = true;
  for (SyncStream s :
       {SyncStream::kItems, SyncStream::kChat, SyncStream::kFiles, SyncStream::kRelations}) {
    const int i = Index(s);
    auto st = c.Prepare(
        "SELECT seq, key, body, size, data FROM sync_entries WHERE account_id = ?1 AND stream = ?2 "
        "AND seq > ?3 "
        "ORDER BY seq");
    st.Bind(1, account_id).Bind(2, i).Bind(3, since[i]);
    std::int64_t last = since[i];
    while (st.Step()) {
      std::string body = st.Text(2);
      std::size_t cost = body.size();
      if (s == SyncStream::kFiles) cost += static_cast<std::size_t>((st.Int64(3) + 2) / 3 * 4);
      if (pulled[i].size() == kPageEntries || (!reply_empty && reply_bytes + cost > kReplyBudget)) {
        cut_at[i] = last;
        break;
      }
      last = st.Int64(0);
      pulled[i].emplace_back(
          st.Text(1), s == SyncStream::kFiles ? FileEntry(body, st.Blob(4)) : std::move(body));
      reply_bytes += cost;
      reply_empty = false;
    }
  }

  // ---- Push ----
  std::array<std::optional<std::int64_t>, kSyncStreams> counters;
  auto counter = [&](int i) -> std::int64_t& {
    if (!counters[i]) {
      auto st = c.Prepare("SELECT seq FROM sync_counters WHERE account_id = ?1 AND stream = ?2");
      st.Bind(1, account_id).Bind(2, i);
      counters[i] = st.Step() ? st.Int64(0) : 0;
    }
    return *counters[i];
  };
  std::array<bool, kSyncStreams> bumped{};
  // Keys whose pushed version was kept, or that get a verdict: the pusher holds the version (or
  // gets it with the verdict), so an older pulled one is left out (a received file would
  // otherwise overwrite the newer one it just sent).
  std::array<std::set<std::string>, kSyncStreams> kept;
  std::set<std::string> unnamed_files;  // named by a replaced item version, perhaps by no live one
  std::set<std::string> resend_files;   // named by the stored winner of a refused deletion

  auto files_total = [&] {
    auto st = c.Prepare(
        "SELECT COALESCE(SUM(size), 0) FROM sync_entries WHERE account_id = ?1 AND stream = ?2");
    st.Bind(1, account_id).Bind(2, Index(SyncStream::kFiles));
    return st.Step() ? st.Int64(0) : std::int64_t{0};
  };
  std::optional<std::int64_t> files_before;  // taken before the first kept file

  auto find = c.Prepare(
      "SELECT time, deleted, size, body FROM sync_entries WHERE account_id = ?1 AND stream = ?2 "
      "AND key = ?3");
  auto upsert = c.Prepare(
      "INSERT INTO sync_entries (account_id, stream, key, seq, time, deleted, body, data, size) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
      "ON CONFLICT (account_id, stream, key) DO UPDATE SET seq = excluded.seq, time = "
      "excluded.time, "
      "deleted = excluded.deleted, body = excluded.body, data = excluded.data, size = "
      "excluded.size");
  for (const SyncPush& p : pushes) {
    const int i = Index(p.stream);
    std::optional<Stored> stored;
    find.Reset();
    find.Bind(1, account_id).Bind(2, i).Bind(3, p.key);
    if (find.Step())
      stored = Stored{find.Int64(0), find.Int64(1) != 0, find.Int64(2), find.Text(3)};
    find.Reset();
    bool keep = false;
    const bool decided = p.stream == SyncStream::kItems || p.stream == SyncStream::kRelations;
    switch (p.stream) {
      case SyncStream::kChat:
        keep = !stored;
        break;
      case SyncStream::kItems:
      case SyncStream::kRelations:
        keep =
            !stored ||
            ((p.time > stored->time || (p.time == stored->time && p.deleted && !stored->deleted)) &&
             !SameVersion(stored->body, p.body));
        break;
      case SyncStream::kFiles:
      case SyncStream::kProfile:
        keep = !stored || p.time > stored->time;
        break;
    }
    if (!keep) {
      // Refused: the pusher takes the stored version, unless it pushed exactly that.
      if (decided && stored->body != p.body && kept[i].insert(p.key).second) {
        result.kept[i].push_back(stored->body);
        if (p.stream == SyncStream::kItems && p.deleted && !stored->deleted)
          if (auto name = StoredName(stored->body); name && !name->empty())
            resend_files.insert(*name);
      }
      continue;
    }
    std::string body = p.body;
    if (p.stream == SyncStream::kProfile)
      body = MergeProfile(stored ? std::optional<std::string>(stored->body) : std::nullopt, p.body);
    std::int64_t size = 0;
    if (p.stream == SyncStream::kFiles) {
      size = static_cast<std::int64_t>(p.data.size());
      if (!files_before) files_before = files_total();
    }
    if (p.stream == SyncStream::kItems && stored && !stored->deleted) {
      auto old_name = StoredName(stored->body);
      if (old_name && !old_name->empty() && (p.deleted || StoredName(p.body) != old_name))
        unnamed_files.insert(*old_name);
    }
    std::int64_t seq = ++counter(i);
    bumped[i] = true;
    kept[i].insert(p.key);
    if (decided && p.restamped) result.kept[i].push_back(body);
    Statement& st = upsert;
    st.Reset();
    st.Bind(1, account_id)
        .Bind(2, i)
        .Bind(3, p.key)
        .Bind(4, seq)
        .Bind(5, p.time)
        .Bind(6, p.deleted ? 1 : 0);
    st.Bind(7, body);
    if (p.stream == SyncStream::kFiles)
      st.BindBlob(8, p.data);
    else
      st.BindNull(8);
    st.Bind(9, size);
    st.Run();
  }
  for (const std::string& name : resend_files) {
    const int files = Index(SyncStream::kFiles);
    auto st = c.Prepare(
        "UPDATE sync_entries SET seq = ?4 WHERE account_id = ?1 AND stream = ?2 AND key = ?3 AND "
        "seq <= ?5 "
        "RETURNING body, data");
    st.Bind(1, account_id)
        .Bind(2, files)
        .Bind(3, name)
        .Bind(4, counter(files) + 1)
        .Bind(5, since[files]);
    if (!st.Step()) continue;
    pulled[files].emplace_back(name, FileEntry(st.Text(0), st.Blob(1)));
    st.Reset();
    ++counter(files);
    bumped[files] = true;
  }
  for (const std::string& name : unnamed_files) {
    auto named = c.Prepare(
        "SELECT 1 FROM sync_entries WHERE account_id = ?1 AND stream = ?2 "
        "AND json_extract(body, '$.StoredName') = ?3 AND deleted = 0 LIMIT 1");
    named.Bind(1, account_id).Bind(2, Index(SyncStream::kItems)).Bind(3, name);
    if (named.Step()) continue;
    c.Prepare("DELETE FROM sync_entries WHERE account_id = ?1 AND stream = ?2 AND key = ?3")
        .Bind(1, account_id)
        .Bind(2, Index(SyncStream::kFiles))
        .Bind(3, name)
        .Run();
  }
  // Checked once the round's removals are done: a round that deletes a record and sends a new
  // file in its place fits where the two together would not. A round that adds nothing passes
  // even when a lowered quota is already exceeded.
  if (files_before) {
    std::int64_t after = files_total();
    if (after > quota_bytes_ && after > *files_before) throw SyncQuotaExceeded{quota_bytes_};
  }
  for (std::size_t i = 0; i < kSyncStreams; ++i) {
    if (!bumped[i]) continue;
    c.Prepare(
         "INSERT INTO sync_counters (account_id, stream, seq) VALUES (?1, ?2, ?3) "
         "ON CONFLICT (account_id, stream) DO UPDATE SET seq = excluded.seq")
        .Bind(1, account_id)
        .Bind(2, static_cast<int>(i))
        .Bind(3, *counters[i])
        .Run();
  }

  // ---- Positions and the profile, after the pushes ----
  for (std::size_t i = 0; i < kSyncStreams; ++i) {
    for (auto& [key, json] : pulled[i])
      if (!kept[i].count(key)) result.entries[i].push_back(std::move(json));
  }
  for (std::size_t i = 0; i < kSyncStreams; ++i) {
    if (cut_at[i]) {
      result.positions[i] = *cut_at[i];
      result.more = true;
    } else {
      result.positions[i] = counter(static_cast<int>(i));
    }
  }
  {
    const int i = Index(SyncStream::kProfile);
    auto st = c.Prepare("SELECT seq, body FROM sync_entries WHERE account_id = ?1 AND stream = ?2");
    st.Bind(1, account_id).Bind(2, i);
    if (st.Step() && (st.Int64(0) > since[i] || profile_pushed)) {
      Json profile = TryParseJson(st.Text(1)).value_or(Json::object());
      if (!profile.is_object()) profile = Json::object();
      profile["Username"] = username;
      result.profile = DumpJson(profile);
    }
  }
  tx.Commit();
  return result;
}

}  // namespace engram::server
