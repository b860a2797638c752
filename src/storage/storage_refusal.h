#pragma once
// Whether a failed write was refused by the storage itself: no space left (on the disk or in
// the user's quota), or a data folder or file system that cannot be written. Such a failure
// is the user's to mend and is told as such; any other failure is a fault of ours.

#include <exception>

namespace engram {

enum class StorageRefusal { kNone, kFull, kReadOnly };

// Reads the errno of a std::system_error (files) and the result code of a SqliteError (the
// database); kNone for anything else.
StorageRefusal StorageRefusalOf(const std::exception& error);

}  // namespace engram
