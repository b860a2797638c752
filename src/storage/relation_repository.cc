/*
 * Keeps one user's record links in the relations table, each operation taking one snapshot of the
 * user id and binding it in every statement. Rows are never removed here: ending a link sets
 * deleted_at, and adding it again clears that. Local changes run in a write transaction and take a
 * new change_seq, which ListChangedAfter pages through to find what to push. UpsertSynced stores
 * incoming rows with change_seq 0, so a pull is not pushed back as a local change.
 */
#include "storage/relation_repository.h"

#include "storage/db.h"
#include "storage/sync_verdict.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {
namespace {

// Read finds these columns by name, so their order is free, but it throws if one of them is
// dropped from the list.
constexpr const char* kColumns =
    "relation_id, user_id, from_record_id, to_record_id, relation_type, project_id, event_id, "
    "created_at, "
    "updated_at, deleted_at";

// Both records of a relation row exist for the user (a deleted record's links count nowhere).
constexpr const char* kBothEndsLive =
    "EXISTS (SELECT 1 FROM items WHERE items.id = relations.from_record_id AND items.user_id = "
    ":uid) AND "
    "EXISTS (SELECT 1 FROM items WHERE items.id = relations.to_record_id AND items.user_id = :uid)";

std::string Select(const std::string& tail) {
  return std::string("SELECT ") + kColumns + " FROM relations " + tail;
}

// Runs the statement to its end, so parameters must be bound first. A row that Read rejects throws
// and the whole list is lost.
std::vector<RecordRelation> ReadAll(Statement& st) {
  std::vector<RecordRelation> out;
  while (st.Step()) out.push_back(RelationRepository::Read(st));
  return out;
}

// Matches deleted links too, which is how Add finds one to revive. Direction counts: a link from A
// to B is not found when asked for B to A.
std::optional<RecordRelation> FindByEnds(Connection& c, const std::string& uid,
                                         const std::string& from, const std::string& to,
                                         const std::string& type) {
  auto st =
      c.Prepare(Select("WHERE user_id = :uid AND from_record_id = :from AND to_record_id = :to AND "
                       "relation_type = :type "
                       "LIMIT 1"));
  st.Bind(":uid", uid).Bind(":from", from).Bind(":to", to).Bind(":type", type);
  if (!st.Step()) return std::nullopt;
  return RelationRepository::Read(st);
}

std::optional<std::string> IsoOpt(const std::optional<Instant>& t) {
  return t ? std::optional<std::string>(Db::Iso(*t)) : std::nullopt;
}

}  // namespace

// Ids and the type must be present and not NULL, or this throws; the other columns may be absent
// values. It only reads the current row, so the caller must have stepped the statement onto one.
RecordRelation RelationRepository::Read(const Statement& row) {
  auto col = [&](const char* name) {
    int i = row.ColumnIndex(name);
    if (i < 0) throw std::runtime_error(std::string("relation column missing: ") + name);
    return i;
  };
  auto required = [&](const char* name) {
    int i = col(name);
    if (row.IsNull(i)) throw std::runtime_error(std::string("relation ") + name + " is NULL");
    return row.Text(i);
  };
  RecordRelation r;
  r.RelationId = required("relation_id");
  r.UserId = row.OptText(col("user_id"));
  r.FromRecordId = required("from_record_id");
  r.ToRecordId = required("to_record_id");
  r.RelationType = required("relation_type");
  r.ProjectId = row.OptText(col("project_id"));
  r.EventId = row.OptText(col("event_id"));
  auto created = Db::ParseUtc(row.OptText(col("created_at")));
  r.CreatedAt = created.value_or(NowUtc());
  auto updated = Db::ParseUtc(row.OptText(col("updated_at")));
  // A missing update time takes the creation time before the clock: with created_at on Monday and
  // no updated_at, both read as Monday.
  r.UpdatedAt = updated ? *updated : created.value_or(NowUtc());
  r.DeletedAt = Db::ParseUtc(row.OptText(col("deleted_at")));
  return r;
}

// The separator keeps neighbouring parts apart: "ab" to "c" and "a" to "bc" would otherwise join
// to the same text and share an id. Changing the order, the separator or the length gives existing
// links new ids, and two devices would no longer agree on them.
std::string RelationRepository::CanonicalId(const std::string& uid, const std::string& from,
                                            const std::string& to, const std::string& type) {
  std::string text = uid;
  for (const std::string* part : {&from, &to, &type}) {
    text.push_back(kIdSeparator);
    text += *part;
  }
  return Sha256Hex(text).substr(0, 32);
}

