#pragma once
// Answers questions about the user's own records by hybrid retrieval: nearest vector chunks,
// full text (or a substring match when full text finds nothing), structured filters and, for
// questions about related things, the records at the other end of relations. The ranks of the
// four lists are fused by reciprocal rank with a small keyword tie-breaker; the best records
// become the sources of an answer that the AI writes from numbered context lines. The same
// service chats over the records.
//
// Results of AskAsync are cached per scope user, question, size and effective filters for a
// short lifetime (15 s by default), and only while nothing changed since their ask began: a
// write to any record or relation (Db::RecordChanges) or InvalidateCache retires every
// entry, and an ask that overlapped such a change stores nothing. Any number of asks and
// chats may run at once on any threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "search/search_intent.h"
#include "settings/app.h"
#include "storage/item.h"
#include "storage/search_filters.h"
#include "util/cancellation.h"
#include "util/instant.h"

namespace engram {

class AiService;
class AppConfig;
class Executor;
class ItemRepository;
class VectorStore;
struct ChatMessage;

struct SearchServiceOptions {
  // Source of "now" for the cache and for the date words of questions; null: the system clock.
  std::shared_ptr<Clock> clock;
  // How long a cached ask result is returned as it is.
  std::chrono::milliseconds cache_lifetime{15000};
  // The vector workspace to search (the signed-in user's, or the default one). Null: the
  // workspace of App::Memory(), or the default workspace while no memory service is set.
  std::function<std::string()> workspace_id;
  // Settings read by chat (the proactive-chat switch); null: App::Config() at each call.
  std::shared_ptr<AppConfig> config;
  // The pool that the vector leg of a search is forked to; null: the shared executor.
  Executor* executor = nullptr;
};

class SearchService final : public SearchCacheInvalidator {
 public:
  // One source of an answer and the chunk of it that matched best.
  struct Reference {
    ::engram::Item Item;
    std::optional<std::string> ChunkId;  // absent without a vector hit
    int ChunkIndex = 0;
    std::optional<std::string> MatchedText;  // absent without a vector hit
    double Score = 0.0;                      // cosine similarity; 0 without a vector hit
    // How the record was found: kMatchedByMeaning (a vector hit), kMatchedByWords (the text
    // leg), kMatchedByFilters (only what the question's dates or filters select) or
    // kMatchedByRelation.
    std::string MatchedBy;
    bool operator==(const Reference&) const = default;
  };

  static constexpr const char* kMatchedByMeaning = "meaning";
  static constexpr const char* kMatchedByWords = "words";
  static constexpr const char* kMatchedByFilters = "filters";
  static constexpr const char* kMatchedByRelation = "relation";

  struct Result {
    std::string Answer;
    std::vector<::engram::Item> Sources;  // oldest first
    bool Confident = false;
    // One per source, best match first; absent for the empty-question result and chat.
    std::optional<std::vector<Reference>> References;
    std::string QueryType;  // lower-case name of the question's kind, or kFixedQueryType
    bool operator==(const Result&) const = default;
  };

  // The best-matching vector chunk of one record.
  struct ChunkMatch {
    std::string ChunkId;
    int ChunkIndex = 0;
    std::string Text;
    double Score = 0.0;  // cosine similarity
  };

  // What each retrieval leg found for one question, and their fusion.
  struct Retrieval {
    QueryKind Kind = QueryKind{};
    SearchFilters Filters;  // the effective filters: given ones, else derived from the question
    std::vector<std::string> VectorIds;  // records with a vector hit, best similarity first
    std::vector<std::string> TextIds;    // full-text matches, else substring matches, best first
    bool Substring = false;              // TextIds came from the substring match
    // Records that filters derived from the question select, newest first; none for filters
    // the caller gave, which only narrow what the other legs find.
    std::vector<std::string> StructuredIds;
    std::vector<std::string> RelatedIds;  // other ends of the candidates' relations
    std::unordered_map<std::string, ChunkMatch> BestChunks;  // by record id
    std::vector<::engram::Item> Ranked;  // the kept records, best first, at most max(size, 8)
    bool Confident = false;
  };

