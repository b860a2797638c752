#pragma once
// Which version of a synced record or relation stands when two meet: the one rule that the
// account server's verdict on a push, a device applying a pulled version and a device weighing
// a pulled version against its own unsent deletion all follow. Pure: no clock, no database.
//
// The rule, UserEditsThenNewerWins(stored, incoming, server):
// - A deletion is beaten only by a user edit made after it: a live version wins over a
//   deletion only when its latest user edit is later than the deletion's time, and a deletion
//   wins over a live version unless that version's latest user edit is later. A version that
//   background writers alone made (processing, its second pass, recovery, sync) never brings a
//   deleted record back. A merge's deletion of one of its sources is beaten also by a user edit
//   of the source that the merge did not see (a field edited later than in the version the
//   merge read, or edited where that version was not): the source then stays beside the merged
//   record, so that the edit is not lost with it.
// - Two live versions are merged field by field over the editable fields: a field that one
//   side holds a user's edit of and the other does not keeps the edited side's value; a field
//   both sides edited keeps the later edit (by the edit's own time, not the version's: the
//   other side may have changed other fields since); a field neither edited takes the value of
//   the processed version when only one of them is processed, else of the newer version. At
//   equal times the stored side stays. The other members come from the newer version; the
//   merged version carries the later edit time of every field, the later time, and is
//   processed when either side is (processing is never undone by a merge).
// - Two versions that differ at most in their times are the same version, with the times of
//   the server's copy: the server keeps its stored entry as it is, and a device takes a pulled
//   entry's times over its own. Otherwise a device that holds the members of the version that
//   stands, but from another writer, would keep other times than every other device, and
//   order its next change by them.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/item.h"
#include "storage/record_relation.h"
#include "storage/sync_store.h"
#include "util/instant.h"

namespace engram {

inline constexpr std::size_t kEditableFieldCount = std::size(kEditableFields);

// One version as the rule reads it. The caller fills `fields` (in kEditableFields order, in
// any one text form per caller) and `rest` (every other member but the times, as one text), so
// that two versions of one caller compare member by member.
struct SyncVersion {
  Instant time = ZeroInstant();  // UpdatedAt; a deletion's DeletedAt
  bool deleted = false;
  // Per editable field: when the user last wrote it; nothing for a field no user edit in the
  // record's history marked (its value is a background writer's).
  std::array<std::optional<Instant>, kEditableFieldCount> edited_at;
  // Every change of this version is a person's (a relation's are): its time counts as a user
  // edit.
  bool made_by_user = false;
  bool pending = false;  // a record not processed yet
  // A merge's deletion: the user edit times of the source version the merge read.
  std::optional<std::array<std::optional<Instant>, kEditableFieldCount>> merge_saw;
  std::array<std::optional<std::string>, kEditableFieldCount> fields;
  std::string rest;
};

enum class SyncOutcome {
  kKeepStored,    // the stored version stands as it is
  kTakeIncoming,  // the incoming version replaces it as it is
  kMerge,         // a version of both sides, as the verdict's choices say
};

struct SyncVerdict {
  SyncOutcome outcome = SyncOutcome::kKeepStored;
  // Per editable field: true when the incoming side's value is kept.
  std::array<bool, kEditableFieldCount> field_from_incoming{};
  // The deletion state and the other members (and the status, unless processing decides it).
  bool rest_from_incoming = false;
  bool status_from_incoming = false;
  // The merged version's user-edit times and time.
  std::array<std::optional<Instant>, kEditableFieldCount> edited_at;
  Instant time = ZeroInstant();
};

// Which side of a verdict is the server's copy: the stored entry when the server judges a
// push, the incoming one when a device weighs a pulled entry against its own row.
enum class ServerCopy { kStored, kIncoming };

SyncVerdict UserEditsThenNewerWins(const SyncVersion& stored, const SyncVersion& incoming,
                                   ServerCopy server);

// The server's clock rule: a pushed time further ahead of the server's clock than the
// allowance is read as the server's now. Devices stamp in the server's time (they learn the
// offset from every reply), so only a device that has not yet heard from the server, or whose
// clock jumped since, comes near it.
inline constexpr std::chrono::seconds kServerClockAllowance{2};
Instant ReadPushedTime(Instant pushed, Instant server_now);

// The record's side of the rule: its version, and the record a verdict makes of two.
SyncVersion VersionOf(const Item& item);
// A relation's version: every change of a relation is a person's (made_by_user); its time is a
// deletion's DeletedAt, else UpdatedAt.
SyncVersion VersionOf(const RecordRelation& relation);
// The tombstone of a deletion made at `deleted_at`.
SyncVersion DeletionVersion(Instant deleted_at);
// The tombstone of a deletion as sync carries it (a merge's with what the merge saw).
SyncVersion DeletionVersion(const Tombstone& deletion);
// Per editable field, the time of the map's entry for it (Item::EditedAt and its wire form).
template <typename Map>
std::array<std::optional<Instant>, kEditableFieldCount> EditTimesOf(const Map& times) {
  std::array<std::optional<Instant>, kEditableFieldCount> out;
  for (std::size_t f = 0; f < kEditableFieldCount; ++f)
    if (auto it = times.find(kEditableFields[f]); it != times.end()) out[f] = it->second;
  return out;
}
// What a merge saw of a source it deletes: the edit time of every field the user edited.
std::map<std::string, Instant, std::less<>> MergeSawOf(const Item& source);
// The merged record: `stored` with the verdict's choices from `incoming`. For kKeepStored and
// kTakeIncoming, the chosen side unchanged.
Item ApplyVerdict(const SyncVerdict& verdict, const Item& stored, const Item& incoming);

}  // namespace engram
