#pragma once
// The application's one sync client. It moves the signed-in account's records (deletions
// included), relations, chat, stored files and profile to and from the account server in
// rounds: one POST per round pushes the local changes made since the last push and pulls the
// server's changes since the last pull (wire records in sync/wire.h). A run is a series of
// rounds (at most kMaxRounds) until the server has nothing more; runs come from a periodic
// loop, from debounced requests of the places that change data, and from callers that run
// one now (SyncOnceAsync). One run at a time: a run that finds another in progress gives
// false at once.
//
// Every round is bound to the user and token it started with: an answer that arrives after
// the session changed is dropped unapplied. Bookkeeping (cursors, push positions by local
// change number, tombstones, sent-file marks) lives in the store, so a failed round is simply
// pushed again next time. The server decides between versions with its own clock; its
// verdict on what a round pushed is taken whatever this device's clock says.
//
// Must be owned by a std::shared_ptr (its timers and tasks hold one). Safe from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "settings/app.h"
#include "settings/callback_list.h"
#include "storage/item.h"
#include "storage/record_relation.h"
#include "storage/sync_store.h"
#include "sync/wire.h"
#include "util/cancellation.h"
#include "util/http_client.h"
#include "util/instant.h"
#include "util/timers.h"

namespace engram {

class MemoryService;

// Points of a round that SyncServiceOptions::on_step reports.
enum class SyncStep {
  kAnswered,   // the local changes were listed and posted; the answer is in, not yet applied
  kRoundDone,  // the round's bookkeeping is written
};

// Limits of the exchange. The defaults are the real values; tests shrink them.
struct SyncServiceOptions {
  // The wait for the answer's head once the request is sent; its end fails the round with
  // LastError set. Sending the request and reading the answer are bounded by the low-speed
  // limit instead, so that a slow link still finishes a large answer.
  std::chrono::milliseconds head_deadline{120000};
  std::chrono::milliseconds connect_timeout{10000};
  // A request or answer that moves slower than this many bytes per second over the window
  // fails the round.
  long low_speed_bytes_per_second = 256;
  std::chrono::seconds low_speed_window{30};
  // An answer body larger than this fails the round and nothing of it is stored. Room for a
  // server page of records beside the files of one round.
  std::size_t max_answer_bytes = 64u << 20;
  // Source of "now"; null means the system clock.
  std::shared_ptr<Clock> clock;
  // The wait of a requested run: calls fn after delay and gives its handle. Null means the
  // shared timer service; tests pass one that runs the waits when they say.
  std::function<TimerHandle(std::chrono::milliseconds delay, std::function<void()> fn)> schedule;
  // For tests: called on the round's thread at each step.
  std::function<void(SyncStep)> on_step;
};

// One round's outcome: ok when the server's answer was applied; more asks for another round;
// pushed counts what the request carried, pulled what the answer changed here.
struct SyncRoundResult {
  bool ok = false;
  bool more = false;
  int pushed = 0;
  int pulled = 0;
};

// Why an entry is held back (HeldBackEntry::reason).
inline constexpr const char* kHeldTooLarge = "too_large";  // larger than the server takes
inline constexpr const char* kHeldQuota = "quota";  // a file with no room in the account's storage
// A chat answer held with its question, or a question with its answer, so that no device shows
// one without the other.
inline constexpr const char* kHeldWithQuestion = "with_question";
inline constexpr const char* kHeldWithAnswer = "with_answer";

// An entry that this device holds back because the account server cannot take it: a record
// (its text), a record's stored file, a chat message or a relation. The rest of every round
// still goes; the entry goes once it fits (an edit that shrinks it, a server that takes more,
// room freed in the account's storage).
struct HeldBackEntry {
  std::string kind;        // "record", "file" (the record's stored file), "chat" or "relation"
  std::string id;          // the record's (also for its file), message's or relation's id
  std::string title;       // the record's title or the message's start; empty for a relation
  std::int64_t bytes = 0;  // its size as this device measures it (WireJsonSize, or file bytes)
  std::int64_t limit = 0;  // the server's limit it passes (for the quota: the quota)
  std::string reason = kHeldTooLarge;
  bool operator==(const HeldBackEntry&) const = default;
};

// "Too large to sync (9.5 MiB; the account server takes up to 8 MiB)": MiB of 1,048,576 bytes
// to one decimal (none for a whole number in the limit); the size always reads above the limit.
std::string TooLargeMessage(std::int64_t bytes, std::int64_t limit);
// "Not synced: the account's storage on the server is full (1.0 GiB of 1.0 GiB)": what the
// account's files take and may take, to one decimal in GiB from a quota of 1 GiB up, else MiB.
std::string StorageFullMessage(std::int64_t used, std::int64_t quota);
// What the status shows for a held entry, by its reason; a file held for want of room is shown
// with the account's storage as the last answer stated it (the entry's own figures without one).
std::string HeldBackMessage(const HeldBackEntry& entry, std::optional<std::int64_t> storage_used,
                            std::optional<std::int64_t> storage_quota);

// What the status page shows; a copy taken at one moment (a run may be between rounds).
struct SyncStatus {
  bool enabled = false;
  bool syncing = false;
  std::optional<Instant> last_sync;
  std::optional<std::string> last_error;
  int pushed = 0;
  int pulled = 0;
  std::string server;
  std::int64_t seq_items = 0;
  std::int64_t seq_chat = 0;
  std::int64_t seq_files = 0;
  std::int64_t seq_profile = 0;
  Instant push_items_at = ZeroInstant();
  Instant push_chat_at = ZeroInstant();
  int pending_tombstones = 0;
  int interval_minutes = 0;
  std::vector<HeldBackEntry> held_back;
  // The account's storage on the server as the last answer stated it.
  std::optional<std::int64_t> storage_quota;
  std::optional<std::int64_t> storage_used;
};

class SyncService : public SyncRequester, public std::enable_shared_from_this<SyncService> {
 public:
  // Appended to the account server's address.
  static constexpr const char* kSyncPath = "/api/sync";
  static constexpr int kBatchSize = 500;                    // per stream and round
  static constexpr std::size_t kMaxFileBytes = 12'582'912;  // 12 MiB; larger files are not sent
  static constexpr std::int64_t kFilesBudget = 25'165'824;  // Base64 characters per round
  static constexpr std::size_t kErrorBodyChars = 200;       // of an error answer kept in LastError
  // Text of the records one round pushes (at least one record goes), so that a request stays
  // within the server's body limit beside the files' budget.
  static constexpr std::int64_t kRecordsBudget = 16'777'216;
  static constexpr int kMaxRounds = 30;  // per run
  static constexpr int kDefaultIntervalMinutes = 5;

