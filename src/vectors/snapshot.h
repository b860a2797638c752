#pragma once
// One version of a workspace as held in memory. Its vectors sit in one table per embedding
// model and vector length, as blocks of kLanes rows interleaved per dimension with each row's
// norm beside them, the layout the scorer reads (block_scorer.h) and the block file holds
// (block_file.h). Immutable once published; a change copies the record map and the block
// pointers and shares every block and record it does not touch.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vectors/stored_chunks.h"

namespace engram::vectors {

inline constexpr std::size_t kLanes = 8;

// The sum of squares of a vector, formed as Cosine forms it: each product in float, the sum
// in double, in dimension order.
double SumOfSquares(const float* v, std::size_t n);

// The rows of one embedding model and one vector length. Vectors of two models mean nothing
// to each other, even at the same length, so only rows of one table are ever compared.
struct TableKey {
  std::optional<std::string> model;
  std::uint32_t dim = 0;
  auto operator<=>(const TableKey&) const = default;
  bool operator==(const TableKey&) const = default;
};

struct Snapshot {
  struct Chunk {
    std::optional<std::string> id;
    std::int32_t index = 0;
    std::string text;
    std::optional<std::string> model;
    std::int32_t version = 0;
    std::uint32_t dim = 0;
    std::size_t slot = 0;  // row in the table of its model and length
    TableKey Key() const { return {model, dim}; }
  };
  struct Record {
    std::string id;
    std::vector<std::optional<Chunk>> chunks;
    // Same stamp, same content: a writer that read a record can tell whether another writer
    // replaced it meanwhile.
    std::uint64_t stamp = 0;
  };
  // kLanes rows of one table, interleaved: float i of lane l at v[i * kLanes + l]. The floats
  // lie in the block's own buffer or in a mapped block file that `mapped` keeps open.
  struct Block {
    Block() = default;
    Block(const Block&) = delete;  // v may point into `own`
    Block& operator=(const Block&) = delete;
    const float* v = nullptr;
    std::vector<float> own;
    std::shared_ptr<const void> mapped;
    std::array<double, kLanes> root{};  // square root of each row's sum of squares
    std::array<std::shared_ptr<const Record>, kLanes> owner;
    std::array<std::uint32_t, kLanes> pos{};  // the chunk's position in its record
    std::uint32_t live = 0;                   // one bit per lane in use
    std::uint64_t generation = 0;             // of the snapshot that made this copy
  };
  struct Table {
    std::vector<std::shared_ptr<const Block>> blocks;
    std::size_t used = 0;  // rows appended, dead ones included
    std::size_t live = 0;
  };

  std::map<std::string, std::shared_ptr<const Record>> records;
  std::map<TableKey, Table> tables;
  // Blocks of this generation were made while building this snapshot and nothing else has
  // seen them yet, so they may change in place. A copy that is to change takes a new one.
  std::uint64_t generation = NextGeneration();

  // The one empty workspace, shared.
  static std::shared_ptr<const Snapshot> Empty();

  // Call on a copy before changing it.
  void BeginChange() { generation = NextGeneration(); }

  // The chunk's floats: float i at Row(c)[i * kLanes].
  const float* Row(const Chunk& c) const;
  // The record, or null.
  const Record* Find(const std::string& record_id) const;
  // The record's chunks as the file format holds them.
  ChunkList Materialize(const Record& r) const;
  // True when the record was there.
  bool Remove(const std::string& record_id);
  // Stores the record's chunks, replacing what it had. stamp 0 gives a new stamp.
  void Put(const std::string& record_id, const ChunkList& list, std::uint64_t stamp = 0);
  // Rebuilds the tables without their dead rows once these outnumber the live ones.
  void CompactIfSparse();
  // A stamp no record has yet.
  static std::uint64_t NewStamp();

 private:
  static std::uint64_t NextGeneration();
  // The block to change in place: one that an older snapshot may share is copied first.
  Block& Mutable(Table& t, std::uint32_t dim, std::size_t index);
  std::size_t Append(Table& t, const std::vector<float>& v, std::shared_ptr<const Record> owner,
                     std::uint32_t pos);
};

}  // namespace engram::vectors