std::string RelationRepository::CanonicalId(const std::string& from, const std::string& to,
                                            const std::string& type) const {
  return CanonicalId(scope_.Uid(), from, to, type);
}

// Checks the ends, then takes one of three ways: return an unchanged live link, revive or update
// the one found, or insert a new one. An early return before Commit rolls the transaction back.
std::optional<RecordRelation> RelationRepository::Add(
    const std::string& from, const std::string& to, const std::string& type,
    const std::optional<std::string>& project_id,
    const std::optional<std::string>& event_id) const {
  // Equal ends must be refused before the count below, which would find one row for them instead
  // of two.
  if (IsBlank(from) || IsBlank(to) || from == to || !RelationTypes::IsValid(type))
    return std::nullopt;
  const std::string uid = scope_.Uid();
  Db::RecordWrite counted;
  auto c = Db::Open();
  // The ends checked are the ends linked, and a revived link is the link found.
  Transaction tx(c);
  {
    auto st = c.Prepare("SELECT COUNT(*) FROM items WHERE user_id = :uid AND id IN (:from, :to)");
    st.Bind(":uid", uid).Bind(":from", from).Bind(":to", to);
    // One end missing, or owned by another user, leaves the count at 1.
    if (!st.Step() || st.Int64(0) < 2) return std::nullopt;
  }
  if (auto existing = FindByEnds(c, uid, from, to, type)) {
    // Added again: the link is as this call describes it, live and with its project and event.
    if (existing->IsLive() && existing->ProjectId == project_id && existing->EventId == event_id)
      return existing;
    const Instant stamp = Db::StampAfter(existing->UpdatedAt);
    // The row keeps its relation_id, which may be one adopted from the server and not the one
    // CanonicalId would compute.
    auto st = c.Prepare(
        "UPDATE relations SET deleted_at = NULL, project_id = :project, event_id = :event, "
        "updated_at = :now, "
        "change_seq = :seq WHERE relation_id = :rid AND user_id = :uid");
    st.Bind(":project", project_id).Bind(":event", event_id);
    st.Bind(":now", Db::Iso(stamp)).Bind(":seq", Db::NextChangeSeq(c));
    st.Bind(":rid", existing->RelationId).Bind(":uid", uid);
    st.Run();
    tx.Commit();
    // The copy in memory is brought in line with the row only after the commit, which saves a
    // second read; stamp is the same value that was bound above.
    existing->DeletedAt.reset();
    existing->ProjectId = project_id;
    existing->EventId = event_id;
    existing->UpdatedAt = stamp;
    return existing;
  }
  {
    // A concurrent Add of the same link computes the same id; the second insert is a no-op.
    auto st = c.Prepare(
        "INSERT INTO relations (relation_id, user_id, from_record_id, to_record_id, relation_type, "
        "project_id, "
        "event_id, created_at, updated_at, deleted_at, change_seq) VALUES (:rid, :uid, :from, :to, "
        ":type, "
        ":project, :event, :now, :now, NULL, :seq) ON CONFLICT(relation_id) DO NOTHING");
    st.Bind(":rid", CanonicalId(uid, from, to, type))
        .Bind(":uid", uid)
        .Bind(":from", from)
        .Bind(":to", to);
    st.Bind(":type", type).Bind(":project", project_id).Bind(":event", event_id);
    // One :now fills both created_at and updated_at, so a new link starts with the two equal.
    st.Bind(":now", Db::IsoNow()).Bind(":seq", Db::NextChangeSeq(c));
    st.Run();
  }
  // Read back by its ends, because the insert may have done nothing; the caller gets the row as
  // stored, still within the transaction.
  auto added = FindByEnds(c, uid, from, to, type);
  tx.Commit();
  return added;
}

std::vector<RecordRelation> RelationRepository::ListFor(const std::string& record_id) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  // Two halves, so that each end is found through its own index.
  auto st = c.Prepare(
      Select("WHERE user_id = :uid AND from_record_id = :id AND deleted_at IS NULL") + " UNION " +
      Select("WHERE user_id = :uid AND to_record_id = :id AND deleted_at IS NULL") +
      " ORDER BY created_at, relation_id");
  // A name used in both halves is a single parameter in SQLite, so one Bind serves both. UNION
  // also drops identical rows, so a link would be listed once even if it matched both halves.
  st.Bind(":uid", uid).Bind(":id", record_id);
  return ReadAll(st);
}