  // Fixed texts of LastError.
  static constexpr const char* kSignInInvalid =
      "The sign-in is no longer valid. Sign in again to sync.";
  static constexpr const char* kAccountDeleted =
      "The account was deleted on the account server; its records were erased from this device.";
  static constexpr const char* kStatusPrefix = "The account server answered ";
  static constexpr const char* kSeparator = " | ";
  static constexpr const char* kAnswerPrefix = "The sync answer could not be read: ";
  static constexpr const char* kTimedOut = "The account server did not answer in time.";
  static constexpr const char* kAnswerTooLarge = "The sync answer is too large.";
  static constexpr const char* kUnreachablePrefix = "Could not reach the account server: ";
  // A failed status whose body is no error of the account server's (a proxy's or a portal's
  // page): kStatusPrefix, the status and this.
  static constexpr const char* kErrorPage =
      " with an error page instead of a sync answer: something between this device and the "
      "account server (a proxy, a gateway or a network sign-in page) answered for it.";
  // A 410 that is not the account server's notice that this account was deleted.
  static constexpr const char* kGoneNotDeleted =
      "The account server's address answered 410 (gone), but not with the account server's "
      "notice that this account was deleted; nothing was erased.";
  // Profile entries of the store (scoped per user) and the mark's value once a profile came.
  static constexpr const char* kProfileEmailKey = "profile.email";
  static constexpr const char* kProfileNameKey = "profile.display_name";
  static constexpr const char* kProfileUpdatedKey = "profile.updated_at";
  static constexpr const char* kProfileMarkKey = "profile.received";
  // The server-time anchor (Db::ServerTimeAnchor) as "epoch server-ticks elapsed-ticks
  // offset-ticks", and the offset alone that builds before it kept.
  static constexpr const char* kServerTimeKey = "clock.server_anchor";
  static constexpr const char* kClockOffsetKey = "clock.offset_ticks";
  // The limits the server last stated, and the entries held back for them (JSON).
  static constexpr const char* kMaxEntryKey = "sync.max_entry_bytes";
  static constexpr const char* kMaxFileKey = "sync.max_file_bytes";
  static constexpr const char* kHeldBackKey = "sync.held_back";
  // The account's storage on the server as the last answer stated it.
  static constexpr const char* kQuotaKey = "sync.quota_bytes";
  static constexpr const char* kUsedKey = "sync.used_bytes";
  // Posts of one round that a 413 naming one entry may repeat (that entry held back each time).
  static constexpr int kMaxRefusedEntries = 8;
  static constexpr const char* kProfileMarkValue = "1";

