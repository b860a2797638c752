#pragma once
// Similarity search over a snapshot's blocks: cosine similarity of a query vector with every
// live row of the table of its dimension, eight rows at a time, each row's score exactly the
// one Cosine gives for the same two vectors.

#include <functional>
#include <string>
#include <vector>

#include "vectors/snapshot.h"
#include "vectors/stored_chunks.h"

namespace engram::vectors {

class BlockScorer {
 public:
  // Which records a search may return; an empty function takes every record.
  using RecordFilter = std::function<bool(const std::string& record_id)>;

  // Cosine similarity; 0 for vectors of different or no length.
  static double Cosine(const std::vector<float>& a, const std::vector<float>& b);
  // At most k hits, best first, among the chunks of the records the filter takes. Chunks of
  // another dimension than the query's are never scored.
  static std::vector<SearchHit> Score(const Snapshot& snapshot, const std::vector<float>& query,
                                      int k, const RecordFilter& accept);
};

}  // namespace engram::vectors
