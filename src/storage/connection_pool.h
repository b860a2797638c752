#pragma once
// Idle connections to one database file, kept for reuse. Each operation still has a
// connection of its own for its whole duration; reusing one handed back spares the next
// operation the open, the schema parse and a cold page cache. What a pool hands out is an
// ordinary Connection, so its writes take the process's write lock of the file like those
// of any other connection (sqlite.h). Safe from any thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "storage/sqlite.h"

namespace engram {

class ConnectionPool {
 public:
  static constexpr std::size_t kMaxIdle = 8;
  // Runs once on each newly opened connection before it is first handed out: the
  // database's own pragmas, busy timeout and functions.
  using Setup = std::function<void(Connection&)>;

  ConnectionPool(std::string path, Setup setup);
  // Closes the idle connections. Connections still handed out are closed when they end.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  const std::string& Path() const { return path_; }
  // A connection for one operation: an idle one, or a new one opened (and created when
  // missing) and set up. When it ends it comes back if it is clean (no open transaction, no
  // statement in progress) and fewer than kMaxIdle wait; otherwise it is closed. Throws
  // SqliteError when the file cannot be opened, and what the setup throws.
  Connection Take();
  // Drops the page caches of the idle connections (what they read stays on disk).
  void ReleaseIdleMemory();

 private:
  struct Idle;
  const std::string path_;
  const Setup setup_;
  // Shared with the connections handed out, which may end after the pool.
  std::shared_ptr<Idle> idle_;
};

}  // namespace engram
