#pragma once
// A thin RAII wrapper over SQLite: a connection, prepared statements with bound values,
// and transactions. Every failure throws SqliteError with SQLite's own message.
//
// Writers of one process are serialised here, not by SQLite's busy handler: all connections
// to one file share one process-wide write lock. A statement that writes (or BEGINs a
// transaction) takes it on its first step; it is released once the connection is back in
// autocommit mode with no write statement in progress. Reads never take it, so under WAL
// they go on beside the one writer. The busy timeout is then left only for other processes.
// A thread that holds the lock through one connection and writes through another gets a
// SqliteError at once rather than waiting on itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace engram {

class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

class Statement;
struct WriteGate;

class Connection {
 public:
  // Opens (and by default creates) the file. read_only opens without creating.
  explicit Connection(const std::string& path, bool read_only = false);
  // Takes an open handle; on destruction it goes to `release` instead of being closed.
  Connection(sqlite3* handle, std::function<void(sqlite3*)> release);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements without parameters.
  void Exec(std::string_view sql);
  Statement Prepare(std::string_view sql);
  // Waits up to ms for a lock held by another connection instead of failing at once.
  void SetBusyTimeout(int ms);
  // Runs a statement and returns the first column of its first row as an integer (0 when
  // there is no row).
  std::int64_t QueryInt64(std::string_view sql);
  int Changes() const;
  sqlite3* Handle() const { return db_; }
  // Gives up ownership of the handle without closing it.
  sqlite3* Release();

 private:
  sqlite3* db_ = nullptr;
  std::function<void(sqlite3*)> release_;
  // Shared with this connection's statements, which may outlive a moved-from wrapper.
  std::shared_ptr<WriteGate> gate_;
  void Attach();
  void Detach();
};

class Statement {
 public:
  Statement(std::shared_ptr<WriteGate> gate, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;

  // Parameters are 1-based, or named (":name", "@name", "$name").
  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  Statement& Bind(int index, const std::string& text) {
    return Bind(index, std::string_view(text));
  }
  Statement& Bind(int index, std::int64_t value);
  Statement& Bind(int index, int value) { return Bind(index, static_cast<std::int64_t>(value)); }
  Statement& Bind(int index, double value);
  Statement& Bind(int index, const std::optional<std::string>& text);  // NULL when absent
  Statement& BindBlob(int index, std::string_view bytes);
  Statement& BindNull(int index);
  int ParameterIndex(const char* name) const;
  template <typename T>
  Statement& Bind(const char* name, const T& value) {
    return Bind(ParameterIndex(name), value);
  }

  // Steps once; true while a row is available.
  bool Step();
  // Steps to completion, for statements without result rows.
  void Run();
  void Reset();

  int ColumnCount() const;
  bool IsNull(int col) const;
  std::string Text(int col) const;                    // "" for NULL
  std::optional<std::string> OptText(int col) const;  // nothing for NULL
  std::int64_t Int64(int col) const;
  std::string Blob(int col) const;
  std::string ColumnName(int col) const;
  // Index of the result column with that name, -1 when there is none.
  int ColumnIndex(std::string_view name) const;

 private:
  friend class Connection;
  Statement(std::shared_ptr<WriteGate> gate, sqlite3_stmt* prepared);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<WriteGate> gate_;
  bool writes_ = false;   // takes the write lock when it runs
  bool writing_ = false;  // stepped, not yet done or reset
  void Check(int rc) const;
  void Finish();
};

// BEGIN IMMEDIATE on construction (after taking the process's write lock for the file),
// ROLLBACK on destruction unless committed. There is no deferred form: a read transaction
// that later writes can fail with SQLITE_BUSY without the busy handler ever being asked.
class Transaction {
 public:
  explicit Transaction(Connection& c);
  ~Transaction();
  void Commit();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  Connection& c_;
  bool done_ = false;
};

}  // namespace engram
