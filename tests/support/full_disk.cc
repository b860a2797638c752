/*
 * Registers a SQLite VFS that sits on top of the default one and can make writes fail on demand.
 * The constructor copies the lower VFS and replaces only its open function; Open then gives each
 * file a method table that forwards each call to the real file behind it. Write alone first asks
 * the FullDiskVfs for its current error, so a change also reaches files already open through this
 * VFS. Reads, locks, truncation and syncs go on working while writes fail.
 */
#include "support/full_disk.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace engram::testing {
namespace {

// One open file: our header first (SQLite hands this pointer to the methods), then the file of
// the VFS below, whose size that VFS states.
struct ShimFile {
  // Must stay the first member: the casts between sqlite3_file and ShimFile rely on both having
  // the same address.
  sqlite3_file base;
  const FullDiskVfs* disk;
  sqlite3_file* real;  // points just past this struct
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return Real(f)->pMethods->xRead(Real(f), buf, n, off);
}
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  // Returns before the lower write is called, so a refused write leaves the file's bytes as they
  // were.
  if (int error = reinterpret_cast<ShimFile*>(f)->disk->WriteError(); error != SQLITE_OK)
    return error;
  return Real(f)->pMethods->xWrite(Real(f), buf, n, off);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int remove) { return Real(f)->pMethods->xShmUnmap(Real(f), remove); }
int Fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), off, n, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return Real(f)->pMethods->xUnfetch(Real(f), off, p);
}

// The entries are matched by position, so their order must be that of sqlite3_io_methods. Version
// 3 tells SQLite that the shared-memory and fetch entries are present.
const sqlite3_io_methods kMethods = {
    3,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

}  // namespace

struct FullDiskVfs::Impl {
  sqlite3_vfs vfs;
  sqlite3_vfs* below;
  const FullDiskVfs* disk;

  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                  int* out_flags) {
    auto* self = static_cast<Impl*>(vfs->pAppData);
    auto* shim = reinterpret_cast<ShimFile*>(file);
    shim->disk = self->disk;
    shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
    // The lower VFS gets its own pointer, not ours, and opens its file in the space behind the
    // ShimFile.
    int rc = self->below->xOpen(self->below, name, shim->real, flags, out_flags);
    // Without methods the file counts as not opened, and SQLite closes nothing.
    shim->base.pMethods = rc == SQLITE_OK && shim->real->pMethods ? &kMethods : nullptr;
    return rc;
  }
};

FullDiskVfs::FullDiskVfs() : impl_(new Impl) {
  // Looked up before our own registration; afterwards the default would be this VFS and calls
  // would loop.
  impl_->below = sqlite3_vfs_find(nullptr);
  if (!impl_->below) throw std::runtime_error("no default SQLite VFS");
  impl_->disk = this;
  std::memcpy(&impl_->vfs, impl_->below, sizeof(sqlite3_vfs));
  impl_->vfs.iVersion = std::min(impl_->below->iVersion, 3);
  // SQLite allocates this many bytes per open file. If ShimFile takes 24 and the lower file 120,
  // it allocates 144 and the lower file starts at byte 24.
  impl_->vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + impl_->below->szOsFile;
  impl_->vfs.zName = "engram-test-full-disk";
  impl_->vfs.pNext = nullptr;
  impl_->vfs.pAppData = impl_;
  impl_->vfs.xOpen = &Impl::Open;
  // Everything else (delete, access, full path, randomness, time) goes to the VFS below: its
  // functions do not read pAppData of ours.
  sqlite3_vfs_register(&impl_->vfs, /*makeDflt=*/1);
}

// SetFull(false) also clears an error set through FailWritesWith.
void FullDiskVfs::SetFull(bool full) { FailWritesWith(full ? SQLITE_FULL : SQLITE_OK); }

// Connections opened through this VFS must be closed first, since their files point to this object
// and their VFS is freed here.
FullDiskVfs::~FullDiskVfs() {
  sqlite3_vfs_unregister(&impl_->vfs);
  sqlite3_vfs_register(impl_->below, /*makeDflt=*/1);
  delete impl_;
}

}  // namespace engram::testing