  explicit SyncService(std::shared_ptr<MemoryService> memory, SyncServiceOptions options = {});
  ~SyncService() override;
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  // ---- who may sync ----
  // A signed-in account (not the built-in local user) with a token, and a server address.
  bool Enabled() const;
  // The account's session token, nothing when signed out.
  static std::optional<std::string> Token();
  // The AuthServerUrl setting without trailing slashes.
  static std::string BaseUrl();

  // ---- scheduling ----
  // Starts (or restarts) the periodic loop: a run every IntervalMinutes (at least 1), the
  // first one period from now. Runs nothing itself; a pending request and a run in flight go on.
  void Start();
  // Ends the periodic loop only: a pending request and a run in flight go on, so that the
  // changes they carry still sync.
  void Stop();
  // For a change of session: ends the loop, drops a pending request and cancels a run in
  // flight (its answer is not applied). Never waits for that run.
  void CancelAll();
  // One run delay_ms from now, superseding (and cancelling) the previous request and the run
  // it started. Nothing when Enabled is false.
  void RequestSync(int delay_ms) override;
  // One run on the calling thread: rounds until the server has nothing more. True when it
  // ran and its last round succeeded; false at once when not Enabled or another run holds
  // the gate. Never throws.
  bool SyncOnceAsync(const CancellationToken& token = CancellationToken::None());
  // One round (normally inside a run). Failures set LastError (see the texts above);
  // cancellation and transport errors throw to the run.
  SyncRoundResult OneRoundAsync(const CancellationToken& token);

  // ---- state the page shows ----
  std::optional<Instant> LastSyncUtc() const;
  std::optional<std::string> LastError() const;
  bool IsSyncing() const { return syncing_.load(); }
  int LastPushed() const { return last_pushed_.load(); }
  int LastPulled() const { return last_pulled_.load(); }
  int IntervalMinutes() const { return interval_minutes_.load(); }
  void SetIntervalMinutes(int minutes) { interval_minutes_.store(minutes); }
  SyncStatus Status() const;
  // The status reply as JSON text (members enabled, syncing, last_sync, last_error, pushed,
  // pulled, server, seq_items, seq_chat, seq_files, seq_profile, push_items_at, push_chat_at,
  // pending_tombstones, interval_minutes; times in the local API's time format; then held_back,
  // a list of {kind, id, title, bytes, limit, message} with message as TooLargeMessage gives it).
  std::string SnapshotJson() const;
  // Raised with no arguments when a run takes the gate and when it ends.
  CallbackList<>& StateChanged() { return state_changed_; }

  // The service's own bookkeeping store (scoped to the user of the last round).
  SyncStore& Store() { return store_; }
  // The entries of the signed-in account held back for the server's limits.
  static std::vector<HeldBackEntry> HeldBack(const SyncStore& store);

  // ---- conversions between stored and wire records (no side effects) ----
  static WireItem ToWire(const Item& item);
  static WireItem ToWireDeletion(const Tombstone& tombstone);
  static WireChat ToWireChat(const ChatRow& row);
  static WireRelation ToWireRelation(const RecordRelation& relation);
  // Absent texts become empty, absent lists empty, absent status the default; absent times
  // become now. StoredName keeps only a safe last path component (absent when none).
  static Item ToItem(const WireItem& wire, Instant now);
  // Nothing when an id, an end or the type is blank.
  static std::optional<RecordRelation> ToRelation(const WireRelation& wire, Instant now);
  // The text when at most max characters long, else its first max characters (code points).
  static std::string Trim(const std::string& text, std::size_t max);

  // ---- pieces of a round, public for tests ----
  struct CollectedFiles {
    std::vector<WireFile> files;
    std::vector<std::string> sent_names;
    bool stopped_at_budget = false;
    // Files not sent: over the server's limit, or with no room left in the account's storage
    // as the last answer stated it (a file never sent before; one the server holds a version
    // of goes, since it replaces that version).
    std::vector<HeldBackEntry> held;
    std::vector<std::string> file_records;  // the record of each of `files`
  };
  CollectedFiles CollectFiles(const std::vector<Item>& records) const;
  bool HasPendingFiles(const std::vector<Item>& records) const;
  // What the round that receives an answer pushed: the highest change numbers its batches
  // covered (a local change numbered above them was made meanwhile, or waits for the next round)
  // and the deletions it carried.
  struct Pushed {
    std::int64_t items_through = 0;
    std::int64_t relations_through = 0;
    std::vector<Tombstone> deletions;
  };
  // Applies an answer; gives the pulled count. Records and relations of Items and Relations
  // go by last writer wins; those of KeptItems and KeptRelations (the server's verdict on
  // what `pushed` carried) are taken whatever their times, except over a local change made
  // since (numbered above the push, or a deletion it did not carry). Database errors throw.
  int ApplyResponse(const WireResponse& response, const Pushed& pushed);
  // As above for an answer to a round that pushed nothing beyond the stored push positions.
  int ApplyResponse(const WireResponse& response);
  void ApplyProfile(const WireProfile& profile);

