#include "storage/connection_pool.h"

#include <sqlite3.h>

#include <mutex>
#include <utility>
#include <vector>

namespace engram {

struct ConnectionPool::Idle {
  std::mutex mutex;
  std::vector<sqlite3*> handles;
  bool closed = false;  // the pool has ended: handles coming back are closed

  void HandBack(sqlite3* handle) {
    // Only a clean connection is reused: no open transaction, no statement in progress. (The
    // full-text module keeps prepared statements of its own; those are idle between calls.)
    bool reusable = sqlite3_get_autocommit(handle) != 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(handle, nullptr); reusable && st;
         st = sqlite3_next_stmt(handle, st)) {
      if (sqlite3_stmt_busy(st)) reusable = false;
    }
    if (reusable) {
      std::lock_guard lock(mutex);
      if (!closed && handles.size() < kMaxIdle) {
        handles.push_back(handle);
        return;
      }
    }
    sqlite3_close_v2(handle);
  }
};

ConnectionPool::ConnectionPool(std::string path, Setup setup)
    : path_(std::move(path)), setup_(std::move(setup)), idle_(std::make_shared<Idle>()) {}

ConnectionPool::~ConnectionPool() {
  std::vector<sqlite3*> handles;
  {
    std::lock_guard lock(idle_->mutex);
    idle_->closed = true;
    handles.swap(idle_->handles);
  }
  for (sqlite3* h : handles) sqlite3_close_v2(h);
}

void ConnectionPool::ReleaseIdleMemory() {
  // Under the lock: an idle connection is nobody's until Take hands it out.
  std::lock_guard lock(idle_->mutex);
  for (sqlite3* h : idle_->handles) sqlite3_db_release_memory(h);
}

Connection ConnectionPool::Take() {
  sqlite3* handle = nullptr;
  {
    std::lock_guard lock(idle_->mutex);
    if (!idle_->handles.empty()) {
      handle = idle_->handles.back();
      idle_->handles.pop_back();
    }
  }
  if (!handle) {
    Connection fresh(path_);
    if (setup_) setup_(fresh);
    handle = fresh.Release();
  }
  return Connection(handle, [idle = idle_](sqlite3* h) { idle->HandBack(h); });
}

}  // namespace engram
