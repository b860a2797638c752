#include "storage/sqlite.h"

#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "util/log.h"

namespace engram {
namespace {
[[noreturn]] void Throw(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw SqliteError(rc, msg);
}

// The write lock of one database file, shared by every connection of the process to it.
class FileWriteLock {
 public:
  explicit FileWriteLock(std::string file) : file_(std::move(file)) {}

  void Lock() {
    if (owner_.load() == std::this_thread::get_id()) {
      throw SqliteError(SQLITE_MISUSE,
                        "this thread already writes to " + file_ +
                            " through another connection; a second writer would wait on itself");
    }
    mutex_.lock();
    owner_.store(std::this_thread::get_id());
  }
  void Unlock() {
    owner_.store(std::thread::id());
    mutex_.unlock();
  }

 private:
  const std::string file_;
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

std::shared_ptr<FileWriteLock> WriteLockFor(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  // An in-memory or temporary database belongs to its one connection.
  if (!name || !*name) return std::make_shared<FileWriteLock>("a private database");
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, std::weak_ptr<FileWriteLock>> registry;
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[name];
  auto found = slot.lock();
  if (!found) {
    found = std::make_shared<FileWriteLock>(name);
    slot = found;
    // Files nobody has open any more (one per test, say) are forgotten.
    if (registry.size() > 64)
      std::erase_if(registry, [](const auto& e) { return e.second.expired(); });
  }
  return found;
}

// BEGIN and SAVEPOINT count as writes: sqlite3_stmt_readonly calls them read-only, yet the
// transaction they open may write, and BEGIN IMMEDIATE takes SQLite's write lock at once.
bool OpensTransaction(sqlite3_stmt* st) {
  const char* sql = sqlite3_sql(st);
  if (!sql) return false;
  while (std::isspace(static_cast<unsigned char>(*sql))) ++sql;
  auto starts = [&](const char* word) {
    return sqlite3_strnicmp(sql, word, static_cast<int>(std::strlen(word))) == 0;
  };
  return starts("BEGIN") || starts("SAVEPOINT");
}
// Process-wide settings, made once before SQLite starts (it refuses them afterwards). Nothing
// reads SQLite's memory statistics, and keeping them takes one global mutex on every
// allocation of every connection: threads writing and reading at once queue on it.
void ConfigureSqliteOnce() {
  static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)configured;  // SQLITE_MISUSE when something started SQLite first: the statistics stay on
}
}  // namespace

// Per connection: whether it holds its file's write lock, and how many of its statements
// are writing. Used by one thread at a time, like the connection itself.
struct WriteGate {
  sqlite3* db = nullptr;
  std::shared_ptr<FileWriteLock> file;
  bool held = false;
  int writing = 0;

  void Enter() {
    if (held) return;
    file->Lock();
    held = true;
  }
  // Lets go once nothing of this connection can be writing: no write statement between
  // its first step and its end, no open transaction.
  void Settle() {
    if (held && writing == 0 && sqlite3_get_autocommit(db) != 0) {
      held = false;
      file->Unlock();
    }
  }
};

Connection::Connection(const std::string& path, bool read_only) {
  int flags = read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  flags |= SQLITE_OPEN_NOMUTEX;
  ConfigureSqliteOnce();
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqliteError(rc, msg);
  }
  sqlite3_extended_result_codes(db_, 1);
  Attach();
}

Connection::Connection(sqlite3* handle, std::function<void(sqlite3*)> release)
    : db_(handle), release_(std::move(release)) {
  Attach();
}

void Connection::Attach() {
  gate_ = std::make_shared<WriteGate>();
  gate_->db = db_;
  gate_->file = WriteLockFor(db_);
}

void Connection::Detach() {
  if (!gate_) return;
  if (gate_->held) {
    // A transaction left open would keep SQLite's lock after ours is gone.
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    gate_->held = false;
    gate_->file->Unlock();
  }
  gate_.reset();
}

Connection::~Connection() {
  if (!db_) return;
  Detach();
  if (release_) {
    release_(db_);
  } else {
    sqlite3_close_v2(db_);
  }
}

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_), release_(std::move(other.release_)), gate_(std::move(other.gate_)) {
  other.db_ = nullptr;
  other.release_ = nullptr;
}
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Connection old(std::move(*this));
    db_ = other.db_;
    release_ = std::move(other.release_);
    gate_ = std::move(other.gate_);
    other.db_ = nullptr;
    other.release_ = nullptr;
  }
  return *this;
}

sqlite3* Connection::Release() {
  Detach();
  sqlite3* h = db_;
  db_ = nullptr;
  release_ = nullptr;
  return h;
}

