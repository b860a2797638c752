#include "search/search_service.h"

#include <algorithm>
#include <exception>
#include <unordered_set>
#include <utility>

#include "ai/ai_service.h"
#include "memory/memory_service.h"
#include "search/answer_prompts.h"
#include "search/chat_context.h"
#include "search/keywords.h"
#include "search/retrieval_fusion.h"
#include "search/retrieval_legs.h"
#include "search/search_intent.h"
#include "settings/app_config.h"
#include "storage/db.h"
#include "storage/item_repository.h"
#include "util/executor.h"
#include "util/log.h"
#include "util/text.h"
#include "vectors/vector_store.h"

namespace engram {
namespace {

// Candidate bounds of one ask.
constexpr int kMinVectorHits = 40;
constexpr int kVectorHitsPerSource = 8;
constexpr int kTextMatchLimit = 60;
constexpr int kStructuredLimit = 80;
constexpr std::size_t kRelationCandidates = 40;
constexpr std::size_t kMinTopList = 8;
// Notes a chat without the AI lists: as many as an ask from the page shows.
constexpr int kChatSourcesWithoutAi = 5;

constexpr const char* kVectorFailed = "search: vector search failed: ";
constexpr const char* kAnswerFailed = "search: answer generation failed: ";
constexpr const char* kChatAnswerFailed = "chat: the AI request failed: ";

// At most SearchService::kMaxQueryBytes of the question, cut before a whole code point.
std::string QueryForRetrieval(const std::string& question) {
  if (question.size() <= SearchService::kMaxQueryBytes) return question;
  std::size_t cut = SearchService::kMaxQueryBytes;
  while (cut > 0 && (static_cast<unsigned char>(question[cut]) & 0xC0) == 0x80) --cut;
  return question.substr(0, cut);
}

void SortOldestFirst(std::vector<Item>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.CreatedAt < b.CreatedAt; });
}

// Runs a step that a cancellation ends: the cancellation is thrown on (also when the step
// failed because of it); any other failure is logged after `failed` and gives nothing.
template <typename Step>
auto UnlessFailed(const CancellationToken& token, const char* failed, Step&& step)
    -> std::optional<decltype(step())> {
  try {
    return step();
  } catch (const OperationCancelled&) {
    throw;
  } catch (const std::exception& e) {
    if (token.IsCancellationRequested()) throw OperationCancelled();
    LogWarning(std::string(failed) + e.what());
    return std::nullopt;
  }
}

// The records found by the vector, text and structured legs, each once, in that order.
std::vector<std::string> Candidates(const std::vector<std::string>& vector_ids,
                                    const std::vector<std::string>& text_ids,
                                    const std::vector<std::string>& structured_ids) {
  std::vector<std::string> candidates;
  std::unordered_set<std::string> seen;
  for (const auto* ids : {&vector_ids, &text_ids, &structured_ids}) {
    for (const auto& id : *ids) {
      if (seen.insert(id).second) candidates.push_back(id);
    }
  }
  return candidates;
}

// The records of the ids: those in `read` (moved out of it) in the order of the ids, then the
// others as the repository gives them.
std::vector<Item> ReadRecords(const ItemRepository& repo, const std::vector<std::string>& ids,
                              std::unordered_map<std::string, Item>& read) {
  std::vector<Item> records;
  std::vector<std::string> unread;
  for (const auto& id : ids) {
    if (auto it = read.find(id); it != read.end()) {
      records.push_back(std::move(it->second));
      read.erase(it);
    } else {
      unread.push_back(id);
    }
  }
  for (auto& item : repo.GetByIds(unread)) records.push_back(std::move(item));
  return records;
}

