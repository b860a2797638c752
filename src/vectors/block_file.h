#pragma once
// The block file of a workspace, "<workspace>.vectors.bin": the tables as the scorer reads
// them (blocks of kLanes rows interleaved per dimension, each row's norm beside them) and the
// records with their chunks' texts. Reading maps the file and points the blocks into the
// mapping, so a workspace is ready without parsing or copying its vectors; a change copies
// only the blocks it touches. Written whole, to a temporary file renamed into place.
//
// All numbers are in the byte order of the machine that wrote them, which the header names;
// a file of the other order, another version, or one whose sizes and offsets do not add up is
// not a block file.

#include <filesystem>
#include <memory>
#include <optional>

#include "vectors/snapshot.h"
#include "vectors/vector_file.h"

namespace engram::vectors {

class BlockFile {
 public:
  struct Loaded {
    std::shared_ptr<Snapshot> snapshot;
    FileId id;      // of the very file read
    FileId source;  // the legacy file it was migrated from; all zero when none
  };
  // Nothing when there is no file. A file that is not a block file reads as an empty
  // workspace, with a trace warning. Throws std::runtime_error when the file cannot be read.
  static std::optional<Loaded> Read(const std::filesystem::path& path);
  // Writes the snapshot's live rows, compacted, naming `source` as the legacy file the
  // content came from.
  static void Write(const std::filesystem::path& path, const Snapshot& snapshot,
                    const FileId& source);
};

}  // namespace engram::vectors
