#pragma once
// Similarity search over a snapshot's blocks: cosine similarity of a query vector with every
// live row of the table of the query's model and length, several blocks at a time, each row's
// score exactly the one Cosine gives for the same two vectors. A large table is scored in
// parts on the shared executor, the calling thread taking its share; the result does not
// depend on how the table was split.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vectors/block_file.h"
#include "vectors/snapshot.h"
#include "vectors/stored_chunks.h"

namespace engram::vectors {

class BlockScorer {
 public:
  // Which records a search may return; an empty function takes every record. It may be
  // called from several threads at once.
  using RecordFilter = std::function<bool(const std::string& record_id)>;

  // Cosine similarity; 0 for vectors of different or no length.
  static double Cosine(const std::vector<float>& a, const std::vector<float>& b);
  // At most k hits, best first, among the chunks of the records the filter takes. Only chunks
  // of the query's embedding model and length are scored. Of equal scores, the row stored
  // first comes first. `parts` caps how many threads share the scan (0: as the table's size
  // and the machine's cores suggest).
  static std::vector<SearchHit> Score(const Snapshot& snapshot, const std::vector<float>& query,
                                      const std::optional<std::string>& model, int k,
                                      const RecordFilter& accept, std::size_t parts = 0);
  // The same search over a block file's rows while its records are still being built: the
  // same hits as over the snapshot that read ends with.
  static std::vector<SearchHit> Score(const BlockRows& rows, const std::vector<float>& query,
                                      const std::optional<std::string>& model, int k,
                                      const RecordFilter& accept, std::size_t parts = 0);
};

}  // namespace engram::vectors
