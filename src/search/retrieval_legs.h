#pragma once
// The legs of a search, each asking one index for the records that match a question: the
// vector leg (the nearest chunks), the text leg (full text, else a substring match), the
// structured leg (what filters derived from the question select) and the relations leg (the
// other ends of the candidates' relations). The ask runs them all; chat gathers its context
// from the vector and text legs.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "search/search_service.h"
#include "storage/item.h"
#include "storage/search_filters.h"
#include "util/cancellation.h"
#include "vectors/vector_store.h"

namespace engram {

class AiService;
class ItemRepository;

// The records that pass a search's filters; every record when there are none. Filters restrict
// every leg, so that no cap of one leg hides a record that another finds.
class PassingRecords {
 public:
  // Reads the ids that pass. When that fails (logged), no record passes.
  PassingRecords(const ItemRepository& repo, const SearchFilters& filters);
  bool Filtered() const { return filtered_; }
  bool Passes(const std::string& id) const { return !filtered_ || ids_.count(id) > 0; }

 private:
  bool filtered_;
  std::unordered_set<std::string> ids_;
};

class RetrievalLegs {
 public:
  using ChunkMatch = SearchService::ChunkMatch;
  using SearchHit = VectorStore::SearchHit;

  struct TextMatches {
    std::vector<std::string>
        Ids;                 // full-text matches best first, or substring matches newest first
    bool Substring = false;  // Ids came from the substring match
  };

  // Each record that the vector hits reach, with its best chunk.
  struct VectorMatches {
    std::vector<std::string> FirstSeen;  // in the order of each record's first scored hit
    std::vector<std::string> Ids;        // the same records, best similarity first
    std::unordered_map<std::string, ChunkMatch> BestChunks;  // by record id
  };

  // The nearest chunks of the question among those of the records that pass, at most k, best
  // first (VectorStore::SearchAsync).
  static std::vector<SearchHit> VectorLeg(VectorStore& vectors, const AiService& ai,
                                          const std::string& workspace, const std::string& question,
                                          int k, const PassingRecords& passing,
                                          const CancellationToken& token);
  // Full-text matches of the query as words (the whole query, else its words, where a word
  // begins; a word never matches inside another), or, when full text finds none, substring
  // matches; among the records that pass the filters. Throws what the substring query throws.
  static TextMatches FindText(const ItemRepository& repo, const std::string& query, int limit,
                              const SearchFilters& filters = {});
  // FindText for the ask: a failure is logged and finds nothing.
  static TextMatches TextLeg(const ItemRepository& repo, const std::string& query, int limit,
                             const SearchFilters& filters);
  // The records that the filters select, newest first; a failure is logged and finds nothing.
  static std::vector<std::string> StructuredLeg(const ItemRepository& repo,
                                                const SearchFilters& filters, int limit);

  // Reads the records of the hits and drops every hit whose chunk is no longer the chunk at its
  // place in its record's current text, and every hit whose record is gone. A record edited
  // after it was embedded keeps its old chunks until new ones are stored, which may be late or
  // never (the embedding can fail): its old text must neither match nor be shown. Gives the
  // records read, by id. Throws what reading the records throws.
  static std::unordered_map<std::string, Item> KeepCurrentHits(const ItemRepository& repo,
                                                               std::vector<SearchHit>& hits);
  // A record's best chunk is its hit of highest similarity; a hit without one (NaN) counts for
  // nothing. Records of equal best similarity keep the order of their first scored hits.
  static VectorMatches BestChunkPerRecord(const std::vector<SearchHit>& hits);

  // The other ends of the relations of the first `max_candidates` candidates, each once, in the
  // order met, leaving out the candidates themselves and the records that do not pass. A
  // failure is logged and ends the leg with what it found so far.
  static std::vector<std::string> RelationsLeg(const ItemRepository& repo,
                                               const std::vector<std::string>& candidates,
                                               std::size_t max_candidates,
                                               const PassingRecords& passing);
};

}  // namespace engram
