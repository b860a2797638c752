#pragma once
// The one database file of the data directory: its path, the schema upgrade run once at
// start-up, connections for every operation, and the one text form of stored times.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "storage/sqlite.h"
#include "util/instant.h"

namespace engram {

class Db {
 public:
  static constexpr int kSchemaVersion = 5;
  static constexpr const char* kFileName = "engram.db";
  // How long a connection waits for a lock held by another process. Our own writers never
  // wait on SQLite's lock: they take turns at the process's write lock first (see sqlite.h).
  static constexpr int kBusyTimeoutMs = 30000;

  // Creates the directory (mode 0700), sets DbPath and brings the file to version 5.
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
  // the account server's time: this device's clock (the clock set for tests, else the
  // system's) corrected by the offset sync learned from the server, so that the changes of
  // all devices are stamped on one clock.
  static Instant Floor(Instant t) { return FloorToMicros(t); }
  static Instant Now();
  static Instant DeviceNow();
  // How far the server's clock is ahead of this device's (negative: behind). Zero until sync
  // has heard from the server; sync keeps it up to date and restores it at start.
  static Ticks ClockOffset();
  static void SetClockOffset(Ticks offset);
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
  // Adds when the user last wrote each edited field of a record (items.edited_at).
  static void MigrateEditedAt(Connection& c);

  // For tests: forget the path, the full-text flag and the clock.
  static void ResetForTesting();
  // For tests: the source of Now from here on (null: the system clock), standing in for the
  // clock of the device whose database is open.
  static void SetClockForTesting(std::shared_ptr<Clock> clock);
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