// One reference per source, in the order of the sources given (best first).
std::vector<SearchService::Reference> ReferencesOf(const std::vector<Item>& sources,
                                                   const SearchService::Retrieval& r) {
  const std::unordered_set<std::string> text(r.TextIds.begin(), r.TextIds.end());
  const std::unordered_set<std::string> structured(r.StructuredIds.begin(), r.StructuredIds.end());
  const std::unordered_set<std::string> related(r.RelatedIds.begin(), r.RelatedIds.end());
  std::vector<SearchService::Reference> references;
  references.reserve(sources.size());
  for (const Item& item : sources) {
    auto b = r.BestChunks.find(item.Id);
    SearchService::Reference ref{item, std::nullopt, 0, std::nullopt, 0.0, {}};
    if (b != r.BestChunks.end() && b->second.Score >= RetrievalFusion::kKeepSimilarity) {
      ref = SearchService::Reference{item,           b->second.ChunkId, b->second.ChunkIndex,
                                     b->second.Text, b->second.Score,   {}};
      ref.MatchedBy = SearchService::kMatchedByMeaning;
    } else if (text.count(item.Id)) {
      ref.MatchedBy = SearchService::kMatchedByWords;
    } else if (structured.count(item.Id)) {
      ref.MatchedBy = SearchService::kMatchedByFilters;
    } else if (related.count(item.Id)) {
      ref.MatchedBy = SearchService::kMatchedByRelation;
    } else {
      // The keyword ranking that stands in when no leg finds anything.
      ref.MatchedBy = SearchService::kMatchedByWords;
    }
    if (b != r.BestChunks.end() && !ref.ChunkId) {
      // A weak vector hit still names its chunk; the record was kept for another reason.
      ref.ChunkId = b->second.ChunkId;
      ref.ChunkIndex = b->second.ChunkIndex;
      ref.MatchedText = b->second.Text;
      ref.Score = b->second.Score;
    }
    references.push_back(std::move(ref));
  }
  return references;
}

// The trimmed text of the last user message; empty when there is none.
std::string LastUserMessage(const std::vector<ChatMessage>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->Role == AiService::kRoleUser) return Trim(it->Content);
  }
  return std::string();
}

}  // namespace

SearchService::SearchService(std::shared_ptr<ItemRepository> repo,
                             std::shared_ptr<VectorStore> vectors, std::shared_ptr<AiService> ai,
                             SearchServiceOptions options)
    : repo_(std::move(repo)),
      vectors_(std::move(vectors)),
      ai_(std::move(ai)),
      options_(std::move(options)),
      cache_lifetime_(std::chrono::duration_cast<Ticks>(options_.cache_lifetime)) {
  if (!options_.clock) options_.clock = Clock::System();
}

SearchService::~SearchService() = default;

Instant SearchService::Now() const { return options_.clock->Now(); }

std::string SearchService::WorkspaceId() const {
  if (options_.workspace_id) return options_.workspace_id();
  if (auto memory = App::Memory()) return memory->WorkspaceId();
  return MemoryService::kDefaultWorkspaceId;
}

bool SearchService::ProactiveChat() const {
  auto config = options_.config ? options_.config : App::Config();
  return config && config->Snapshot()->ProactiveChat;
}

// ---------------------------------------------------------------------------------------
// Cache

SearchService::CacheVersion SearchService::CurrentCacheVersion() const {
  std::lock_guard lock(cache_mutex_);
  return CacheVersion{Db::RecordChanges(), clearings_};
}

std::shared_ptr<const SearchService::Result> SearchService::CacheFind(
    const std::string& key, Instant now, const CacheVersion& version) const {
  std::lock_guard lock(cache_mutex_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return nullptr;
  if (now - it->second.stored_at >= cache_lifetime_ || !(it->second.version == version))
    return nullptr;
  return it->second.result;
}

void SearchService::CacheStore(const std::string& key, Instant now, const CacheVersion& version,
                               std::shared_ptr<const Result> result) {
  std::lock_guard lock(cache_mutex_);
  // A result that a change may have overtaken while it was computed is not kept.
  if (!(version == CacheVersion{Db::RecordChanges(), clearings_})) return;
  // Dropping what has expired or been overtaken on every write keeps the cache from growing
  // with every question ever asked.
  std::erase_if(cache_, [&](const auto& entry) {
    return now - entry.second.stored_at >= cache_lifetime_ || !(entry.second.version == version);
  });
  cache_[key] = CacheEntry{now, version, std::move(result)};
}

void SearchService::InvalidateCache() {
  std::lock_guard lock(cache_mutex_);
  cache_.clear();
  ++clearings_;
}

std::size_t SearchService::CacheSizeForTesting() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.size();
}

std::string SearchService::FilterKey(const SearchFilters& f) {
  std::string key;
  auto add = [&](const std::optional<std::string>& v, bool first = false) {
    if (!first) key.push_back(kKeySeparator);
    if (v) key += *v;
  };
  add(f.From ? std::optional<std::string>(FormatIsoUtc(*f.From)) : std::nullopt, true);
  add(f.To ? std::optional<std::string>(FormatIsoUtc(*f.To)) : std::nullopt);
  add(f.ContentType);
  add(f.SourceType);
  add(f.Tag);
  add(std::string(f.TodoOnly ? "true" : "false"));
  add(f.ProjectId);
  add(f.EventId);
  return key;
}

int SearchService::Relevance(const Item& item, const std::vector<std::string>& terms) {
  return Keywords::Relevance(item, terms);
}

