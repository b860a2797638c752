#pragma once
// Reads and writes RecordRelation rows of the scope user: content-derived ids, soft delete,
// and the two halves of relation sync. Cheap to make; each operation opens its own
// connection. Database failures throw SqliteError unless an operation says otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/changed.h"
#include "storage/record_relation.h"
#include "storage/scope_user.h"
#include "storage/sqlite.h"
#include "util/instant.h"

namespace engram {

class RelationRepository {
 public:
  struct MetaItem {
    std::string Id;  // a project or event id
    int Count = 0;   // live relations of the user that carry it
    bool operator==(const MetaItem&) const = default;
  };

  static constexpr char kIdSeparator = '\x1f';

  RelationRepository() = default;

  std::optional<std::string> ScopeUserId() const { return scope_.Get(); }
  void SetScopeUserId(std::optional<std::string> user_id) { scope_.Set(std::move(user_id)); }

  // Add and Delete are local changes: stamped (Db::StampAfter) and numbered (Db::NextChangeSeq)
  // in the transaction that commits them.
  // Links two of the user's records. Nothing for a blank or equal end, an invalid type or
  // an end the user does not own. A link that exists already (live or deleted) is made live
  // with the project and event ids of this call (absent clears them); it is written only
  // when that changes it. Concurrent calls for one link end with one row and no error.
  std::optional<RecordRelation> Add(
      const std::string& from, const std::string& to, const std::string& type,
      const std::optional<std::string>& project_id = std::nullopt,
      const std::optional<std::string>& event_id = std::nullopt) const;
  // Live relations with the record at either end.
  std::vector<RecordRelation> ListFor(const std::string& record_id) const;
  // (projects, events) with the number of live relations carrying each, most used first; a
  // relation counts only while both its records exist.
  std::pair<std::vector<MetaItem>, std::vector<MetaItem>> ListMeta() const;
  // Soft delete; true when a live relation was deleted.
  bool Delete(const std::string& relation_id) const;
  // Soft-deletes every live relation with the record at either end, as Delete does each
  // (so sync carries it); gives how many.
  int EndAllFor(const std::string& record_id) const;
  // Live and deleted relations changed strictly after `since`, oldest change first; a full
  // batch also carries every further relation changed at the batch's last time.
  std::vector<RecordRelation> ListChangedSince(Instant since, int limit) const;
  // The user's relation with this id, live or deleted.
  std::optional<RecordRelation> Get(const std::string& relation_id) const;
  // Sync push batch: relations whose last local change is numbered above `seq`, in number order.
  std::vector<Changed<RecordRelation>> ListChangedAfter(std::int64_t seq, int limit) const;
  // Latest updated_at of the user's relations; ZeroInstant when none.
  Instant MaxUpdatedAt() const;
  // A relation from the server. Re-keys a local copy of the same link to the incoming id, then
  // last writer wins (equal times keep the local row); with adopt_through (the server's verdict
  // on a relation this device pushed) the relation is written unless the row holds a local
  // change numbered above it. Never takes over another user's row. A written row carries change
  // number 0. True when written.
  bool UpsertSynced(RecordRelation& relation,
                    std::optional<std::int64_t> adopt_through = std::nullopt) const;
  // First 32 lowercase hex digits of SHA-256 over user, from, to and type.
  std::string CanonicalId(const std::string& from, const std::string& to,
                          const std::string& type) const;
  static std::string CanonicalId(const std::string& uid, const std::string& from,
                                 const std::string& to, const std::string& type);

  static RecordRelation Read(const Statement& row);

 private:
  ScopeUser scope_;
};

}  // namespace engram
