#pragma once
// The one database file of the data directory: its path, the schema upgrade run once at
// start-up, connections for every operation, and the one text form of stored times.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "storage/sqlite.h"
#include "util/instant.h"

namespace engram {

// The database file was written by a newer build than this one.
class NewerSchema : public std::runtime_error {
 public:
  NewerSchema(int found, int known);
};

class Db {
 public:
  // The schema this build writes, raised by one with each change of it:
  //   5  the first release's schema;
  //   6  local change numbers (change_counter, change_seq) and user edit times (edited_at);
  //   7  a merge's deletions keep the merged record and the edits they saw (tombstones).
  // Builds before 6 wrote 5 into whatever file they opened, newer or not: a file at 5 may hold
  // their changes, which carry no change number. From 6 on a build refuses a newer file.
  static constexpr int kSchemaVersion = 7;
  static constexpr int kChangeNumbersVersion = 6;
  static constexpr const char* kFileName = "engram.db";
  // How long a connection waits for a lock held by another process. Our own writers never
  // wait on SQLite's lock: they take turns at the process's write lock first (see sqlite.h).
  static constexpr int kBusyTimeoutMs = 30000;

  // Creates the directory (mode 0700), sets DbPath and brings the file to kSchemaVersion,
  // copying it aside first (a dated backup) when it is older. A file of a newer schema is
  // refused with NewerSchema before anything in it is written.
  static void Initialize(const std::string& data_dir);
  // A new connection to DbPath with WAL and the busy timeout applied. Throws
  // InvalidOperation before Initialize, SqliteError when the file cannot be opened.
  static Connection Open();
  // Drops the page caches of the connections that wait idle for reuse, so that what a burst
  // read is given back; the next operations read their pages again.
  static void ReleaseIdleMemory();
  // The stored schema version of a file, 0 on any failure. Never creates the file.
  static int ReadUserVersion(const std::string& path);
  static void SetUserVersion(Connection& c, int version);

  static std::string DbPath();
  static bool FtsAvailable();

  // Times: UTC, floored to whole microseconds, stored as fixed-width ISO-8601 text. "Now" is
  // the account server's time as this device reckons it, so that the changes of all devices
  // are stamped on one clock. Sync anchors it at each answer (SetServerTimeAnchor): the
  // server's time then plus what the monotonic clock (Elapsed, which counts sleep too) has
  // counted since, so a change of this device's wall clock changes nothing until the next
  // answer. Without an anchor "now" is the wall clock (the clock set for tests, else the
  // system's). An anchor kept from an earlier run still counts from the monotonic clock when
  // that run was in the same boot; after a reboot only the wall clock's offset learned then is
  // left, and it is applied only when it moves the time forward: a stamp too late is read as
  // the server's now when it is pushed, one too early would lose to older changes for good.
  static Instant Floor(Instant t) { return FloorToMicros(t); }
  static Instant Now();
  static Instant DeviceNow();
  // The server's time for a reading of another wall clock (a service's own injected clock):
  // the anchor, when it counts, else the reading corrected as above.
  static Instant ServerTimeAt(Instant device_now);
  // The monotonic clock, and the name of the run of it (the boot) its readings compare in.
  static Ticks Elapsed();
  static std::string ElapsedEpoch();
  struct ServerTimeAnchor {
    Instant server_time = ZeroInstant();  // the server's clock when it answered
    Ticks elapsed{0};                     // Elapsed() at that moment
    std::string epoch;                    // ElapsedEpoch() then; empty: none known
    Ticks wall_offset{0};                 // server_time less this device's wall clock then
    bool operator==(const ServerTimeAnchor&) const = default;
  };
  static void SetServerTimeAnchor(std::optional<ServerTimeAnchor> anchor);
  static std::optional<ServerTimeAnchor> GetServerTimeAnchor();
  static Instant UtcNowFloored();
  static std::string Iso(Instant t);
  static std::string IsoNow();
  // Blank or unparsable text gives nothing. Text without zone counts as local time.
  static std::optional<Instant> ParseUtc(const std::string& text);
  static std::optional<Instant> ParseUtc(const char* text) { return ParseUtc(std::string(text)); }
  static std::optional<Instant> ParseUtc(const std::optional<std::string>& text);

