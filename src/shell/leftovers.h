#pragma once
// What interrupted work leaves in the data folder, and its removal at start-up: temporary files
// of atomic writes (settings, session, remembered login, device key, vector files), staged
// uploads that never reached a record, and stored uploads that no record refers to.

#include <chrono>
#include <filesystem>

namespace engram {

struct LeftoverCounts {
  int temp_files = 0;
  int staged_uploads = 0;
  int orphan_uploads = 0;
};

// Files younger than this are never taken for leftovers: a capture or a sync may be writing
// them, or may have written the file and not yet the record that names it.
inline constexpr std::chrono::minutes kLeftoverGrace{10};

// Removes the leftovers of data_dir. Only regular files directly in the folders named above are
// removed, never links or folders. An upload is an orphan when no record of any user names it
// as its stored file; when the records cannot be read, no upload is removed. Call at start-up
// while this process holds the folder, after the database is ready and before any service
// writes. Never throws.
LeftoverCounts RemoveLeftovers(const std::filesystem::path& data_dir,
                               std::chrono::seconds grace = kLeftoverGrace);

}  // namespace engram
