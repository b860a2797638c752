#pragma once
// The values the vector store keeps and hands out: a record's chunks with their embeddings,
// the contents of a workspace's vectors file, and a chunk that a search found. VectorStore
// names them as its own (VectorStore::ChunkEntry and so on).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace engram::vectors {

struct ChunkEntry {
  std::optional<std::string> ChunkId;
  std::int32_t ChunkIndex = 0;
  std::string Text;
  std::vector<float> Vector;
  std::optional<std::string> EmbeddingModel;
  std::int32_t EmbeddingVersion = 0;
  bool operator==(const ChunkEntry&) const = default;
};

// A record's chunks in chunk order. A null element (as a damaged file may hold) is kept
// as it is, never matches the skip test and is skipped by a search.
using ChunkList = std::vector<std::optional<ChunkEntry>>;

struct StoreFile {
  std::map<std::string, ChunkList> Items;  // record id -> chunks
};

struct SearchHit {
  std::string RecordId;
  std::string ChunkId;
  std::int32_t ChunkIndex = 0;
  std::string Text;
  double Score = 0;
  std::string EmbeddingModel;  // "" when the entry has none
  std::int32_t EmbeddingVersion = 0;
  bool operator==(const SearchHit&) const = default;
};

}  // namespace engram::vectors