  // Writes of this process to records and relations, counted once each has ended (committed
  // or not). A cache of what queries read holds only while the count is the one read before
  // those queries ran.
  static std::uint64_t RecordChanges();
  static void NoteRecordChange();
  // Counts one write to records or relations when it leaves scope: declared before the
  // connection and transaction of the write, so the count rises after the commit.
  struct RecordWrite {
    RecordWrite() = default;
    RecordWrite(const RecordWrite&) = delete;
    RecordWrite& operator=(const RecordWrite&) = delete;
    ~RecordWrite() { NoteRecordChange(); }
  };
  // The time a local change stamps on a row: now, or one microsecond after the version it
  // changes when that is not earlier. A change made on a version is so always later than it,
  // however far this device's clock lags the one that wrote the version.
  static Instant StampAfter(const std::optional<Instant>& previous);
  // Local change numbers. Every local write of a record, relation or chat message takes the
  // next number inside its own write transaction (the process's write lock is held), so the
  // numbers rise in commit order: a reader that sees number n sees every change numbered below
  // it. Sync pushes changes by these numbers; rows written from the server carry 0. Call only
  // inside a write transaction.
  static std::int64_t NextChangeSeq(Connection& c);

  // Start-up steps, public so tests can run them on their own.
  static void BackupIfMigrationNeeded();
  static void TryAddColumn(Connection& c, const std::string& column, const std::string& add_sql);
  static void TryAddRelationColumn(Connection& c, const std::string& column,
                                   const std::string& add_sql);
  // Makes the index; one that cannot be made is logged by name and left out, but a full disk
  // or an I/O error throws (SqliteError).
  static void TryAddIndex(Connection& c, const std::string& name, const std::string& create_sql);
  static void MigrateEscapedLists(Connection& c);
  static void CreateSyncTables(Connection& c);
  static void MigrateReminderState(Connection& c);
  static void MigrateTimestamps(Connection& c);
  static void MigrateReference(Connection& c);
  static void MigrateSearchIndex(Connection& c);
  static void MigrateRelations(Connection& c);
  static void MigrateMeetingPlain(Connection& c);
  static void MigrateChangeSeq(Connection& c);
  // Numbers, after every number given so far, the rows of items, relations and chat that
  // changed after their user's last push (by the push stamp) but carry no number above the
  // push position: what a build without change numbers wrote.
  static void NumberChangesAfterLastPush(Connection& c);
  // Adds when the user last wrote each edited field of a record (items.edited_at).
  static void MigrateEditedAt(Connection& c);

  // For tests: forget the path, the full-text flag, the clocks and the anchor.
  static void ResetForTesting();
  // For tests: the source of Now from here on (null: the system clock), standing in for the
  // wall clock of the device whose database is open, and its monotonic clock (null: the wall
  // clock set here stands in for it too, else the system's).
  static void SetClockForTesting(std::shared_ptr<Clock> clock,
                                 std::shared_ptr<Clock> elapsed = nullptr);
  // For tests: sees the text of every statement run on connections made by Open afterwards
  // (statement text with its parameters unbound). Empty function to stop.
  static void SetStatementObserverForTesting(std::function<void(const std::string&)> observer);
  // For tests: the busy timeout of connections handed out by Open from now on (until
  // ResetForTesting), so that a test can show that no write of ours relies on it.
  static void SetBusyTimeoutForTesting(int ms);

 private:
  // Creates what is missing of the schema and runs every upgrade step (db_upgrade.cc).
  static void UpgradeSchema(Connection& c, int stored_version);
  // Whether the search index step left a working full-text index.
  static void SetFtsAvailable(bool available);
};

}  // namespace engram