std::vector<std::string> SearchService::LocalTerms(std::string_view query) {
  return Keywords::Terms(query);
}

// ---------------------------------------------------------------------------------------
// Ask

SearchService::Retrieval SearchService::RetrieveAsync(const std::string& question, int size,
                                                      const CancellationToken& token,
                                                      const std::optional<SearchFilters>& filters) {
  const QueryKind kind = SearchIntent::Detect(question);
  const bool given = filters && !filters->IsEmpty();
  return Retrieve(question, size, kind, EffectiveFilters(kind, question, filters), given, token);
}

SearchFilters SearchService::EffectiveFilters(QueryKind kind, const std::string& question,
                                              const std::optional<SearchFilters>& filters) const {
  if (filters && !filters->IsEmpty()) return *filters;
  return SearchIntent::AutoFilters(kind, question, Now());
}

SearchService::Retrieval SearchService::Retrieve(const std::string& question, int size,
                                                 QueryKind kind, const SearchFilters& effective,
                                                 bool given, const CancellationToken& token) {
  Retrieval r;
  r.Kind = kind;
  r.Filters = effective;
  // Each leg looks only among the records that pass the filters. Filters the caller gave
  // narrow the question; filters derived from it (a time span, to-dos) are what it asks for,
  // so the records they select are candidates of their own (the structured leg).
  const PassingRecords passing(*repo_, effective);

  // The vector leg (an embedding request and a scan of every chunk) runs on the pool while
  // this thread runs the database legs, so an ask costs about its slowest leg rather than
  // their sum. This thread usually runs on the same pool: when no thread has taken the leg by
  // the time it is joined, the joining thread runs it itself rather than wait on work queued
  // behind it. The leg refers to this frame: dropping it unjoined waits for it when it has
  // begun.
  const int k = std::max(kMinVectorHits, kVectorHitsPerSource * size);
  Executor& leg_pool = options_.executor ? *options_.executor : Executor::Shared();
  ForkedWork<std::vector<VectorStore::SearchHit>> vector_leg =
      leg_pool.Fork([this, &question, &token, &passing, k, workspace = WorkspaceId()] {
        return RetrievalLegs::VectorLeg(*vectors_, *ai_, workspace, question, k, passing, token);
      });

  RetrievalLegs::TextMatches text =
      RetrievalLegs::TextLeg(*repo_, question, kTextMatchLimit, effective);
  r.TextIds = std::move(text.Ids);
  r.Substring = text.Substring;
  if (passing.Filtered() && !given)
    r.StructuredIds = RetrievalLegs::StructuredLeg(*repo_, effective, kStructuredLimit);
  std::vector<VectorStore::SearchHit> hits = UnlessFailed(token, kVectorFailed, [&] {
                                               return vector_leg.Join();
                                             }).value_or(std::vector<VectorStore::SearchHit>());
  std::unordered_map<std::string, Item> read = RetrievalLegs::KeepCurrentHits(*repo_, hits);
  RetrievalLegs::VectorMatches vector = RetrievalLegs::BestChunkPerRecord(hits);
  r.VectorIds = std::move(vector.Ids);
  r.BestChunks = std::move(vector.BestChunks);

  const std::vector<std::string> candidates =
      Candidates(vector.FirstSeen, r.TextIds, r.StructuredIds);
  if (kind == QueryKind::kRelation && !candidates.empty()) {
    r.RelatedIds = RetrievalLegs::RelationsLeg(*repo_, candidates, kRelationCandidates, passing);
  }

  std::vector<std::string> terms = Keywords::Terms(question);
  if (terms.empty()) terms.push_back(question);
  const std::size_t top = std::max(static_cast<std::size_t>(size), kMinTopList);
  if (!candidates.empty()) {
    // The records read for the vector hits are the ones their chunks were checked against.
    std::vector<std::string> all_ids = candidates;
    all_ids.insert(all_ids.end(), r.RelatedIds.begin(), r.RelatedIds.end());
    std::vector<Item> pool = ReadRecords(*repo_, all_ids, read);
    r.Ranked = RetrievalFusion::Rank(r, std::move(pool), passing, terms, top);
  } else if (!passing.Filtered()) {
    // No leg found anything, and nothing narrows the search: keywords over the newest records.
    r.Ranked = RetrievalFusion::RankByKeywords(*repo_, terms, top);
  }
  r.Confident = RetrievalFusion::IsConfident(r);
  return r;
}