std::pair<std::vector<RelationRepository::MetaItem>, std::vector<RelationRepository::MetaItem>>
RelationRepository::ListMeta() const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  // Runs one grouped count per column, since a column name cannot be a bound parameter. Three live
  // links carrying p1, p1 and p2 give (p1, 2), (p2, 1); equal counts are ordered by id.
  auto list = [&](const char* column) {
    // The column is one of the two fixed names below, never an argument.
    const std::string col = column;
    auto st =
        c.Prepare("SELECT " + col + ", COUNT(*) AS n FROM relations WHERE user_id = :uid AND " +
                  "deleted_at IS NULL AND " + col + " IS NOT NULL AND " + col + " <> '' AND " +
                  kBothEndsLive + " GROUP BY " + col + " ORDER BY n DESC, " + col);
    st.Bind(":uid", uid);
    std::vector<MetaItem> out;
    while (st.Step()) out.push_back(MetaItem{st.Text(0), static_cast<int>(st.Int64(1))});
    return out;
  };
  auto projects = list("project_id");
  auto events = list("event_id");
  return {std::move(projects), std::move(events)};
}

// An unknown id, another user's link and one already deleted all give false and write nothing, so
// a repeated call does not stamp or number the link again.
bool RelationRepository::Delete(const std::string& relation_id) const {
  const std::string uid = scope_.Uid();
  Db::RecordWrite counted;
  auto c = Db::Open();
  // Stamped and numbered under the write lock, in the transaction that commits the change.
  Transaction tx(c);
  std::optional<Instant> previous;
  {
    auto st = c.Prepare(
        "SELECT updated_at FROM relations WHERE relation_id = :rid AND user_id = :uid AND "
        "deleted_at IS NULL");
    st.Bind(":rid", relation_id).Bind(":uid", uid);
    if (!st.Step()) return false;
    previous = Db::ParseUtc(st.OptText(0));
  }
  auto st = c.Prepare(
      "UPDATE relations SET deleted_at = :now, updated_at = :now, change_seq = :seq "
      "WHERE relation_id = :rid AND user_id = :uid AND deleted_at IS NULL");
  // The single :now makes deleted_at and updated_at equal, and the new number puts the deletion in
  // the next push batch.
  st.Bind(":now", Db::Iso(Db::StampAfter(previous))).Bind(":seq", Db::NextChangeSeq(c));
  st.Bind(":rid", relation_id).Bind(":uid", uid);
  st.Run();
  const bool deleted = c.Changes() > 0;
  tx.Commit();
  return deleted;
}

int RelationRepository::EndAllFor(const std::string& record_id) const {
  Db::RecordWrite counted;
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  // Each ending is stamped and numbered under the write lock, as a removal by hand is.
  Transaction tx(c);
  // The links are collected before the first update, because changing rows of a table while a
  // SELECT still steps over it can skip or repeat some.
  std::vector<std::pair<std::string, std::optional<Instant>>> live;
  {
    auto st = c.Prepare(
        "SELECT relation_id, updated_at FROM relations WHERE user_id = :uid AND deleted_at IS NULL "
        "AND (from_record_id = :id OR to_record_id = :id)");
    st.Bind(":uid", uid).Bind(":id", record_id);
    while (st.Step()) live.emplace_back(st.Text(0), Db::ParseUtc(st.OptText(1)));
  }
  // No deleted_at test is needed here: the ids were read as live in this same transaction.
  auto st = c.Prepare(
      "UPDATE relations SET deleted_at = :now, updated_at = :now, change_seq = :seq "
      "WHERE relation_id = :rid AND user_id = :uid");
  for (const auto& [relation_id, previous] : live) {
    // SQLite refuses new bindings on a statement that has run until it is reset. The open
    // transaction keeps the write lock held across the reset.
    st.Reset();
    st.Bind(":now", Db::Iso(Db::StampAfter(previous))).Bind(":seq", Db::NextChangeSeq(c));
    st.Bind(":rid", relation_id).Bind(":uid", uid);
    st.Run();
  }
  tx.Commit();
  return static_cast<int>(live.size());
}

