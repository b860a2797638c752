#pragma once
// The database as it meets a full disk, for tests: a SQLite VFS over the system's default one
// that answers every write with SQLITE_FULL (what SQLite reports for ENOSPC) while the disk is
// "full", or with the error a test names (a failing device: SQLITE_IOERR_WRITE), and passes
// everything through otherwise. While an instance lives it is the default
// VFS, so connections opened from then on use it; connections already open keep theirs
// (Db::ResetForTesting and Db::Initialize open afresh).

#include <atomic>

namespace engram::testing {

class FullDiskVfs {
 public:
  FullDiskVfs();
  ~FullDiskVfs();
  FullDiskVfs(const FullDiskVfs&) = delete;
  FullDiskVfs& operator=(const FullDiskVfs&) = delete;

  void SetFull(bool full);
  // Every write answers `code` from now on; SQLITE_OK passes writes through again.
  void FailWritesWith(int code) { write_error_.store(code); }
  int WriteError() const { return write_error_.load(); }

 private:
  struct Impl;
  Impl* impl_;
  std::atomic<int> write_error_{0};
};

}  // namespace engram::testing
