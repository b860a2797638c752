/*
 * Decides which of two versions of a synced record or relation stands, and builds the record that
 * results. The VersionOf and DeletionVersion overloads reduce storage types to a SyncVersion,
 * UserEditsThenNewerWins weighs two of those, and ApplyVerdict replays its choices on the two full
 * items. A verdict names sides and times but holds no field values, so ApplyVerdict must be given
 * the same two items, in the same order, as the versions were made from.
 */
#include "storage/sync_verdict.h"

#include <algorithm>
#include <string_view>

namespace engram {
namespace {

using EditTimes = std::array<std::optional<Instant>, kEditableFieldCount>;

// An absent time counts as earlier than a present one, so the result is empty only when both are.
std::optional<Instant> Later(const std::optional<Instant>& a, const std::optional<Instant>& b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

// The latest user edit a version carries; nothing when background writers alone made it.
std::optional<Instant> LatestUserEdit(const SyncVersion& v) {
  // Here the version's own time is the edit time and edited_at is not read; a relation leaves that
  // array empty.
  if (v.made_by_user) return v.time;
  std::optional<Instant> latest;
  for (const auto& t : v.edited_at) latest = Later(latest, t);
  return latest;
}

// The members a verdict compares: everything but the time.
struct Members {
  bool deleted;
  EditTimes edited_at;
  bool pending;
  std::array<std::optional<std::string>, kEditableFieldCount> fields;
  std::string rest;
  // An absent field differs from one holding an empty string. made_by_user and merge_saw take no
  // part in the comparison.
  bool operator==(const Members&) const = default;
};

Members MembersOf(const SyncVersion& v) {
  return Members{v.deleted, v.edited_at, v.pending, v.fields, v.rest};
}

// `side` must be the version that `incoming` points to: the flags come from the bool, the times
// from `side`.
SyncVerdict Whole(const SyncVersion& side, bool incoming) {
  SyncVerdict v;
  v.outcome = incoming ? SyncOutcome::kTakeIncoming : SyncOutcome::kKeepStored;
  v.field_from_incoming.fill(incoming);
  v.rest_from_incoming = v.status_from_incoming = incoming;
  v.edited_at = side.edited_at;
  v.time = side.time;
  return v;
}

// Whether the version carries a user edit later than `t`.
bool EditedAfter(const SyncVersion& v, Instant t) {
  const auto latest = LatestUserEdit(v);
  // Strictly later, so an edit made at exactly `t` does not beat a deletion of that time.
  return latest && *latest > t;
}

// Whether the live version carries a user edit that the deletion must not take with it: one
// made after it, or, for a merge's deletion, one the merge did not see.
bool OutlivesDeletion(const SyncVersion& live, const SyncVersion& deletion) {
  if (EditedAfter(live, deletion.time)) return true;
  if (!deletion.merge_saw) return false;
  // Example: a merge deletes at 100 having seen the title edited at 40. A live version with a
  // title edit of 60 is not later than 100, but 60 is later than 40, so it outlives the deletion.
  for (std::size_t f = 0; f < kEditableFieldCount; ++f) {
    const auto& edited = live.edited_at[f];
    const auto& saw = (*deletion.merge_saw)[f];
    if (edited && (!saw || *edited > *saw)) return true;
  }
  return false;
}

}  // namespace

SyncVerdict UserEditsThenNewerWins(const SyncVersion& stored, const SyncVersion& incoming,
                                   ServerCopy server) {
  const Members before = MembersOf(stored);
  if (before == MembersOf(incoming)) {
    // The server's time is taken even when it is the earlier one. With equal times the stored
    // version is kept, as there is nothing to change.
    const bool retime = server == ServerCopy::kIncoming && incoming.time != stored.time;
    return Whole(retime ? incoming : stored, retime);
  }

  if (stored.deleted || incoming.deleted) {
    // Reached only when the two deletions differ in some member, as deleted relations can; two
    // plain tombstones are already equal above.
    if (stored.deleted && incoming.deleted) return Whole(stored, false);
    // This line and the next ask the same question with the roles swapped; the next negates the
    // answer because there the incoming side is the deletion.
    if (stored.deleted) return Whole(incoming, OutlivesDeletion(incoming, stored));
    return Whole(stored, !OutlivesDeletion(stored, incoming));
  }

  const bool newer = incoming.time > stored.time;
  const bool one_processed = stored.pending != incoming.pending;
  SyncVerdict v;
  Members merged = before;
  for (std::size_t f = 0; f < kEditableFieldCount; ++f) {
    const auto& mine = stored.edited_at[f];
    const auto& theirs = incoming.edited_at[f];
    bool take;
    // The last branch also covers a field edited on both sides at the same time. Example: the
    // stored version has time 90 and a title edit of 50, the incoming one time 80 and a title edit
    // of 70; the incoming title is taken although its version is older.
    if (mine.has_value() != theirs.has_value())
      take = theirs.has_value();
    else if (mine && *mine != *theirs)
      take = *theirs > *mine;
    else if (!mine && one_processed)
      take = stored.pending;
    else
      take = newer;
    v.field_from_incoming[f] = take;
    if (take) merged.fields[f] = incoming.fields[f];
    // Keeping the later edit time whichever value won lets the field still count as user-edited in
    // the next comparison.
    v.edited_at[f] = merged.edited_at[f] = Later(mine, theirs);
  }
  v.rest_from_incoming = newer;
  if (newer) merged.rest = incoming.rest;
  // When exactly one side is processed, stored.pending being true means that the incoming side is
  // that one.
  v.status_from_incoming = one_processed ? stored.pending : newer;
  merged.pending = stored.pending && incoming.pending;
  v.time = std::max(stored.time, incoming.time);

  // A merge that changes no member is reported as the stored version, with its own time, even if
  // the incoming time is later.
  if (merged == before) return Whole(stored, false);
  // The time check stops the clock going backwards: if every member matches an incoming version of
  // time 80 but the stored one has time 90, the outcome is kMerge, which carries 90.
  if (merged == MembersOf(incoming) && !(incoming.time < stored.time)) return Whole(incoming, true);
  v.outcome = SyncOutcome::kMerge;
  return v;
}

// With the server at second 100, a pushed 102 is kept and 103 becomes 100. Times in the past pass
// unchanged.
Instant ReadPushedTime(Instant pushed, Instant server_now) {
  return pushed > server_now + kServerClockAllowance ? server_now : pushed;
}

namespace {

// The synced members of a record other than the editable fields, the status and the times.
std::string RestOf(const Item& item) {
  // The '+' or '-' mark tells an empty value from an absent one, and the separator keeps
  // neighbouring values from running together.
  std::string out;
  for (const auto* s :
       {&item.FileName, &item.StoredName, &item.MimeType, &item.Origin, &item.SourceId}) {
    out += s->has_value() ? "+" + **s : "-";
    out += '\x1f';
  }
  return out;
}

// CopyField picks members by index, so a reordering of kEditableFields must fail here instead of
// copying the wrong member. A further field needs its own case there, since the default copies
// nothing.
static_assert(std::string_view(kEditableFields[0]) == "title" &&
              std::string_view(kEditableFields[1]) == "summary" &&
              std::string_view(kEditableFields[2]) == "content" &&
              std::string_view(kEditableFields[3]) == "tags" &&
              std::string_view(kEditableFields[4]) == "people" &&
              std::string_view(kEditableFields[5]) == "event_date" &&
              std::string_view(kEditableFields[6]) == "todo");

void CopyField(std::size_t f, Item& to, const Item& from) {
  switch (f) {
    case 0:
      to.Title = from.Title;
      break;
    case 1:
      to.Summary = from.Summary;
      break;
    case 2:
      to.Content = from.Content;
      break;
    case 3:
      to.Tags = from.Tags;
      break;
    case 4:
      to.People = from.People;
      break;
    case 5:
      to.EventDate = from.EventDate;
      break;
    case 6:
      to.Todo = from.Todo;
      break;
    default:
      break;
  }
}

}  // namespace

// made_by_user stays false, so only the per-field edit times protect a record against a deletion.
SyncVersion VersionOf(const Item& item) {
  SyncVersion v;
  v.time = item.UpdatedAt;
  for (std::size_t f = 0; f < kEditableFieldCount; ++f)
    v.edited_at[f] = item.EditTime(kEditableFields[f]);
  v.pending = item.Status == kStatusPending;
  for (std::size_t f = 0; f < kEditableFieldCount; ++f)
    v.fields[f] = item.EditableValue(kEditableFields[f]);
  v.rest = RestOf(item);
  return v;
}

// Edit times, fields and pending keep their defaults, so two live relations that differ are
// settled by time alone and never give kMerge.
SyncVersion VersionOf(const RecordRelation& relation) {
  SyncVersion v;
  v.deleted = relation.DeletedAt.has_value();
  v.time = relation.DeletedAt.value_or(relation.UpdatedAt);
  v.made_by_user = true;
  for (const auto* s : {&relation.FromRecordId, &relation.ToRecordId, &relation.RelationType}) {
    v.rest += *s;
    v.rest += '\x1f';
  }
  for (const auto* s : {&relation.ProjectId, &relation.EventId}) {
    v.rest += s->has_value() ? "+" + **s : "-";
    v.rest += '\x1f';
  }
  return v;
}

SyncVersion DeletionVersion(Instant deleted_at) {
  SyncVersion v;
  v.time = deleted_at;
  v.deleted = true;
  return v;
}

SyncVersion DeletionVersion(const Tombstone& deletion) {
  SyncVersion v = DeletionVersion(deletion.DeletedAt);
  // Set even when MergeSaw is empty; then any field edit on the live version counts as unseen and
  // beats the deletion.
  if (deletion.MergedInto) v.merge_saw = EditTimesOf(deletion.MergeSaw);
  return v;
}

// Fields without a user edit are left out, and EditTimesOf reads them back as absent.
std::map<std::string, Instant, std::less<>> MergeSawOf(const Item& source) {
  std::map<std::string, Instant, std::less<>> out;
  for (const char* field : kEditableFields)
    if (auto t = source.EditTime(field)) out.emplace(field, *t);
  return out;
}

Item ApplyVerdict(const SyncVerdict& verdict, const Item& stored, const Item& incoming) {
  if (verdict.outcome == SyncOutcome::kKeepStored) return stored;
  if (verdict.outcome == SyncOutcome::kTakeIncoming) return incoming;
  // The device's own columns (index state, owner) come with the incoming copy, as a pulled
  // record's do; the synced members as the verdict chose them.
  Item out = incoming;
  const Item& rest = verdict.rest_from_incoming ? incoming : stored;
  out.FileName = rest.FileName;
  out.StoredName = rest.StoredName;
  out.MimeType = rest.MimeType;
  out.Origin = rest.Origin;
  out.SourceId = rest.SourceId;
  // CreatedAt follows the side that gives the other members, although RestOf does not compare it.
  out.CreatedAt = rest.CreatedAt;
  for (std::size_t f = 0; f < kEditableFieldCount; ++f)
    CopyField(f, out, verdict.field_from_incoming[f] ? incoming : stored);
  out.Status = (verdict.status_from_incoming ? incoming : stored).Status;
  // `out` began as a copy of the incoming item: without clearing, its field names would be listed
  // twice, and emplace would keep its old times.
  out.EditedFields.clear();
  out.EditedAt.clear();
  for (std::size_t f = 0; f < kEditableFieldCount; ++f) {
    if (!verdict.edited_at[f]) continue;
    out.EditedFields.emplace_back(kEditableFields[f]);
    out.EditedAt.emplace(kEditableFields[f], *verdict.edited_at[f]);
  }
  out.UpdatedAt = verdict.time;
  return out;
}

}  // namespace engram