void Connection::Exec(std::string_view sql) {
  // Statement by statement through Statement, so that each write takes the write lock.
  const char* next = sql.data();
  const char* const end = sql.data() + sql.size();
  while (next < end) {
    sqlite3_stmt* prepared = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, next, static_cast<int>(end - next), &prepared, &tail);
    if (rc != SQLITE_OK) Throw(db_, rc);
    if (!tail || tail <= next) tail = end;
    next = tail;
    if (!prepared) continue;  // only white space or a comment
    Statement st(gate_, prepared);
    st.Run();
  }
}

Statement Connection::Prepare(std::string_view sql) { return Statement(gate_, sql); }
void Connection::SetBusyTimeout(int ms) { sqlite3_busy_timeout(db_, ms); }
std::int64_t Connection::QueryInt64(std::string_view sql) {
  Statement st(gate_, sql);
  return st.Step() ? st.Int64(0) : 0;
}
int Connection::Changes() const { return sqlite3_changes(db_); }

Statement::Statement(std::shared_ptr<WriteGate> gate, std::string_view sql)
    : db_(gate ? gate->db : nullptr), gate_(std::move(gate)) {
  if (!db_) throw SqliteError(SQLITE_MISUSE, "statement on a closed connection");
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) Throw(db_, rc);
  writes_ = stmt_ && (!sqlite3_stmt_readonly(stmt_) || OpensTransaction(stmt_));
}

Statement::Statement(std::shared_ptr<WriteGate> gate, sqlite3_stmt* prepared)
    : db_(gate->db), stmt_(prepared), gate_(std::move(gate)) {
  writes_ = !sqlite3_stmt_readonly(stmt_) || OpensTransaction(stmt_);
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
  if (gate_) Finish();
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(other.stmt_),
      gate_(std::move(other.gate_)),
      writes_(other.writes_),
      writing_(other.writing_) {
  other.stmt_ = nullptr;
  other.writing_ = false;
}

void Statement::Finish() {
  if (writing_) {
    writing_ = false;
    --gate_->writing;
  }
  gate_->Settle();
}

void Statement::Check(int rc) const {
  if (rc != SQLITE_OK) Throw(db_, rc);
}

Statement& Statement::Bind(int index, std::string_view text) {
  Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT));
  return *this;
}
Statement& Statement::Bind(int index, std::int64_t value) {
  Check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}
Statement& Statement::Bind(int index, double value) {
  Check(sqlite3_bind_double(stmt_, index, value));
  return *this;
}
Statement& Statement::Bind(int index, const std::optional<std::string>& text) {
  return text ? Bind(index, std::string_view(*text)) : BindNull(index);
}
Statement& Statement::BindBlob(int index, std::string_view bytes) {
  Check(sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                          SQLITE_TRANSIENT));
  return *this;
}
Statement& Statement::BindNull(int index) {
  Check(sqlite3_bind_null(stmt_, index));
  return *this;
}
int Statement::ParameterIndex(const char* name) const {
  int i = sqlite3_bind_parameter_index(stmt_, name);
  if (i == 0) throw SqliteError(SQLITE_RANGE, std::string("no parameter ") + name);
  return i;
}

bool Statement::Step() {
  if (writes_ && !writing_) {
    gate_->Enter();
    writing_ = true;
    ++gate_->writing;
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    Finish();
    return false;
  }
  SqliteError error(rc, sqlite3_errmsg(db_));
  Finish();
  throw error;
}

void Statement::Run() {
  while (Step()) {
  }
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  Finish();
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }
bool Statement::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::string Statement::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}
std::optional<std::string> Statement::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}
std::int64_t Statement::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }
std::string Statement::Blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  if (!p) return {};
  return std::string(static_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}
std::string Statement::ColumnName(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}
int Statement::ColumnIndex(std::string_view name) const {
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c && name == c) return i;
  }
  return -1;
}

Transaction::Transaction(Connection& c) : c_(c) { c_.Exec("BEGIN IMMEDIATE"); }
Transaction::~Transaction() {
  if (!done_) {
    try {
      c_.Exec("ROLLBACK");
    } catch (const std::exception& e) {
      // A destructor cannot throw. A transaction that SQLite already ended on its own (as
      // after some failed statements) leaves nothing to roll back; one still open is rolled
      // back when its connection is handed back or closed.
      if (c_.Handle() && sqlite3_get_autocommit(c_.Handle()) == 0)
        LogWarning(std::string("rolling back a transaction failed: ") + e.what());
    }
  }
}
void Transaction::Commit() {
  c_.Exec("COMMIT");
  done_ = true;
}

}  // namespace engram