// Times are compared as stored text, so the order holds only while each updated_at is in the one
// sortable form that Db::Iso writes.
std::vector<RecordRelation> RelationRepository::ListChangedSince(Instant since, int limit) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  std::vector<RecordRelation> out;
  std::string last_time, last_id;
  {
    auto st =
        c.Prepare(Select("WHERE user_id = :uid AND updated_at > :since ORDER BY updated_at ASC, "
                         "relation_id ASC LIMIT :n"));
    st.Bind(":uid", uid).Bind(":since", Db::Iso(since)).Bind(":n", limit);
    while (st.Step()) {
      // The stored text is kept, not the parsed time, so that the equality test in the second
      // query matches exactly.
      last_time = st.Text(st.ColumnIndex("updated_at"));
      last_id = st.Text(st.ColumnIndex("relation_id"));
      out.push_back(Read(st));
    }
  }
  // A caller that resumes from the last time would miss rows sharing it. With limit 2 and times 1,
  // 2, 2, 3, the first query gives 1, 2 and the second adds the other 2, so resuming after 2
  // starts at 3. A limit of 0 reads nothing and a negative one is unlimited in SQLite, so neither
  // needs this.
  if (limit > 0 && static_cast<int>(out.size()) >= limit) {
    auto st =
        c.Prepare(Select("WHERE user_id = :uid AND updated_at = :last AND relation_id > :rid ORDER "
                         "BY relation_id ASC"));
    st.Bind(":uid", uid).Bind(":last", last_time).Bind(":rid", last_id);
    auto more = ReadAll(st);
    std::move(more.begin(), more.end(), std::back_inserter(out));
  }
  return out;
}

std::vector<Changed<RecordRelation>> RelationRepository::ListChangedAfter(std::int64_t seq,
                                                                          int limit) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  // change_seq comes first so that it is column 0 below; Read goes by name and is not disturbed by
  // it.
  auto st = c.Prepare(std::string("SELECT change_seq, ") + kColumns +
                      " FROM relations WHERE user_id = :uid AND change_seq > :seq ORDER BY "
                      "change_seq ASC LIMIT :n");
  st.Bind(":uid", uid).Bind(":seq", seq).Bind(":n", limit);
  std::vector<Changed<RecordRelation>> out;
  while (st.Step()) out.push_back(Changed<RecordRelation>{Read(st), st.Int64(0)});
  return out;
}

std::optional<RecordRelation> RelationRepository::Get(const std::string& relation_id) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(std::string("SELECT ") + kColumns +
                      " FROM relations WHERE user_id = :uid AND relation_id = :id");
  st.Bind(":uid", uid).Bind(":id", relation_id);
  if (!st.Step()) return std::nullopt;
  return Read(st);
}

Instant RelationRepository::MaxUpdatedAt() const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare("SELECT MAX(updated_at) FROM relations WHERE user_id = :uid");
  st.Bind(":uid", uid);
  // MAX gives one row even over an empty set, holding NULL, so the zero time for no relations
  // comes from the next line. Deleted links count too.
  if (!st.Step()) return ZeroInstant();
  return Db::ParseUtc(st.OptText(0)).value_or(ZeroInstant());
}

