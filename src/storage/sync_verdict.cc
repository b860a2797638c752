#include "storage/sync_verdict.h"

#include <algorithm>

namespace engram {
namespace {

bool Marks(const std::vector<std::string>& edited, const char* field) {
  return std::find(edited.begin(), edited.end(), field) != edited.end();
}

std::optional<Instant> Later(const std::optional<Instant>& a, const std::optional<Instant>& b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

// The members a verdict compares: everything but the time.
struct Members {
  bool deleted;
  std::optional<Instant> edited_at;
  std::vector<std::string> edited;
  bool pending;
  std::array<std::optional<std::string>, kEditableFieldCount> fields;
  std::string rest;
  bool operator==(const Members&) const = default;
};

Members MembersOf(const SyncVersion& v) {
  return Members{v.deleted, v.edited_at, Item::NormalizeEditedFields(v.edited),
                 v.pending, v.fields,    v.rest};
}

SyncVerdict Whole(const SyncVersion& side, bool incoming) {
  SyncVerdict v;
  v.outcome = incoming ? SyncOutcome::kTakeIncoming : SyncOutcome::kKeepStored;
  v.field_from_incoming.fill(incoming);
  v.rest_from_incoming = v.status_from_incoming = incoming;
  v.edited = Item::NormalizeEditedFields(side.edited);
  v.edited_at = side.edited_at;
  v.time = side.time;
  return v;
}

// Whether the user edit a version carries is later than `t`.
bool EditedAfter(const SyncVersion& v, Instant t) { return v.edited_at && *v.edited_at > t; }

}  // namespace

SyncVerdict UserEditsThenNewerWins(const SyncVersion& stored, const SyncVersion& incoming) {
  const Members before = MembersOf(stored);
  if (before == MembersOf(incoming)) return Whole(stored, false);

  if (stored.deleted || incoming.deleted) {
    if (stored.deleted && incoming.deleted) return Whole(stored, false);
    if (stored.deleted) return Whole(incoming, EditedAfter(incoming, stored.time));
    return Whole(stored, !EditedAfter(stored, incoming.time));
  }

  const bool newer = incoming.time > stored.time;
  const bool one_processed = stored.pending != incoming.pending;
  SyncVerdict v;
  Members merged = before;
  for (std::size_t f = 0; f < kEditableFieldCount; ++f) {
    const bool in_stored = Marks(stored.edited, kEditableFields[f]);
    const bool in_incoming = Marks(incoming.edited, kEditableFields[f]);
    bool take;
    if (in_stored != in_incoming)
      take = in_incoming;
    else if (!in_stored && one_processed)
      take = stored.pending;
    else
      take = newer;
    v.field_from_incoming[f] = take;
    if (take) merged.fields[f] = incoming.fields[f];
  }
  v.rest_from_incoming = newer;
  if (newer) merged.rest = incoming.rest;
  v.status_from_incoming = one_processed ? stored.pending : newer;
  merged.pending = stored.pending && incoming.pending;
  std::vector<std::string> edited = stored.edited;
  edited.insert(edited.end(), incoming.edited.begin(), incoming.edited.end());
  v.edited = merged.edited = Item::NormalizeEditedFields(edited);
  v.edited_at = merged.edited_at = Later(stored.edited_at, incoming.edited_at);
  v.time = std::max(stored.time, incoming.time);

  if (merged == before) return Whole(stored, false);
  if (merged == MembersOf(incoming) && !(incoming.time < stored.time)) return Whole(incoming, true);
  v.outcome = SyncOutcome::kMerge;
  return v;
}

Instant ReadPushedTime(Instant pushed, Instant server_now) {
  return pushed > server_now + kServerClockAllowance ? server_now : pushed;
}

namespace {

// The synced members of a record other than the editable fields, the status and the times.
std::string RestOf(const Item& item) {
  std::string out;
  for (const auto* s :
       {&item.FileName, &item.StoredName, &item.MimeType, &item.Origin, &item.SourceId}) {
    out += s->has_value() ? "+" + **s : "-";
    out += '\x1f';
  }
  return out;
}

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

SyncVersion VersionOf(const Item& item) {
  SyncVersion v;
  v.time = item.UpdatedAt;
  v.edited_at = item.EditedAt;
  v.edited = item.EditedFields;
  v.pending = item.Status == kStatusPending;
  for (std::size_t f = 0; f < kEditableFieldCount; ++f)
    v.fields[f] = item.EditableValue(kEditableFields[f]);
  v.rest = RestOf(item);
  return v;
}

SyncVersion VersionOf(const RecordRelation& relation) {
  SyncVersion v;
  v.deleted = relation.DeletedAt.has_value();
  v.time = relation.DeletedAt.value_or(relation.UpdatedAt);
  v.edited_at = v.time;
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
  out.CreatedAt = rest.CreatedAt;
  for (std::size_t f = 0; f < kEditableFieldCount; ++f)
    CopyField(f, out, verdict.field_from_incoming[f] ? incoming : stored);
  out.Status = (verdict.status_from_incoming ? incoming : stored).Status;
  out.EditedFields = verdict.edited;
  out.EditedAt = verdict.edited_at;
  out.UpdatedAt = verdict.time;
  return out;
}

}  // namespace engram
