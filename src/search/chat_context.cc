/*
 * Chooses the records that accompany a chat message to the AI. Gather fills one ContextBuilder in
 * three steps: vector matches, then text matches, then the newest records. The order matters,
 * because each step takes only the places the earlier ones left. Every step catches and logs its
 * own failure, so a search that breaks down costs its own records and not the whole context. Only
 * when all three add nothing does LastResort search again without the reserve.
 */
#include "search/chat_context.h"

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <utility>

#include "search/keywords.h"
#include "search/retrieval_fusion.h"
#include "search/retrieval_legs.h"
#include "storage/item_repository.h"
#include "util/log.h"
#include "util/regex.h"

namespace engram {
namespace {

constexpr int kChatVectorHits = 24;
constexpr int kChatTextMatches = 24;
constexpr std::size_t kChatLimit = 8;
constexpr std::size_t kChatReserve = 4;
constexpr std::size_t kChatRecentLimit = 14;
constexpr std::size_t kChatRecentReserve = 10;
constexpr int kChatNewestScan = 120;

constexpr const char* kChatGatherFailed = "chat: gathering matching notes failed: ";
constexpr const char* kChatNewestFailed = "chat: reading the newest notes failed: ";

// The pattern is built on the first call and reused afterwards; a function-local static is
// initialised once even when several threads arrive together.
const Regex& RecentPattern() {
  static const Regex re(
      R"(recent|[Ll]ately|latest|these days|past few days|最近|近期|近来|这几天|这段时间)");
  return re;
}

// Records each once, in the order added.
class ContextBuilder {
 public:
  std::size_t Size() const { return context_.Records.size(); }
  const std::unordered_set<std::string>& Ids() const { return ids_; }
  void Add(const Item& item) {
    if (ids_.insert(item.Id).second) context_.Records.push_back(item);
  }
  // `match`: the record matches the message, as the ask keeps it.
  void Add(const Item& item, bool match) {
    // The mark is set even when the record is already held, so a later match can mark an earlier
    // record without adding it twice. Passing false never removes a mark.
    if (match) context_.Matched.insert(item.Id);
    Add(item);
  }
  ChatContext& Context() { return context_; }

 private:
  ChatContext context_;
  std::unordered_set<std::string> ids_;
};

// The best vector matches; weaker hits are context, not matches.
void AddVectorMatches(ContextBuilder& b, const ItemRepository& repo,
                      const ChatContext::VectorSearch& search_vectors, const std::string& message,
                      std::size_t cap) {
  try {
    auto hits = search_vectors(message, kChatVectorHits);
    std::unordered_map<std::string, Item> loaded = RetrievalLegs::KeepCurrentHits(repo, hits);
    const RetrievalLegs::VectorMatches matches = RetrievalLegs::BestChunkPerRecord(hits);
    for (const auto& id : matches.Ids) {
      // The cap counts what the builder holds, not the hits looked at, so a hit whose record was
      // not loaded uses up no place.
      if (b.Size() >= cap) break;
      if (auto it = loaded.find(id); it != loaded.end()) {
        // A score exactly at the threshold still counts as a match. A record below it is added all
        // the same, but without the mark.
        b.Add(it->second, matches.BestChunks.at(id).Score >= RetrievalFusion::kKeepSimilarity);
      }
    }
  } catch (const std::exception& e) {
    LogWarning(std::string(kChatGatherFailed) + e.what());
  }
}

// Text matches count also when the vectors cannot be asked (an AI that is away).
void AddTextMatches(ContextBuilder& b, const ItemRepository& repo, const std::string& message,
                    std::size_t cap) {
  try {
    const std::vector<std::string> text_ids =
        RetrievalLegs::FindText(repo, message, kChatTextMatches).Ids;
    if (text_ids.empty()) return;
    std::unordered_map<std::string, Item> loaded;
    for (auto& item : repo.GetByIds(text_ids)) loaded.emplace(item.Id, std::move(item));
    std::unordered_set<std::string> seen = b.Ids();
    for (const auto& id : text_ids) {
      // The cap is shared with the vector matches: with a cap of 4 and 3 records already held, one
      // text match is added; with 4 held, none is.
      if (b.Size() >= cap) break;
      if (!seen.insert(id).second) continue;
      if (auto it = loaded.find(id); it != loaded.end()) b.Add(it->second, true);
    }
  } catch (const std::exception& e) {
    LogWarning(std::string(kChatGatherFailed) + e.what());
  }
}

void AddNewest(ContextBuilder& b, const ItemRepository& repo, std::size_t reserve,
               std::size_t limit) {
  try {
    auto ready = repo.GetReady(kChatNewestScan);
    // The sort puts the newest first whatever order the repository returns, and records of the
    // same time keep their order.
    std::stable_sort(ready.begin(), ready.end(),
                     [](const Item& a, const Item& b) { return a.CreatedAt > b.CreatedAt; });
    // Some of the newest may already be held as matches and fill no new place, so more than the
    // reserve is scanned. A reserve of 4 scans up to 12 for a limit of 8, and one of 10 scans up
    // to 30 for a limit of 14. Without any matches the newest can fill the whole limit.
    const std::size_t scan = std::min(ready.size(), 3 * reserve);
    for (std::size_t i = 0; i < scan && b.Size() < limit; ++i) b.Add(ready[i]);
  } catch (const std::exception& e) {
    LogWarning(std::string(kChatNewestFailed) + e.what());
  }
}

// For a database where nothing above was found: the text matches, else the best keyword
// matches; all of them match the message.
ChatContext LastResort(const ItemRepository& repo, const std::string& message, std::size_t limit) {
  ChatContext context;
  const std::vector<std::string> text_ids =
      RetrievalLegs::FindText(repo, message, static_cast<int>(limit)).Ids;
  if (!text_ids.empty()) context.Records = repo.GetByIds(text_ids);
  const std::vector<std::string> terms = Keywords::Terms(message);
  // Keywords are tried only when the text search gave no records. A message without usable terms
  // leaves the context empty.
  if (context.Records.empty() && !terms.empty())
    context.Records = RetrievalFusion::RankByKeywords(repo, terms, limit);
  for (const Item& item : context.Records) context.Matched.insert(item.Id);
  return context;
}

}  // namespace

ChatContext ChatContext::Gather(const ItemRepository& repo, const VectorSearch& search_vectors,
                                const std::string& message) {
  const bool recent = RecentPattern().IsMatch(message);
  const std::size_t limit = recent ? kChatRecentLimit : kChatLimit;
  // Matches get four places either way, 8 - 4 or 14 - 10. A message about recent things only
  // widens the share of the newest, from 4 to 10.
  const std::size_t reserve = recent ? kChatRecentReserve : kChatReserve;

  // The records that match come first, at most all but the reserve; the newest fill the rest.
  ContextBuilder b;
  AddVectorMatches(b, repo, search_vectors, message, limit - reserve);
  AddTextMatches(b, repo, message, limit - reserve);
  AddNewest(b, repo, reserve, limit);
  // LastResort runs outside the catching steps, so its failure reaches the caller. The builder is
  // local and no longer needed, so its context is moved out instead of copied.
  return b.Size() == 0 ? LastResort(repo, message, limit) : std::move(b.Context());
}

}  // namespace engram
