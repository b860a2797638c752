#pragma once
// What the message collector knows of each file of a folder it reads whole (the meeting-notes
// folder): the account the file was collected for, the file's state when it was read, and
// how far it got. A file belongs to the account that first read it: another account never
// collects it, and only that account picks up its later changes. When the account is erased
// its rows stay with an empty user_id and nothing else: its files then belong to nobody.

#include <cstdint>
#include <optional>
#include <string>

namespace engram {

struct CollectedFile {
  enum class State {
    kClaimed,   // read for the account, its record not stored yet: read again on its next pass
    kStored,    // its record holds the content read
    kUnusable,  // not text we can store; tried again only when the file changes
  };
  std::string UserId;
  std::int64_t Modified = 0;  // the file's modification time, in file-clock ticks
  std::int64_t Size = 0;
  std::string Fingerprint;  // SHA-256 of the bytes read, in hex
  State Progress = State::kClaimed;
};

class CollectedFiles {
 public:
  // The row of a file of a source (the collector's source name), if any.
  static std::optional<CollectedFile> Find(const std::string& source, const std::string& path);
  // Writes the row of a file, unless it belongs to another account (that row stays as it is).
  static void Record(const std::string& source, const std::string& path, const CollectedFile& file);
};

}  // namespace engram