 private:
  struct Session {
    std::string user_id;
    std::string token;
  };
  // The server's time as this device reckons it (Db::ServerTimeAt of DeviceNow).
  Instant Now() const;
  Instant DeviceNow() const;
  // Anchors Db's server time at an answer the server gave at server_time to a request sent and
  // answered at the two readings of Db::Elapsed, and keeps the anchor for the next start.
  void LearnServerTime(Ticks sent, Ticks received, Instant server_time);
  // Puts back the anchor the last run kept (or the offset an older build kept). Throws when
  // what is kept cannot be read.
  void RestoreServerTime();
  // One entry that a 413 answer named: its list ("Items", "Chat", "Relations", "Files") and
  // index in the request, and the limit it passed (a file's or an entry's).
  struct RefusedEntry {
    std::string list;
    std::size_t index = 0;
    std::int64_t limit = 0;
  };
  // The POST with its error bookkeeping; nothing when no answer is to be applied. A 413 that
  // names one entry fills `refused` and leaves LastError alone.
  std::optional<WireResponse> PostAsync(const WireRequest& request, const Session& session,
                                        const CancellationToken& token,
                                        std::optional<RefusedEntry>* refused = nullptr);
  // The limits the server stated (nothing for an entry limit never stated); a file's never
  // passes kMaxFileBytes.
  std::optional<std::int64_t> EntryLimit() const;
  std::int64_t FileLimit() const;
  void LearnLimits(std::optional<std::int64_t> entry, std::optional<std::int64_t> file);
  // The account's storage as the server last stated it (quota and use), and the room left;
  // nothing when no answer stated it.
  struct Storage {
    std::int64_t quota = 0;
    std::int64_t used = 0;
    std::int64_t Room() const { return quota > used ? quota - used : 0; }
  };
  std::optional<Storage> KnownStorage() const;
  void LearnStorage(const WireResponse& response);
  void SaveHeldBack(const std::vector<HeldBackEntry>& held);
  // The entry a 413 body names (its Entry and limit members, or the error text of a server
  // that states no more); nothing when it names none.
  static std::optional<RefusedEntry> ReadRefusedEntry(const std::string& body);
  // LastError for an answer with a failed status: the account server's own error sentence, or
  // the words for a page of something else that answered at its address.
  static std::string FailedStatusText(int status, const std::string& body);
  bool SessionStill(const Session& session) const;
  void SetLastError(std::optional<std::string> text);
  void Step(SyncStep step) const {
    if (options_.on_step) options_.on_step(step);
  }
  TimerHandle Schedule(std::chrono::milliseconds delay, std::function<void()> fn) const;
  // At the end of a caught-up run: removes the files this run wrote that no record of the
  // user names (the files of records deleted before this device saw them).
  void RemoveOrphanedFiles();

  std::shared_ptr<MemoryService> memory_;
  SyncServiceOptions options_;
  SyncStore store_;
  HttpClient http_;

  std::atomic<bool> gate_{false};  // the run gate: held by the one run in progress
  std::atomic<bool> syncing_{false};
  std::atomic<int> last_pushed_{0};
  std::atomic<int> last_pulled_{0};
  std::atomic<int> interval_minutes_{kDefaultIntervalMinutes};
  std::atomic<std::uint64_t> errors_set_{0};  // SetLastError calls, so a run logs only fresh errors
  mutable std::mutex state_lock_;             // guards the two below
  std::optional<Instant> last_sync_;
  std::optional<std::string> last_error_;
  // Names of the files written by the run in progress; only the run that holds the gate uses it.
  std::set<std::string> run_files_;

  std::mutex schedule_lock_;                     // guards everything below
  std::shared_ptr<CancellationSource> pending_;  // the pending request and the run it starts
  TimerHandle pending_timer_;
  std::shared_ptr<CancellationSource> loop_;
  TimerHandle loop_timer_;
  std::shared_ptr<CancellationSource> stop_all_;  // cancelled by Stop; runs link to it

  CallbackList<> state_changed_;
};

// Tells the sync-state listeners of AppEvents (the status pill) of each run that moved records
// ("N sent, M received") and of a failure (its error), once until a run succeeds again; quiet
// runs and repeats of one failure stay quiet.
void AnnounceSyncRuns(const std::shared_ptr<SyncService>& sync);

}  // namespace engram
