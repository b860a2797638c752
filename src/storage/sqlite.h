#pragma once
// A thin RAII wrapper over SQLite: a connection, prepared statements with bound values,
// and transactions. Every failure throws SqliteError with SQLite's own message.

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
  std::int64_t LastInsertRowId() const;
  int Changes() const;
  sqlite3* Handle() const { return db_; }
  // Gives up ownership of the handle without closing it.
  sqlite3* Release();

 private:
  sqlite3* db_ = nullptr;
  std::function<void(sqlite3*)> release_;
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;

  // Parameters are 1-based, or named (":name", "@name", "$name").
  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  Statement& Bind(int index, const std::string& text) { return Bind(index, std::string_view(text)); }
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
  std::string Text(int col) const;                     // "" for NULL
  std::optional<std::string> OptText(int col) const;   // nothing for NULL
  std::int64_t Int64(int col) const;
  double Double(int col) const;
  std::string Blob(int col) const;
  std::string ColumnName(int col) const;
  // Index of the result column with that name, -1 when there is none.
  int ColumnIndex(std::string_view name) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  void Check(int rc) const;
};

// BEGIN IMMEDIATE on construction, ROLLBACK on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& c, bool immediate = true);
  ~Transaction();
  void Commit();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  Connection& c_;
  bool done_ = false;
};

}  // namespace engram