std::string SearchService::CacheKey(const std::string& question, int size,
                                    const SearchFilters& effective) const {
  std::string key = repo_->ScopeUserId().value_or(std::string());
  key.push_back(kKeySeparator);
  key += question;
  key.push_back(kKeySeparator);
  key += std::to_string(size);
  key.push_back(kKeySeparator);
  key += FilterKey(effective);
  return key;
}

std::shared_ptr<const SearchService::Result> SearchService::AskAsync(
    std::optional<std::string_view> query, int top_k, const CancellationToken& token,
    const std::optional<SearchFilters>& filters) {
  const std::string question = Trim(query.value_or(std::string_view()));
  if (question.empty()) {
    return std::make_shared<const Result>(
        Result{kAskPrompt, {}, false, std::nullopt, kFixedQueryType});
  }
  const int size = std::clamp(top_k, 1, 10);
  const QueryKind kind = SearchIntent::Detect(question);
  const SearchFilters effective = EffectiveFilters(kind, question, filters);

  const std::string key = CacheKey(question, size, effective);
  // Read before anything is searched: a write that lands from here on makes this ask's
  // result one that is not kept.
  const CacheVersion version = CurrentCacheVersion();
  if (auto cached = CacheFind(key, Now(), version)) return cached;

  Retrieval r = Retrieve(QueryForRetrieval(question), size, kind, effective,
                         filters && !filters->IsEmpty(), token);

  std::vector<Item> sources(
      r.Ranked.begin(), r.Ranked.begin() + static_cast<std::ptrdiff_t>(std::min(
                                               r.Ranked.size(), static_cast<std::size_t>(size))));
  // The references keep the rank (best match first); the sources go to the AI oldest first.
  std::vector<Reference> references = ReferencesOf(sources, r);
  SortOldestFirst(sources);

  std::string answer;
  if (sources.empty()) {
    answer = kNothingFoundAnswer;
  } else if (!ai_->Enabled()) {
    answer = kAiOffAnswer;
  } else {
    const auto messages = AnswerPrompts::ForAsk(question, sources, r.BestChunks, r.Confident);
    answer = UnlessFailed(token, kAnswerFailed, [&] {
               return ai_->ChatAsync(messages, false, token);
             }).value_or(kAnswerFailedAnswer);
  }

  auto result =
      std::make_shared<const Result>(Result{std::move(answer), std::move(sources), r.Confident,
                                            std::move(references), QueryKindName(kind)});
  CacheStore(key, Now(), version, result);
  return result;
}

// ---------------------------------------------------------------------------------------
// Chat

SearchService::Result SearchService::ChatAsync(const std::vector<ChatMessage>& history,
                                               const std::optional<std::string>& extra_system,
                                               const CancellationToken& token) {
  const std::string question = LastUserMessage(history);
  if (question.empty()) return Result{kChatPrompt, {}, false, std::nullopt, kFixedQueryType};
  // What the records are searched for; the AI gets the whole message.
  const std::string probe = QueryForRetrieval(question);
  if (!ai_->Enabled()) {
    // Without the AI the notes listed are those the ask finds for the same words.
    Retrieval r = RetrieveAsync(probe, kChatSourcesWithoutAi, token, std::nullopt);
    std::vector<Item> sources(
        r.Ranked.begin(),
        r.Ranked.begin() + static_cast<std::ptrdiff_t>(std::min(
                               r.Ranked.size(), static_cast<std::size_t>(kChatSourcesWithoutAi))));
    SortOldestFirst(sources);
    const bool found = !sources.empty();
    return Result{found ? kChatAiOffWithContext : kChatAiOffNoContext, std::move(sources), found,
                  std::nullopt, kFixedQueryType};
  }
  const auto search_vectors = [&](const std::string& text, int k) {
    return vectors_->SearchAsync(*ai_, WorkspaceId(), text, k, token);
  };
  ChatContext context = ChatContext::Gather(*repo_, search_vectors, probe);
  SortOldestFirst(context.Records);
  const auto messages =
      AnswerPrompts::ForChat(history, context.Records, ProactiveChat(), extra_system);

  const bool matched = !context.Matched.empty();
  const std::string answer = UnlessFailed(token, kChatAnswerFailed, [&] {
                               return ai_->ChatAsync(messages, false, token);
                             }).value_or(matched ? kChatFailedWithContext : kChatFailedNoContext);

  std::vector<Item> sources;
  for (Item& item : context.Records)
    if (context.Matched.count(item.Id)) sources.push_back(std::move(item));
  const bool confident = !sources.empty();
  return Result{std::move(answer), std::move(sources), confident, std::nullopt, kFixedQueryType};
}

}  // namespace engram
