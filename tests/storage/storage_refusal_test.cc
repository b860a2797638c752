// Which failed writes the storage refused (full, or not writable), told apart from faults.

#include "storage/storage_refusal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <functional>
#include <system_error>

#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace engram {
namespace {

TEST(StorageRefusal, FullAndReadOnlyFromFilesAndTheDatabase) {
  // The message is the same for every errno, so only the error code can tell these cases apart.
  auto sys = [](int err) {
    return std::system_error(err, std::generic_category(), "cannot write x");
  };
  struct Case {
    const char* name;
    // Each case really throws, so StorageRefusalOf receives the error as a std::exception
    // reference and has to find out the concrete type. The last case puts "no space left" in a
    // plain runtime_error and expects kNone: the wording of a message does not count.
    std::function<void()> fail;
    StorageRefusal expected;
  } cases[] = {
      {"no space", [&] { throw sys(ENOSPC); }, StorageRefusal::kFull},
      {"quota", [&] { throw sys(EDQUOT); }, StorageRefusal::kFull},
      {"read-only file system", [&] { throw sys(EROFS); }, StorageRefusal::kReadOnly},
      {"no permission", [&] { throw sys(EACCES); }, StorageRefusal::kReadOnly},
      {"input/output error", [&] { throw sys(EIO); }, StorageRefusal::kNone},
      {"database full", [] { throw SqliteError(SQLITE_FULL, "database or disk is full"); },
       StorageRefusal::kFull},
      {"database read-only (extended code)",
       [] { throw SqliteError(SQLITE_READONLY_DBMOVED, "attempt to write a readonly database"); },
       StorageRefusal::kReadOnly},
      {"database busy", [] { throw SqliteError(SQLITE_BUSY, "database is locked"); },
       StorageRefusal::kNone},
      {"any other failure", [] { throw std::runtime_error("no space left"); },
       StorageRefusal::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.fail();
      // ADD_FAILURE records the failure without leaving the loop, so the remaining cases still
      // run.
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::exception& e) {
      EXPECT_EQ(StorageRefusalOf(e), c.expected);
    }
  }

  // A failed file write carries its errno this far.
  testing::TempDir dir;
  try {
    // The parent folder is never created, so the write fails with ENOENT. A missing path is
    // neither a full nor a read-only storage, hence kNone.
    WriteFileAtomic(dir.path() / "missing-folder" / "file", "data");
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(StorageRefusalOf(e), StorageRefusal::kNone);
  }
}

}  // namespace
}  // namespace engram
