#pragma once
// What sync and chat keep besides the records: per-user key/value pairs (sequence cursors
// and push stamps of the five sync streams), the chat history, the marks of stored files
// sent or received, and the tombstones of deleted items waiting to be pushed. Every
// operation opens its own connection; database failures throw SqliteError.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/changed.h"
#include "storage/scope_user.h"
#include "util/instant.h"

namespace engram {

struct ChatRow {
  std::string Id;
  std::string Role;
  std::string Content;  // empty when stored empty or NULL
  Instant CreatedAtUtc = ZeroInstant();
  std::string CreatedAtRaw;  // the stored text as read
  bool operator==(const ChatRow&) const = default;
};

// A deletion waiting to be pushed. A merge's deletion of one of its sources also names the
// merged record and keeps when the user last edited each field of the source version the merge
// read (Item::EditedAt): an edit of the source that the merge did not see outlives the deletion.
struct Tombstone {
  std::string ItemId;
  Instant DeletedAt = ZeroInstant();
  std::optional<std::string> MergedInto;
  std::map<std::string, Instant, std::less<>> MergeSaw;
  bool operator==(const Tombstone&) const = default;
};

class SyncStore {
 public:
  // The five sync streams, in their fixed order. The sync service uses the same names.
  static constexpr const char* kStreamItems = "items";
  static constexpr const char* kStreamChat = "chat";
  static constexpr const char* kStreamFiles = "files";
  static constexpr const char* kStreamProfile = "profile";
  static constexpr const char* kStreamRelations = "relations";
  static constexpr std::array<const char*, 5> kStreams = {kStreamItems, kStreamChat, kStreamFiles,
                                                          kStreamProfile, kStreamRelations};
  // A meta key is stored as key + kKeySeparator + user id.
  static constexpr char kKeySeparator = '|';
  static constexpr const char* kCursorPrefix = "seq_cursor.";
  // The push stamp: the latest change time pushed (shown in the status reply).
  static constexpr const char* kPushPrefix = "push_ts.";
  // The push position: the highest local change number pushed (Db::NextChangeSeq).
  static constexpr const char* kPushSeqPrefix = "push_seq.";
  static constexpr const char* kLegacySinceKey = "last_sync";
  static constexpr int kMinChatKeep = 20;

  SyncStore() = default;

  std::optional<std::string> ScopeUserId() const { return scope_.Get(); }
  void SetScopeUserId(std::optional<std::string> user_id) { scope_.Set(std::move(user_id)); }
  std::string Uid() const { return scope_.Uid(); }

  // Meta pairs, scoped to the user.
  std::optional<std::string> GetMeta(const std::string& key) const;  // NULL value reads as ""
  void SetMeta(const std::string& key, const std::string& value) const;
  void DeleteMeta(const std::string& key) const;
  std::string Scoped(const std::string& key) const;

  // Cursors and push stamps only rise; a lower or equal value is ignored.
  std::int64_t GetSeqCursor(const std::string& stream) const;  // 0 when none or unreadable
  void SetSeqCursor(const std::string& stream, std::int64_t sequence) const;
  Instant GetPushTs(const std::string& stream) const;  // ZeroInstant when none
  void SetPushTs(const std::string& stream, Instant time) const;
  std::int64_t GetPushSeq(const std::string& stream) const;  // 0 when none or unreadable
  void SetPushSeq(const std::string& stream, std::int64_t seq) const;
  void ResetCursors() const;
  Instant GetSince() const { return GetPushTs(kStreamItems); }
  void SetSince(Instant time) const { SetPushTs(kStreamItems, time); }

  // Latest change of the user's items (updated_at), relations (updated_at), chat
  // (created_at); ZeroInstant when none or unreadable.
  Instant MaxItemTs() const;
  Instant MaxRelationTs() const;
  Instant MaxChatTs() const;

  // Chat. A row with the same id for the user is kept unchanged; true when one was added.
  // A message written here takes the next change number (Db::NextChangeSeq), so sync pushes it.
  bool AppendChat(const std::string& id, const std::string& role,
                  const std::optional<std::string>& content, Instant time) const;
  // A message received by sync: stored with change number 0, never pushed back.
  bool AppendPulledChat(const std::string& id, const std::string& role,
                        const std::optional<std::string>& content, Instant time) const;
  // Sync push batch: rows numbered above `seq`, in number order (an unreadable time reads as
  // ZeroInstant).
  std::vector<Changed<ChatRow>> ChatChangedAfter(std::int64_t seq, int limit) const;
  bool ChatExists(const std::string& id) const;  // any user
  // The user's message with this id; an unreadable time reads as ZeroInstant.
  std::optional<ChatRow> Chat(const std::string& id) const;
  // Rows created strictly after `time`, oldest first; a full batch also carries every
  // further row of the batch's last time.
  std::vector<ChatRow> ChatSince(Instant time, int limit) const;
  // The newest rows, newest first; an unreadable time reads as ZeroInstant.
  std::vector<ChatRow> ChatRecent(int limit) const;
  int ClearChat() const;
  int CountChat() const;
  // Deletes rows older than `days` (clamped to 7..90) that are not among the newest
  // max(keep, 20). Returns the number deleted.
  int TrimChat(int days, int keep) const;

  // Files, by stored name across all users.
  std::optional<Instant> FileSentAt(const std::string& name) const;
  void MarkFileSent(const std::string& name, Instant time) const;

  // Tombstones.
  void AddTombstone(const std::string& item_id, Instant time) const;
  void AddTombstone(const Tombstone& tombstone) const;
  std::vector<Tombstone> TombstonesSince(Instant time, int limit) const;
  std::vector<Tombstone> PendingTombstones(int limit) const;
  // All listed tombstones go (by id, any user) in one transaction, or none do.
  void ClearTombstones(const std::vector<std::string>& item_ids) const;
  // As ClearTombstones, for the tombstones a round pushed: one that a later deletion of the same
  // id has replaced (another time) stays for the next round.
  void ClearPushedTombstones(const std::vector<Tombstone>& pushed) const;
  int CountTombstones() const;

 private:
  ScopeUser scope_;
};

}  // namespace engram
