/*
 * Runs the individual searches behind an answer and prepares their results for fusion.
 * PassingRecords is built first from the filters, and the vector and relations legs consult it for
 * each record, while the text and structured legs pass the filters to the repository. Vector hits
 * can then go through KeepCurrentHits, which removes outdated chunks, and BestChunkPerRecord,
 * which reduces them to one chunk per record. Repository errors in the text, structured and
 * relations legs become warnings, so one failing leg does not stop the others.
 */
#include "search/retrieval_legs.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "search/keywords.h"
#include "storage/item_repository.h"
#include "storage/relation_repository.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {
namespace {

constexpr const char* kLikeFailed = "search: substring search failed: ";
constexpr const char* kStructuredFailed = "search: structured search failed: ";
constexpr const char* kRelationFailed = "search: relation expansion failed: ";

}  // namespace

PassingRecords::PassingRecords(const ItemRepository& repo, const SearchFilters& filters)
    : filtered_(!filters.IsEmpty()) {
  // Without filters nothing is read and Passes accepts every id. After a failed read filtered_
  // stays true, so the empty set rejects every id instead of letting unfiltered records through.
  if (!filtered_) return;
  try {
    for (auto& id : repo.IdsMatching(filters)) ids_.insert(std::move(id));
  } catch (const std::exception& e) {
    LogWarning(std::string(kStructuredFailed) + e.what());
  }
}

std::vector<RetrievalLegs::SearchHit> RetrievalLegs::VectorLeg(VectorStore& vectors,
                                                               const AiService& ai,
                                                               const std::string& workspace,
                                                               const std::string& question, int k,
                                                               const PassingRecords& passing,
                                                               const CancellationToken& token) {
  VectorStore::RecordFilter accept;
  // The filter refers to the caller's PassingRecords, which must outlive the search. Without
  // filters it stays empty, sparing a call per record.
  if (passing.Filtered()) accept = [&passing](const std::string& id) { return passing.Passes(id); };
  return vectors.SearchAsync(ai, workspace, question, k, token, accept);
}

RetrievalLegs::TextMatches RetrievalLegs::FindText(const ItemRepository& repo,
                                                   const std::string& query, int limit,
                                                   const SearchFilters& filters) {
  TextMatches matches;
  // Words match where a word begins: the whole question first, then its words (the weak ones
  // only when it has no other), each best first by the full-text rank. Full text never
  // throws: its failures give no matches and a warning of their own.
  const std::vector<std::string> words = Keywords::Words(query);
  // True also when there are no words, as for a query of one character, so such a query is matched
  // only as a whole word.
  const bool weak = std::all_of(words.begin(), words.end(),
                                [](const std::string& w) { return Keywords::IsWeak(w); });
  matches.Ids = repo.SearchWords({Trim(query)}, weak, limit, filters);
  // The separate words are tried only when the whole question found nothing and there are at least
  // two of them.
  if (matches.Ids.empty() && words.size() > 1)
    matches.Ids = repo.SearchWords(words, weak, limit, filters);
  if (matches.Ids.empty()) {
    // Set before the search and kept even if it finds nothing: the flag tells which search ran,
    // not whether it succeeded.
    matches.Substring = true;
    matches.Ids = repo.SearchLike(query, limit, filters, /*words=*/true, weak);
  }
  return matches;
}

RetrievalLegs::TextMatches RetrievalLegs::TextLeg(const ItemRepository& repo,
                                                  const std::string& query, int limit,
                                                  const SearchFilters& filters) {
  try {
    return FindText(repo, query, limit, filters);
  } catch (const std::exception& e) {
    LogWarning(std::string(kLikeFailed) + e.what());
    return TextMatches{{}, true};
  }
}

std::vector<std::string> RetrievalLegs::StructuredLeg(const ItemRepository& repo,
                                                      const SearchFilters& filters, int limit) {
  try {
    return repo.SearchStructured(filters, limit);
  } catch (const std::exception& e) {
    LogWarning(std::string(kStructuredFailed) + e.what());
    return {};
  }
}

