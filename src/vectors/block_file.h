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

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vectors/snapshot.h"
#include "vectors/vector_file.h"

namespace engram::vectors {

// A block file's rows as the file lays them out, ready to be scored before its records are
// built: every row names where its record lies in the file, so a search reads only the records
// of its best hits. Offered only for a file whose rows all belong to a record and whose record
// ids are strictly ascending; it then holds the same rows, in the same order, with the same
// chunks, as the snapshot the read ends with. Immutable; keeps the mapping open.
class BlockRows {
 public:
  struct Table {
    TableKey key;
    std::uint32_t index = 0;  // in the file's table directory
    std::size_t rows = 0;
    const float* floats = nullptr;         // blocks of kLanes rows interleaved per dimension
    const double* roots = nullptr;         // square root of each row's sum of squares
    std::vector<std::uint64_t> record_at;  // by row: the file offset of the record holding it
  };
  // The table of the model and length, or null.
  const Table* Find(const TableKey& key) const;
  const std::vector<Table>& Tables() const { return tables_; }
  bool Empty() const { return records_ == 0; }
  // The id of the record at the offset.
  std::string_view RecordId(std::uint64_t at) const;
  // Copies the floats of the table's blocks [from, to) into out, reading the file rather than
  // the mapping: the first read of each page of a fresh mapping costs many times what a copy
  // from the file's cached pages does. False when the file could not be read; the floats are
  // the same as the mapping's.
  bool ReadBlocks(const Table& table, std::size_t from, std::size_t to, float* out) const;
  // The hit for the table's row, as a search of the snapshot forms it.
  SearchHit Hit(const Table& table, std::size_t row, double score) const;

 private:
  friend class BlockFile;
  std::shared_ptr<const void> mapping_;
  int fd_ = -1;  // the mapped file, open as long as the mapping
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::uint64_t records_ = 0;
  std::vector<Table> tables_;
};

class BlockFile {
 public:
  // Told the rows of the file being read, once they can be scored and before its records are
  // built; never told for a file that then reads as not a block file.
  using RowsReady = std::function<void(std::shared_ptr<const BlockRows>)>;
  struct Loaded {
    std::shared_ptr<Snapshot> snapshot;
    FileId id;      // of the very file read
    FileId source;  // the legacy file it was migrated from; all zero when none
  };
  // Nothing when there is no file. A file that is not a block file reads as an empty
  // workspace, with a trace warning. Throws std::runtime_error when the file cannot be read.
  static std::optional<Loaded> Read(const std::filesystem::path& path,
                                    const RowsReady& rows_ready = nullptr);
  // Only the rows of the file, for a search that comes before any load has them; null when
  // there is no file or its rows are not offered. Throws std::runtime_error when the file
  // cannot be read.
  static std::shared_ptr<const BlockRows> ReadRows(const std::filesystem::path& path);
  // Writes the snapshot's live rows, compacted, naming `source` as the legacy file the
  // content came from.
  static void Write(const std::filesystem::path& path, const Snapshot& snapshot,
                    const FileId& source);

 private:
  // Where the header puts the directory and the records.
  struct Layout {
    std::uint32_t tables = 0;
    std::uint64_t directory_offset = 0, records_offset = 0, records = 0;
  };
  // The tables' directory and the records, checked without building the records: which
  // record holds each row. False when the file is not a block file; `offerable` tells whether
  // the rows may be searched before the records are built. `fd` is the mapped file, open as
  // long as the mapping.
  static bool CheckRows(const std::shared_ptr<const void>& mapping, int fd, const char* data,
                        std::size_t size, const Layout& h, BlockRows& rows, bool& offerable);
};

}  // namespace engram::vectors
