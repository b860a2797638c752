#include "storage/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "storage/connection_pool.h"
#include "storage/sql_functions.h"
#include "util/error.h"
#include "util/files.h"

namespace engram {
namespace {

namespace fs = std::filesystem;

struct State {
  std::mutex mutex;
  std::shared_ptr<const std::function<void(const std::string&)>> observer;
  // Held open for the life of the process so that the per-operation connections never are
  // the last one: the last connection to close a WAL file checkpoints it, and the next
  // first one must rebuild the shared WAL index by reading the whole log.
  std::unique_ptr<Connection> anchor;
  // Connections of the current file, null before Initialize. Replaced whenever the path
  // changes, so that the connections of the file before are closed as they come back.
  std::shared_ptr<ConnectionPool> pool;
};

State& GlobalState() {
  static State state;
  return state;
}

std::atomic<bool> g_fts_available{false};
std::atomic<std::uint64_t> g_record_changes{0};
std::atomic<int> g_busy_timeout_ms{Db::kBusyTimeoutMs};
std::atomic<std::shared_ptr<Clock>> g_clock;
std::atomic<std::shared_ptr<Clock>> g_elapsed_clock;
std::atomic<std::shared_ptr<const Db::ServerTimeAnchor>> g_anchor;
// The name of the monotonic clock a test sets in place of the machine's.
constexpr const char* kTestEpoch = "test";

int TraceStatement(unsigned, void* ctx, void* p, void* x) {
  const char* text = static_cast<const char*>(x);
  if (!text || (text[0] == '-' && text[1] == '-')) return 0;  // trigger bodies
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
  auto* observer = static_cast<const std::function<void(const std::string&)>*>(ctx);
  (*observer)(sql ? sql : text);
  return 0;
}

// Journal mode persists in the file and is set once, by Initialize: asking for WAL on every
// new connection would count as a write and wait for whichever thread is writing. The busy
// timeout is per connection and is set through the API before anything can wait for a lock.
constexpr const char* kFileSetup = "PRAGMA journal_mode=WAL;";
constexpr const char* kConnectionSetup = "PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY;";

void SetUpPooledConnection(Connection& c) {
  // The anchor outlives every connection of the pool, so closing one never checkpoints;
  // trying would lock the file for a moment against connections being opened.
  sqlite3_db_config(c.Handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  c.SetBusyTimeout(g_busy_timeout_ms.load());
  c.Exec(kConnectionSetup);
  RegisterSqlFunctions(c.Handle());
}

}  // namespace

NewerSchema::NewerSchema(int found, int known)
    : std::runtime_error("it was last opened by a newer version of Engram (database version " +
                         std::to_string(found) + "; this version reads up to " +
                         std::to_string(known) +
                         "). Open it with that version or a later one; nothing in it was "
                         "changed") {}

std::string Db::DbPath() {
  auto& s = GlobalState();
  std::lock_guard lock(s.mutex);
  return s.pool ? s.pool->Path() : std::string();
}

bool Db::FtsAvailable() { return g_fts_available.load(); }
void Db::SetFtsAvailable(bool available) { g_fts_available.store(available); }

std::uint64_t Db::RecordChanges() { return g_record_changes.load(); }
void Db::NoteRecordChange() { g_record_changes.fetch_add(1); }

void Db::ResetForTesting() {
  auto& s = GlobalState();
  std::lock_guard lock(s.mutex);
  s.anchor.reset();
  s.pool.reset();
  g_fts_available.store(false);
  g_busy_timeout_ms.store(kBusyTimeoutMs);
  g_clock.store(nullptr);
  g_elapsed_clock.store(nullptr);
  g_anchor.store(nullptr);
}

void Db::SetClockForTesting(std::shared_ptr<Clock> clock, std::shared_ptr<Clock> elapsed) {
  g_clock.store(std::move(clock));
  g_elapsed_clock.store(std::move(elapsed));
}

void Db::SetBusyTimeoutForTesting(int ms) { g_busy_timeout_ms.store(ms); }

void Db::SetStatementObserverForTesting(std::function<void(const std::string&)> observer) {
  auto& s = GlobalState();
  std::lock_guard lock(s.mutex);
  if (observer) {
    s.observer =
        std::make_shared<const std::function<void(const std::string&)>>(std::move(observer));
  } else {
    s.observer.reset();
  }
}

Connection Db::Open() {
  std::shared_ptr<ConnectionPool> pool;
  std::shared_ptr<const std::function<void(const std::string&)>> observer;
  {
    auto& s = GlobalState();
    std::lock_guard lock(s.mutex);
    pool = s.pool;
    observer = s.observer;
  }
  if (!pool) throw InvalidOperation("the database is not initialized");
  Connection c = pool->Take();
  // A previous user may have shortened it.
  c.SetBusyTimeout(g_busy_timeout_ms.load());
  sqlite3_trace_v2(c.Handle(), 0, nullptr, nullptr);
  if (observer) {
    // The observer outlives the connection: a test keeps it set while it runs operations.
    static std::mutex keep_mutex;
    static std::vector<std::shared_ptr<const std::function<void(const std::string&)>>> kept;
    {
      std::lock_guard lock(keep_mutex);
      if (kept.empty() || kept.back() != observer) kept.push_back(observer);
    }
    sqlite3_trace_v2(c.Handle(), SQLITE_TRACE_STMT, TraceStatement,
                     const_cast<std::function<void(const std::string&)>*>(observer.get()));
  }
  return c;
}

void Db::ReleaseIdleMemory() {
  std::shared_ptr<ConnectionPool> pool;
  {
    auto& s = GlobalState();
    std::lock_guard lock(s.mutex);
    pool = s.pool;
  }
  if (pool) pool->ReleaseIdleMemory();
}

int Db::ReadUserVersion(const std::string& path) {
  try {
    if (!fs::is_regular_file(path)) return 0;
    Connection c(path, /*read_only=*/true);
    c.SetBusyTimeout(kBusyTimeoutMs);
    return static_cast<int>(c.QueryInt64("PRAGMA user_version"));
  } catch (...) {
    return 0;
  }
}

void Db::SetUserVersion(Connection& c, int version) {
  c.Exec("PRAGMA user_version = " + std::to_string(version));
}

Instant Db::DeviceNow() {
  auto clock = g_clock.load();
  return clock ? clock->Now() : NowUtc();
}
Instant Db::Now() { return ServerTimeAt(DeviceNow()); }

Ticks Db::Elapsed() {
  if (auto clock = g_elapsed_clock.load()) return clock->Now().time_since_epoch();
  if (auto clock = g_clock.load()) return clock->Now().time_since_epoch();
  return ElapsedSinceBoot();
}

std::string Db::ElapsedEpoch() {
  if (g_elapsed_clock.load() || g_clock.load()) return kTestEpoch;
  return BootId();
}

Instant Db::ServerTimeAt(Instant device_now) {
  auto anchor = g_anchor.load();
  if (!anchor) return device_now;
  if (!anchor->epoch.empty() && anchor->epoch == ElapsedEpoch()) {
    const Ticks elapsed = Elapsed();
    if (elapsed >= anchor->elapsed) return anchor->server_time + (elapsed - anchor->elapsed);
  }
  return device_now + std::max(Ticks{0}, anchor->wall_offset);
}

void Db::SetServerTimeAnchor(std::optional<ServerTimeAnchor> anchor) {
  g_anchor.store(anchor ? std::make_shared<const ServerTimeAnchor>(std::move(*anchor)) : nullptr);
}

std::optional<Db::ServerTimeAnchor> Db::GetServerTimeAnchor() {
  auto anchor = g_anchor.load();
  if (!anchor) return std::nullopt;
  return *anchor;
}
Instant Db::UtcNowFloored() { return Floor(Now()); }
std::string Db::Iso(Instant t) { return FormatIsoUtc(Floor(t)); }
std::string Db::IsoNow() { return Iso(Now()); }

Instant Db::StampAfter(const std::optional<Instant>& previous) {
  const Instant now = UtcNowFloored();
  if (!previous || *previous < now) return now;
  return Floor(*previous) + std::chrono::microseconds(1);
}

std::int64_t Db::NextChangeSeq(Connection& c) {
  auto st = c.Prepare("UPDATE change_counter SET seq = seq + 1 WHERE id = 1 RETURNING seq");
  if (!st.Step()) throw SqliteError(SQLITE_CORRUPT, "the change counter is missing");
  return st.Int64(0);
}

std::optional<Instant> Db::ParseUtc(const std::string& text) { return ParseIsoToUtc(text); }
std::optional<Instant> Db::ParseUtc(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return ParseIsoToUtc(*text);
}

void Db::Initialize(const std::string& data_dir) {
  EnsurePrivateDirectory(data_dir, 0700);
  const std::string path = (fs::path(data_dir) / kFileName).string();
  {
    auto& s = GlobalState();
    std::lock_guard lock(s.mutex);
    s.anchor.reset();
    s.pool = std::make_shared<ConnectionPool>(path, SetUpPooledConnection);
  }
  const int stored_version = fs::exists(path) ? ReadUserVersion(path) : 0;
  // Nothing is written to a newer file, not even the journal mode: the newer build would not
  // see rows written the way this one writes them.
  if (stored_version > kSchemaVersion) {
    std::lock_guard lock(GlobalState().mutex);
    GlobalState().pool.reset();
    throw NewerSchema(stored_version, kSchemaVersion);
  }
  BackupIfMigrationNeeded();

  // A connection of its own, closed at the end rather than reused: it saw the schema change
  // under it, and a fresh connection starts from the final schema.
  Connection c(path);
  c.SetBusyTimeout(kBusyTimeoutMs);
  c.Exec(kFileSetup);
  c.Exec(kConnectionSetup);
  UpgradeSchema(c, stored_version);

  auto anchor = std::make_unique<Connection>(path);
  anchor->SetBusyTimeout(kBusyTimeoutMs);
  anchor->QueryInt64("SELECT COUNT(*) FROM sqlite_master");
  auto& s = GlobalState();
  std::lock_guard lock(s.mutex);
  s.anchor = std::move(anchor);
}

}  // namespace engram