// The current text is split again with the vector store's own splitter, so an unchanged record
// yields the same chunks at the same places. The returned map also holds records whose hits were
// all dropped.
std::unordered_map<std::string, Item> RetrievalLegs::KeepCurrentHits(const ItemRepository& repo,
                                                                     std::vector<SearchHit>& hits) {
  std::unordered_map<std::string, Item> records;
  if (hits.empty()) return records;
  std::vector<std::string> ids;
  for (const auto& hit : hits) ids.push_back(hit.RecordId);
  std::unordered_map<std::string, std::vector<std::string>> chunks;
  for (auto& item : repo.GetByIds(ids)) {
    // The chunks must be taken before the next line moves the item away.
    chunks.emplace(item.Id, VectorStore::SplitIntoChunks(item.SearchText()));
    records.emplace(item.Id, std::move(item));
  }
  std::erase_if(hits, [&](const SearchHit& hit) {
    auto current = chunks.find(hit.RecordId);
    // The sign is checked before the cast, which would turn a negative index into a huge one. If a
    // record now has two chunks, a hit at index 2 is dropped, and one at index 1 stays only if its
    // text is identical.
    if (current == chunks.end() || hit.ChunkIndex < 0) return true;
    const auto index = static_cast<std::size_t>(hit.ChunkIndex);
    return index >= current->second.size() || current->second[index] != hit.Text;
  });
  return records;
}

// Hits A 0.4, B 0.7, A 0.6 give FirstSeen A, B and best scores A 0.6, B 0.7, so Ids is B, A. On
// equal scores within a record the earlier hit stays.
RetrievalLegs::VectorMatches RetrievalLegs::BestChunkPerRecord(const std::vector<SearchHit>& hits) {
  VectorMatches m;
  for (const auto& hit : hits) {
    // NaN compares false with everything, which would also break the ordering that the sort below
    // relies on.
    if (std::isnan(hit.Score)) continue;  // never a best chunk
    auto [it, inserted] = m.BestChunks.try_emplace(
        hit.RecordId, ChunkMatch{hit.ChunkId, hit.ChunkIndex, hit.Text, -1.0});
    if (inserted) m.FirstSeen.push_back(hit.RecordId);
    if (hit.Score > it->second.Score)
      it->second = ChunkMatch{hit.ChunkId, hit.ChunkIndex, hit.Text, hit.Score};
  }
  m.Ids = m.FirstSeen;
  std::stable_sort(m.Ids.begin(), m.Ids.end(), [&](const std::string& a, const std::string& b) {
    return m.BestChunks.at(a).Score > m.BestChunks.at(b).Score;
  });
  return m;
}

std::vector<std::string> RetrievalLegs::RelationsLeg(const ItemRepository& repo,
                                                     const std::vector<std::string>& candidates,
                                                     std::size_t max_candidates,
                                                     const PassingRecords& passing) {
  // Holds all candidates, not just those expanded. With candidates A, B, C and a maximum of 2, a
  // relation A-C adds nothing although C itself is not expanded, while B-D adds D.
  const std::unordered_set<std::string> candidate_set(candidates.begin(), candidates.end());
  std::vector<std::string> related;
  std::unordered_set<std::string> related_set;
  try {
    RelationRepository relations;
    // Must come before the first ListFor, so that relations are read under the same user scope as
    // the records.
    relations.SetScopeUserId(repo.ScopeUserId());
    const std::size_t n = std::min(candidates.size(), max_candidates);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& id = candidates[i];
      for (const auto& rel : relations.ListFor(id)) {
        // The candidate may stand at either end of a relation. One that points to itself gives its
        // own id, which the candidate set rejects.
        const std::string& other = rel.FromRecordId == id ? rel.ToRecordId : rel.FromRecordId;
        if (candidate_set.count(other) || !passing.Passes(other) ||
            !related_set.insert(other).second)
          continue;
        related.push_back(other);
      }
    }
  } catch (const std::exception& e) {
    LogWarning(std::string(kRelationFailed) + e.what());
  }
  return related;
}

}  // namespace engram