// Works in three steps within one transaction: give the local copy the incoming id, decide whether
// the local row stays, then write. The order matters, because the later steps look the row up by
// the incoming id.
bool RelationRepository::UpsertSynced(RecordRelation& relation,
                                      std::optional<std::int64_t> adopt_through) const {
  const std::string uid = scope_.Uid();
  // Whatever user the incoming relation named is replaced, and the caller sees the change.
  relation.UserId = uid;
  Db::RecordWrite counted;
  auto c = Db::Open();
  // Last writer wins only when the comparison and the write see the same row.
  Transaction tx(c);
  {
    std::optional<std::string> local_id;
    {
      auto st = c.Prepare(
          "SELECT relation_id FROM relations WHERE user_id = :uid AND from_record_id = :from AND "
          "to_record_id = :to AND relation_type = :type LIMIT 1");
      st.Bind(":uid", uid).Bind(":from", relation.FromRecordId).Bind(":to", relation.ToRecordId);
      st.Bind(":type", relation.RelationType);
      if (st.Step()) local_id = st.OptText(0);
    }
    if (local_id && !local_id->empty() && *local_id != relation.RelationId) {
      // The update fails when another row already holds the incoming id. Returning then rolls
      // back, and the local link keeps its old id.
      try {
        auto st = c.Prepare(
            "UPDATE relations SET relation_id = :new WHERE relation_id = :old AND user_id = :uid");
        st.Bind(":new", relation.RelationId).Bind(":old", *local_id).Bind(":uid", uid);
        st.Run();
      } catch (const SqliteError& e) {
        LogWarning(std::string("a pulled relation's id could not be adopted: ") + e.what());
        return false;
      }
    }
  }
  // Stays false when no row has the id, so a new relation is simply written.
  bool local_wins = false;
  {
    auto st = c.Prepare(
        "SELECT updated_at, change_seq, deleted_at, from_record_id, to_record_id, relation_type, "
        "project_id, event_id FROM relations WHERE relation_id = :rid AND user_id = :uid LIMIT 1");
    st.Bind(":rid", relation.RelationId).Bind(":uid", uid);
    if (st.Step()) {
      if (adopt_through) {
        // With adopt_through 7, a row numbered 7 is overwritten, while one numbered 9 was edited
        // after that push and is kept.
        local_wins = st.Int64(1) > *adopt_through;
      } else if (auto updated = Db::ParseUtc(st.OptText(0))) {
        // Only the fields read above are filled in. A row without a readable updated_at never gets
        // here and gives way to the incoming one.
        RecordRelation local;
        local.RelationId = relation.RelationId;
        local.UpdatedAt = *updated;
        local.DeletedAt = Db::ParseUtc(st.OptText(2));
        local.FromRecordId = st.Text(3);
        local.ToRecordId = st.Text(4);
        local.RelationType = st.Text(5);
        local.ProjectId = st.OptText(6);
        local.EventId = st.OptText(7);
        local_wins =
            UserEditsThenNewerWins(VersionOf(local), VersionOf(relation), ServerCopy::kIncoming)
                .outcome == SyncOutcome::kKeepStored;
      }
    }
  }
  if (local_wins) {
    // Without this commit the destructor would roll the new id back.
    tx.Commit();  // the adopted id stays
    return false;
  }
  try {
    // The closing WHERE leaves a row of another user untouched when the ids collide; no row
    // changes then, and the result is false.
    auto st = c.Prepare(
        "INSERT INTO relations (relation_id, user_id, from_record_id, to_record_id, relation_type, "
        "project_id, "
        "event_id, created_at, updated_at, deleted_at, change_seq) VALUES (:rid, :uid, :from, :to, "
        ":type, "
        ":project, :event, :created, :updated, :deleted, 0) ON CONFLICT(relation_id) DO UPDATE SET "
        "user_id = excluded.user_id, from_record_id = excluded.from_record_id, to_record_id = "
        "excluded.to_record_id, "
        "relation_type = excluded.relation_type, project_id = excluded.project_id, event_id = "
        "excluded.event_id, "
        "created_at = excluded.created_at, updated_at = excluded.updated_at, deleted_at = "
        "excluded.deleted_at, "
        "change_seq = 0 WHERE relations.user_id IS excluded.user_id");
    st.Bind(":rid", relation.RelationId).Bind(":uid", uid).Bind(":from", relation.FromRecordId);
    st.Bind(":to", relation.ToRecordId).Bind(":type", relation.RelationType);
    st.Bind(":project", relation.ProjectId).Bind(":event", relation.EventId);
    st.Bind(":created", Db::Iso(relation.CreatedAt)).Bind(":updated", Db::Iso(relation.UpdatedAt));
    st.Bind(":deleted", IsoOpt(relation.DeletedAt));
    st.Run();
    const bool written = c.Changes() > 0;
    tx.Commit();
    return written;
  } catch (const SqliteError& e) {
    LogWarning(std::string("a pulled relation could not be written: ") + e.what());
    // The adopted id stays even when the pulled row cannot be written.
    try {
      // A constraint failure undoes only the INSERT and leaves the transaction open with the new
      // id in it. If SQLite has already ended the transaction, this COMMIT throws and is logged.
      tx.Commit();
    } catch (const SqliteError& commit_error) {
      LogWarning(std::string("a pulled relation's adopted id could not be kept: ") +
                 commit_error.what());
    }
    return false;
  }
}

}  // namespace engram
