#pragma once
// The account server's copy of every account's synced data (tables sync_entries and
// sync_counters in server.db): per account, five streams, each with its own rising sequence.
// One entry per key and stream; a kept push replaces the entry and takes the stream's next
// number. One round (pull, then push) is one write transaction, so a refused push stores
// nothing and two rounds of one account never interleave. Safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace engram {
class Connection;
class ConnectionPool;
}  // namespace engram

namespace engram::server {

// Indexes of SyncLedger's arrays and the stream column's values.
enum class SyncStream : int { kItems = 0, kChat = 1, kFiles = 2, kProfile = 3, kRelations = 4 };
inline constexpr std::size_t kSyncStreams = 5;

// One pushed entry, already checked and written in its stored form.
struct SyncPush {
  SyncStream stream = SyncStream::kItems;
  std::string key;
  // The entry's time in 100 ns ticks (a deletion's DeletedAt, otherwise UpdatedAt); ignored
  // for chat, which keeps the first message of an id.
  std::int64_t time = 0;
  bool deleted = false;
  std::string body;  // the entry's JSON; a file's with DataBase64 null
  std::string data;  // a file's bytes
  // The body's times are not the pushed ones: the server put its own clock in their place.
  bool restamped = false;
};

struct SyncRoundResult {
  std::array<std::int64_t, kSyncStreams> positions{};
  // Each entry's JSON, in sequence order; files with their DataBase64 filled in.
  std::array<std::vector<std::string>, kSyncStreams> entries;
  std::optional<std::string> profile;  // the profile's JSON, Username set
  bool more = false;
  // The verdict on pushed items and relations that were not kept exactly as sent (refused for
  // the stored version, merged with it, or kept restamped): the stored entry's JSON, in push
  // order. Their keys are left out of `entries`.
  std::array<std::vector<std::string>, kSyncStreams> kept;
  // Pushed files not stored because the account's files would pass the quota: each one's key
  // and size in bytes, in push order. The rest of the round is stored all the same.
  std::vector<std::pair<std::string, std::int64_t>> over_quota;
  std::int64_t files_bytes = 0;  // the account's stored files after this round
  std::int64_t quota_bytes = 0;  // the most they may take together
};

class SyncLedger {
 public:
  static constexpr std::size_t kPageEntries = 500;
  static constexpr std::size_t kReplyBudget = 32u * 1024 * 1024;

  // Opens server.db in the folder, which AccountStore has created with the schema.
  SyncLedger(const std::filesystem::path& data_dir, std::int64_t quota_bytes);
  ~SyncLedger();
  SyncLedger(const SyncLedger&) = delete;
  SyncLedger& operator=(const SyncLedger&) = delete;

  // Pulls the entries after `since` as the account stood before this round, then applies
  // `pushes` in order: items and relations by the sync rule (UserEditsThenNewerWins, which may
  // store a merge of the pushed and stored versions), files and the profile when newer, chat
  // when new. A link never outlives its record: when a record's deletion is stored, and when a
  // live link is stored to a record deleted here, the link ends, and when the record went into
  // a merged one (the deletion's MergedInto) the same link to the merged record takes its place
  // (SettleLink). These changes of the server's own take the stream's next numbers and reach the
  // pusher with the verdict. A stored file that no live item names any more (its record deleted, or
  // pointing at another file) is removed, so that it no longer counts against the quota. A
  // pushed file is stored only while the account's files, counted after the round's removals,
  // stay within the quota (or do not grow); one that does not fit is left out and named in
  // over_quota, and the rest of the round goes on. A refused deletion of an item whose stored
  // version names a file the pusher already pulled sends that file again (it takes the
  // stream's next number), since the pusher removed it. Throws SqliteError.
  SyncRoundResult Round(const std::string& account_id, const std::string& username,
                        const std::array<std::int64_t, kSyncStreams>& since,
                        const std::vector<SyncPush>& pushes, bool profile_pushed);

 private:
  class RoundWork;
  // The profile's JSON with Username set, when it changed after the request's position or the
  // request pushed one.
  static std::optional<std::string> Profile(Connection& c, const std::string& account_id,
                                            const std::string& username,
                                            const std::array<std::int64_t, kSyncStreams>& since,
                                            bool profile_pushed);

  // Ends or moves every live link to a deleted record, in one transaction per account: links
  // stored before the server settled them when it stored a deletion (SyncLedger's rounds do).
  void SettleDanglingLinks();

  std::int64_t quota_bytes_;
  std::unique_ptr<ConnectionPool> pool_;
};

// The schema, created by AccountStore with its own tables; DeleteUser removes an account's rows.
// A file's bytes come last in its row, so that reading the columns before them never walks the
// overflow pages that hold them.
inline constexpr const char* kSyncSchema = R"(
    CREATE TABLE IF NOT EXISTS sync_entries (
      account_id TEXT NOT NULL,
      stream INTEGER NOT NULL,
      key TEXT NOT NULL,
      seq INTEGER NOT NULL,
      time INTEGER NOT NULL,
      deleted INTEGER NOT NULL,
      size INTEGER NOT NULL DEFAULT 0,
      body TEXT NOT NULL,
      data BLOB,
      UNIQUE (account_id, stream, key));
    CREATE UNIQUE INDEX IF NOT EXISTS sync_entries_seq ON sync_entries(account_id, stream, seq);
    CREATE INDEX IF NOT EXISTS sync_entries_stored_name
      ON sync_entries(account_id, stream, json_extract(body, '$.StoredName'));
    CREATE INDEX IF NOT EXISTS sync_entries_link_from
      ON sync_entries(account_id, stream, json_extract(body, '$.FromRecordId'));
    CREATE INDEX IF NOT EXISTS sync_entries_link_to
      ON sync_entries(account_id, stream, json_extract(body, '$.ToRecordId'));
    CREATE TABLE IF NOT EXISTS sync_counters (
      account_id TEXT NOT NULL,
      stream INTEGER NOT NULL,
      seq INTEGER NOT NULL,
      PRIMARY KEY (account_id, stream)) WITHOUT ROWID;
)";

}  // namespace engram::server
