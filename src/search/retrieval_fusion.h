#pragma once
// The fusion of a search's legs into one ranking, and the rule that says whether the answer
// may be given with confidence. Records found by the legs are kept when a leg vouches for
// them (a text, structured or relation match, or a vector hit similar enough) and ranked by
// reciprocal-rank fusion of their places in the four lists, keyword relevance breaking ties.
// A search that no leg answers ranks the newest ready records by keywords alone.

#include <cstddef>
#include <string>
#include <vector>

#include "search/search_service.h"
#include "storage/item.h"

namespace engram {

class ItemRepository;
class PassingRecords;

class RetrievalFusion {
 public:
  // A record found only by its vector hits is a match when its best chunk is this similar.
  static constexpr double kKeepSimilarity = 0.15;

  // The records of the pool that pass and that a leg vouches for, best first, at most `top`.
  // The legs' lists and best chunks are read from the retrieval.
  static std::vector<Item> Rank(const SearchService::Retrieval& retrieval, std::vector<Item> pool,
                                const PassingRecords& passing,
                                const std::vector<std::string>& terms, std::size_t top);
  // The newest ready records that hold any of the terms, most relevant first, at most `limit`.
  static std::vector<Item> RankByKeywords(const ItemRepository& repo,
                                          const std::vector<std::string>& terms, std::size_t limit);
  // Confident when a vector hit is similar enough, or when the best record is among the top
  // full-text or substring matches.
  static bool IsConfident(const SearchService::Retrieval& retrieval);
};

}  // namespace engram
