#pragma once
// The files of one workspace: the vectors file <workspace>.vectors.bin (block_file.h), the
// legacy vectors file <workspace>.vectors.json that earlier versions wrote, a JSON object
// whose "Items" map each record id to its chunks, and <workspace>.meta.json, which names the
// active embedding source. Files are replaced whole on every write. A legacy file is read
// (with simdjson, without a copy of the whole text beyond the one buffer read) to be migrated
// into a block file once, and never written.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vectors/snapshot.h"
#include "vectors/stored_chunks.h"

namespace engram::vectors {

// Identity of one version of a file: every save renames a new file into place, so a
// changed inode, size or modification time means another content.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileId&) const = default;
};

class VectorFile {
 public:
  static constexpr const char* kVectorsSuffix = ".vectors.bin";
  static constexpr const char* kLegacyVectorsSuffix = ".vectors.json";
  static constexpr const char* kMetaSuffix = ".meta.json";
  static constexpr const char* kDefaultActiveSource = "local";

  // File names of a workspace. Throws std::invalid_argument for an id that is not a plain
  // file-name component (empty, ".", "..", a path separator or a control character).
  static std::string VectorsFileName(std::string_view workspace);
  static std::string LegacyVectorsFileName(std::string_view workspace);
  static std::string MetaFileName(std::string_view workspace);

  // The legacy format as text. Parse gives nothing for text that is not a store.
  static std::string Serialize(const StoreFile& store);
  static std::optional<StoreFile> Parse(std::string_view json);
  // Gives the chunks without an id the id "<record id>:<position>", that position as index,
  // and version 0, so that they are embedded again.
  static void Normalize(StoreFile& store);

  // The identity of the file; nothing when there is none. Throws std::runtime_error when it
  // cannot be looked at.
  static std::optional<FileId> IdIfPresent(const std::filesystem::path& path);
  // As IdIfPresent, but a missing file throws too.
  static FileId IdOf(const std::filesystem::path& path);
  // A legacy vectors file as a snapshot, normalized, and in `id` the identity of the very
  // file read. Null when there is no file. Text that is not a store counts as empty, with a
  // trace warning. Throws std::runtime_error when the file cannot be read or is too large to
  // parse.
  static std::shared_ptr<Snapshot> ReadLegacy(const std::filesystem::path& path, FileId& id);

  // Writes the meta file whole, naming active_source, or kDefaultActiveSource without one.
  static void WriteMeta(const std::filesystem::path& meta,
                        const std::optional<std::string>& active_source);
  // The meta file's active source; nothing when the file or the value is absent. Throws
  // when the file exists but is not such an object.
  static std::optional<std::string> ReadActiveSource(const std::filesystem::path& meta);

  // Removes the files of the workspace in dir (a legacy vectors file too), and the temporary
  // copies an interrupted save may have left; true when a file went. A folder in their place is
  // left alone. Throws std::runtime_error when a file cannot be removed.
  static bool Remove(const std::filesystem::path& dir, std::string_view workspace);
};

}  // namespace engram::vectors