  // Fixed texts. kAskPrompt is also the local API's error for a search without question.
  static constexpr const char* kAskPrompt = "Please enter a question.";
  static constexpr const char* kChatPrompt = "Ask me anything about your notes.";
  static constexpr const char* kFixedQueryType = "chat";
  static constexpr const char* kNothingFoundAnswer =
      "I could not find anything about that in your notes.";
  static constexpr const char* kAiOffAnswer =
      "There is no AI to write an answer (see Settings). Here are the notes that match your "
      "question.";
  static constexpr const char* kAnswerFailedAnswer =
      "The AI service did not answer. Here are the notes that match your question.";
  static constexpr const char* kChatAiOffWithContext =
      "Chat needs an AI, and there is none (see Settings). These notes of yours look related to "
      "your message.";
  static constexpr const char* kChatAiOffNoContext =
      "Chat needs an AI, and there is none (see Settings). None of your notes look related to your "
      "message.";
  static constexpr const char* kChatFailedWithContext =
      "The AI service did not answer. These notes of yours look related to your message.";
  static constexpr const char* kChatFailedNoContext =
      "The AI service did not answer. Please try again.";
  // Longest question the search looks for, in bytes: more than a person types. The local API
  // refuses longer ones; a longer chat message is searched for by its beginning (the AI still
  // gets all of it), since the full-text and substring queries grow with the text.
  static constexpr std::size_t kMaxQueryBytes = 4096;
  // Joins the pieces of a cache key; a control character that user text does not carry.
  static constexpr char kKeySeparator = '\x1f';
  // Between a record's title and its content in the AI prompts (also the proactive prompt's).
  static constexpr const char* kTitleSeparator = "\n";

  SearchService(std::shared_ptr<ItemRepository> repo, std::shared_ptr<VectorStore> vectors,
                std::shared_ptr<AiService> ai, SearchServiceOptions options = {});
  ~SearchService() override;
  SearchService(const SearchService&) = delete;
  SearchService& operator=(const SearchService&) = delete;

  // Answers one question with at most top_k (clamped to 1..10) sources. Given filters that are
  // not empty replace the filters derived from the question. A fresh cached result is
  // returned as the same object. Throws OperationCancelled when cancelled during the vector
  // search or the answer request, and the repository's error when loading records fails.
  std::shared_ptr<const Result> AskAsync(
      std::optional<std::string_view> query, int top_k,
      const CancellationToken& token = CancellationToken::None(),
      const std::optional<SearchFilters>& filters = std::nullopt);

  // Answers the last user message of the history (oldest first) with the newest records and
  // the records that match it as context; the whole history goes to the AI. Extra system
  // text, when not blank, is added to the instruction. The sources are the records that
  // matched the message (oldest first), not the newest ones added for context; Confident says
  // there are any. Without the AI the sources are the records an ask of the message finds.
  // Throws OperationCancelled when cancelled during the AI request.
  Result ChatAsync(const std::vector<ChatMessage>& history,
                   const std::optional<std::string>& extra_system = std::nullopt,
                   const CancellationToken& token = CancellationToken::None());

  // The retrieval behind AskAsync for a trimmed, non-empty question and a clamped size,
  // without answer and cache. Throws as AskAsync.
  Retrieval RetrieveAsync(const std::string& question, int size, const CancellationToken& token,
                          const std::optional<SearchFilters>& filters);

  // Empties the result cache; an ask in progress stores nothing afterwards.
  void InvalidateCache() override;
  // Number of entries held, fresh or not; for tests.
  std::size_t CacheSizeForTesting() const;

  // Keyword score of a record, as Keywords::Relevance (search/keywords.h) gives it.
  static int Relevance(const ::engram::Item& item, const std::vector<std::string>& terms);
  // The terms of a question, as Keywords::Terms gives them.
  static std::vector<std::string> LocalTerms(std::string_view query);
  // The cache-key form of filters: the eight fields joined by kKeySeparator.
  static std::string FilterKey(const SearchFilters& filters);

 private:
  // What a cached result was computed from: the count of record writes and of cache
  // clearings when its ask began.
  struct CacheVersion {
    std::uint64_t record_changes = 0;
    std::uint64_t clearings = 0;
    bool operator==(const CacheVersion&) const = default;
  };
  struct CacheEntry {
    Instant stored_at;
    CacheVersion version;
    std::shared_ptr<const Result> result;
  };

  SearchFilters EffectiveFilters(QueryKind kind, const std::string& question,
                                 const std::optional<SearchFilters>& filters) const;
  // given: the effective filters are the caller's, not derived from the question.
  Retrieval Retrieve(const std::string& question, int size, QueryKind kind,
                     const SearchFilters& effective, bool given, const CancellationToken& token);
  // The user, question, size and effective filters, joined by kKeySeparator.
  std::string CacheKey(const std::string& question, int size, const SearchFilters& effective) const;
  Instant Now() const;
  std::string WorkspaceId() const;
  CacheVersion CurrentCacheVersion() const;
  std::shared_ptr<const Result> CacheFind(const std::string& key, Instant now,
                                          const CacheVersion& version) const;
  // Stores nothing when the version is no longer current.
  void CacheStore(const std::string& key, Instant now, const CacheVersion& version,
                  std::shared_ptr<const Result> result);
  bool ProactiveChat() const;

  std::shared_ptr<ItemRepository> repo_;
  std::shared_ptr<VectorStore> vectors_;
  std::shared_ptr<AiService> ai_;
  SearchServiceOptions options_;
  Ticks cache_lifetime_;

  mutable std::mutex cache_mutex_;
  std::unordered_map<std::string, CacheEntry> cache_;
  std::uint64_t clearings_ = 0;
};

}  // namespace engram
