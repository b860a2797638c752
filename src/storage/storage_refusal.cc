/*
 * Sorts a caught exception by its dynamic type, first SqliteError, then std::system_error, and
 * maps the code it carries to a kind of refusal, with kNone as the fallback.
 */
#include "storage/storage_refusal.h"

#include <sqlite3.h>

#include <cerrno>
#include <system_error>

#include "storage/sqlite.h"

namespace engram {

StorageRefusal StorageRefusalOf(const std::exception& error) {
  if (const auto* sqlite = dynamic_cast<const SqliteError*>(&error)) {
    switch (sqlite->Code() & 0xFF) {  // the primary code of an extended one
      case SQLITE_FULL:
        return StorageRefusal::kFull;
      case SQLITE_READONLY:
        return StorageRefusal::kReadOnly;
      default:
        return StorageRefusal::kNone;
    }
  }
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    // An errno value has meaning only in these two categories; in another one the same number
    // could stand for something else.
    if (system->code().category() != std::generic_category() &&
        system->code().category() != std::system_category()) {
      return StorageRefusal::kNone;
    }
    switch (system->code().value()) {
      case ENOSPC:
      case EDQUOT:
        return StorageRefusal::kFull;
      case EROFS:
      case EACCES:
      case EPERM:
        return StorageRefusal::kReadOnly;
      default:
        return StorageRefusal::kNone;
    }
  }
  return StorageRefusal::kNone;
}

}  // namespace engram
