#pragma once
// Which version of a synced record or relation stands when two meet: the one rule that the
// account server's verdict on a push, a device applying a pulled version and a device weighing
// a pulled version against its own unsent deletion all follow. Pure: no clock, no database.
//
// The rule, UserEditsThenNewerWins(stored, incoming):
// - A deletion is beaten only by a user edit made after it: a live version wins over a
//   deletion only when its latest user edit (edited_at) is later than the deletion's time, and
//   a deletion wins over a live version unless that version's latest user edit is later. A
//   version that background writers alone made (processing, its second pass, recovery, sync)
//   never brings a deleted record back.
// - Two live versions are merged field by field over the editable fields: a field that one
//   side marked as edited by the user and the other did not keeps the marked side's value; a
//   field both or neither marked takes the value of the processed version when only one of
//   them is processed, else of the newer version (the stored one at equal times). So when both
//   sides edited the same field, the later edit wins. The other members come from the newer
//   version; the merged version carries both sides' edit marks, the later user-edit time, the
//   later time, and is processed when either side is (processing is never undone by a merge).
// - Two versions that differ at most in their times are the same version: the stored one
//   stays.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "storage/item.h"
#include "storage/record_relation.h"
#include "util/instant.h"

namespace engram {

inline constexpr std::size_t kEditableFieldCount = std::size(kEditableFields);

// One version as the rule reads it. The caller fills `fields` (in kEditableFields order, in
// any one text form per caller) and `rest` (every other member but the times, as one text), so
// that two versions of one caller compare member by member.
struct SyncVersion {
  Instant time = ZeroInstant();  // UpdatedAt; a deletion's DeletedAt
  bool deleted = false;
  // The latest user edit the version carries; nothing when only background writers made it.
  // Relations have no background writers: theirs is their time.
  std::optional<Instant> edited_at;
  std::vector<std::string> edited;  // the kEditableFields names marked as the user's
  bool pending = false;             // a record not processed yet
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
  // The merged version's marks, user-edit time and time.
  std::vector<std::string> edited;
  std::optional<Instant> edited_at;
  Instant time = ZeroInstant();
};

SyncVerdict UserEditsThenNewerWins(const SyncVersion& stored, const SyncVersion& incoming);

// The server's clock rule: a pushed time further ahead of the server's clock than the
// allowance is read as the server's now. Devices stamp in the server's time (they learn the
// offset from every reply), so only a device that has not yet heard from the server, or whose
// clock jumped since, comes near it.
inline constexpr std::chrono::seconds kServerClockAllowance{2};
Instant ReadPushedTime(Instant pushed, Instant server_now);

// The record's side of the rule: its version, and the record a verdict makes of two.
SyncVersion VersionOf(const Item& item);
// A relation's version: every change of a relation is a person's, so its user-edit time is
// its time (a deletion's DeletedAt, else UpdatedAt).
SyncVersion VersionOf(const RecordRelation& relation);
// The tombstone of a deletion made at `deleted_at`.
SyncVersion DeletionVersion(Instant deleted_at);
// The merged record: `stored` with the verdict's choices from `incoming`. For kKeepStored and
// kTakeIncoming, the chosen side unchanged.
Item ApplyVerdict(const SyncVerdict& verdict, const Item& stored, const Item& incoming);

}  // namespace engram
