#include "search/search_service.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ai/ai_service.h"
#include "memory/memory_service.h"
#include "search/rrf_fusion.h"
#include "search/search_intent.h"
#include "vectors/vector_store.h"
#include "settings/app_config.h"
#include "storage/db.h"
#include "storage/item_repository.h"
#include "storage/relation_repository.h"
#include "util/executor.h"
#include "util/regex.h"
#include "util/text.h"
#include "util/log.h"

namespace engram {
namespace {

// At most SearchService::kMaxQueryBytes of the question, cut before a whole code point.
std::string QueryForRetrieval(const std::string& question) {
  if (question.size() <= SearchService::kMaxQueryBytes) return question;
  std::size_t cut = SearchService::kMaxQueryBytes;
  while (cut > 0 && (static_cast<unsigned char>(question[cut]) & 0xC0) == 0x80) --cut;
  return question.substr(0, cut);
}

// Candidate bounds of one ask.
constexpr int kMinVectorHits = 40;
constexpr int kVectorHitsPerSource = 8;
constexpr int kTextMatchLimit = 60;
constexpr int kStructuredLimit = 80;
constexpr std::size_t kRelationCandidates = 40;
constexpr int kFallbackScan = 500;
constexpr std::size_t kMinTopList = 8;
constexpr int kRrfK = 60;
constexpr double kKeepSimilarity = 0.15;
constexpr double kConfidentSimilarity = 0.35;
constexpr int kConfidentTextRank = 3;
constexpr double kRelevanceWeight = 0.0001;

// Chat bounds.
constexpr int kChatVectorHits = 24;
constexpr int kChatTextMatches = 24;
constexpr std::size_t kChatLimit = 8;
constexpr std::size_t kChatReserve = 4;
constexpr std::size_t kChatRecentLimit = 14;
constexpr std::size_t kChatRecentReserve = 10;
constexpr int kChatNewestScan = 120;

// Context lines. The opening delimiter and the title separator are shared by ask and chat.
constexpr const char* kLineOpen = "[";
constexpr const char* kLineClose = "] ";
constexpr const char* kDateSeparator = " | ";
constexpr const char* kTitleSeparator = SearchService::kTitleSeparator;
constexpr const char* kLineSeparator = "\n\n";
// Local wall-clock time: the AI is always shown the user's own time.
constexpr const char* kContextDatePattern = "%Y-%m-%d %H:%M";

constexpr const char* kAskInstruction =
    "You answer questions about the user's own notes. Use only the numbered notes you are given, "
    "cite them by their numbers like [1], and say so plainly when they do not hold the answer. "
    "Answer in the language of the question.";
constexpr const char* kConfidentNote = " The notes match the question well: answer directly.";
constexpr const char* kCautiousNote =
    " The notes may match the question only loosely: answer carefully and point out what is uncertain.";
constexpr const char* kAskLeadIn = "Question: ";
constexpr const char* kAskMiddle = "\n\nNotes:\n";

// The chat route takes the [[remember: ...]] marker out of the answer and stores its text.
constexpr const char* kChatInstruction =
    "You are the user's personal memory assistant. Talk with them naturally and use their notes "
    "below when they help; do not invent notes that are not there. When the user asks you to "
    "remember or note something new, put it once in your answer as [[remember: the note to save]]; "
    "it is saved as a new note and the marker is removed before the user reads your answer.";
constexpr const char* kProactiveInstruction =
    " When a note suggests something the user may have forgotten or should follow up on, mention it briefly.";
constexpr const char* kChatContextHeading = "The user's notes:\n";
constexpr const char* kExtraLeadIn = "\n\nAdditional instructions:\n";
constexpr const char* kExtraClosing = "\n(end of additional instructions)";

constexpr const char* kVectorFailed = "search: vector search failed: ";
constexpr const char* kFtsFailed = "full-text search failed: ";
constexpr const char* kLikeFailed = "search: substring search failed: ";
constexpr const char* kStructuredFailed = "search: structured search failed: ";
constexpr const char* kRelationFailed = "search: relation expansion failed: ";
constexpr const char* kAnswerFailed = "search: answer generation failed: ";
constexpr const char* kChatGatherFailed = "chat: gathering matching notes failed: ";
constexpr const char* kChatNewestFailed = "chat: reading the newest notes failed: ";
constexpr const char* kChatAnswerFailed = "chat: the AI request failed: ";

// One fixed character joins the haystack pieces; the term split never leaves it in a term.
constexpr char kHaystackSeparator = '\x1f';

const Regex& TermSplit() {
  static const Regex re(R"([\s\p{P}\p{S}]+)");
  return re;
}

const Regex& RecentPattern() {
  static const Regex re(R"(recent|[Ll]ately|latest|these days|past few days|最近|近期|近来|这几天|这段时间)");
  return re;
}

bool IsIdeograph(char32_t cp) { return cp >= 0x4E00 && cp <= 0x9FFF; }

std::string ContextLine(std::size_t number, const Item& item, const std::string& text, bool with_date) {
  std::string line = kLineOpen;
  line += std::to_string(number);
  line += kLineClose;
  if (with_date) {
    line += FormatLocal(item.CreatedAt, kContextDatePattern);
    line += kDateSeparator;
  }
  line += item.Title;
  line += kTitleSeparator;
  line += text;
  return line;
}

void SortOldestFirst(std::vector<Item>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.CreatedAt < b.CreatedAt; });
}

// Reads the records of the hits and drops every hit whose chunk is no longer the chunk at its
// place in its record's current text, and every hit whose record is gone. A record edited
// after it was embedded keeps its old chunks until new ones are stored, which may be late or
// never (the embedding can fail): its old text must neither match nor be shown. Gives the
// records read, by id.
std::unordered_map<std::string, Item> KeepCurrentHits(const ItemRepository& repo,
                                                      std::vector<VectorStore::SearchHit>& hits) {
  std::unordered_map<std::string, Item> records;
  if (hits.empty()) return records;
  std::vector<std::string> ids;
  for (const auto& hit : hits) ids.push_back(hit.RecordId);
  std::unordered_map<std::string, std::vector<std::string>> chunks;
  for (auto& item : repo.GetByIds(ids)) {
    chunks.emplace(item.Id, VectorStore::SplitIntoChunks(item.SearchText()));
    records.emplace(item.Id, std::move(item));
  }
  std::erase_if(hits, [&](const VectorStore::SearchHit& hit) {
    auto current = chunks.find(hit.RecordId);
    if (current == chunks.end() || hit.ChunkIndex < 0) return true;
    const auto index = static_cast<std::size_t>(hit.ChunkIndex);
    return index >= current->second.size() || current->second[index] != hit.Text;
  });
  return records;
}

template <typename Map>
std::optional<int> RankIn(const Map& ranks, const std::string& id) {
  auto it = ranks.find(id);
  if (it == ranks.end()) return std::nullopt;
  return it->second;
}

}  // namespace

SearchService::SearchService(std::shared_ptr<ItemRepository> repo, std::shared_ptr<VectorStore> vectors,
                             std::shared_ptr<AiService> ai, SearchServiceOptions options)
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

std::shared_ptr<const SearchService::Result> SearchService::CacheFind(const std::string& key, Instant now,
                                                                      const CacheVersion& version) const {
  std::lock_guard lock(cache_mutex_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return nullptr;
  if (now - it->second.stored_at >= cache_lifetime_ || !(it->second.version == version)) return nullptr;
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

// ---------------------------------------------------------------------------------------
// Keyword helpers

int SearchService::Relevance(const Item& item, const std::vector<std::string>& terms) {
  const std::string sep(1, kHaystackSeparator);
  std::string haystack = item.Title;
  haystack += sep;
  haystack += item.Content;
  haystack += sep;
  haystack += item.Summary;
  haystack += sep;
  haystack += Join(item.Tags, sep);
  haystack += sep;
  if (item.Todo) haystack += *item.Todo;
  haystack = ToLowerInvariant(haystack);
  const std::string title = ToLowerInvariant(item.Title);

  int score = 0;
  for (const auto& term : terms) {
    if (term.empty()) continue;
    const std::string lower = ToLowerInvariant(term);
    if (haystack.find(lower) == std::string::npos) continue;
    score += title.find(lower) != std::string::npos ? 4 : 1;
  }
  return score;
}

std::vector<std::string> SearchService::LocalTerms(std::string_view query) {
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string term) {
    if (seen.insert(term).second) terms.push_back(std::move(term));
  };

  const std::string text(query);
  std::size_t start = 0;
  auto add_piece = [&](std::size_t begin, std::size_t end) {
    std::string_view piece(text.data() + begin, end - begin);
    if (Utf16Length(piece) >= 2) add(std::string(piece));
  };
  for (const auto& m : TermSplit().FindAll(text)) {
    add_piece(start, m.begin);
    start = m.end;
  }
  add_piece(start, text.size());

  // Windows over code points: a character outside the basic plane stays whole.
  const std::vector<char32_t> cps = CodePoints(text);
  for (std::size_t i = 0; i + 1 < cps.size(); ++i) {
    if (!IsIdeograph(cps[i]) && !IsIdeograph(cps[i + 1])) continue;
    add(FromCodePoints({cps[i], cps[i + 1]}));
  }
  return terms;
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

SearchService::Retrieval SearchService::Retrieve(const std::string& question, int size, QueryKind kind,
                                                 const SearchFilters& effective, bool given,
                                                 const CancellationToken& token) {
  Retrieval r;
  r.Kind = kind;
  r.Filters = effective;
  const bool filtered = !effective.IsEmpty();

  // Filters restrict every leg: each leg looks only among the records that pass them, so no
  // cap of one leg hides a record that another finds. Filters the caller gave narrow the
  // question; filters derived from it (a time span, to-dos) are what it asks for, so the
  // records they select are candidates of their own (the structured leg).
  std::unordered_set<std::string> passing;
  if (filtered) {
    try {
      for (auto& id : repo_->IdsMatching(effective)) passing.insert(std::move(id));
    } catch (const std::exception& e) {
      LogWarning(std::string(kStructuredFailed) + e.what());
    }
  }
  auto passes = [&](const std::string& id) { return !filtered || passing.count(id) > 0; };

  // 1. Nearest chunks, forked to the pool: the vector leg (an embedding request and a scan of
  // every chunk) runs while this thread does the database legs, so an ask costs about its
  // slowest leg rather than their sum. This thread usually runs on the same pool; when no
  // thread has taken the leg by the time it is needed, this thread runs it itself rather than
  // wait on work queued behind it. The leg refers to this frame: dropping it unjoined waits
  // for it when it has begun.
  const int k = std::max(kMinVectorHits, kVectorHitsPerSource * size);
  Executor& leg_pool = options_.executor ? *options_.executor : Executor::Shared();
  ForkedWork<std::vector<VectorStore::SearchHit>> vector_leg = leg_pool.Fork(
      [this, &question, &token, &passes, filtered, k, workspace = WorkspaceId()] {
        VectorStore::RecordFilter accept;
        if (filtered) accept = passes;
        return vectors_->SearchAsync(*ai_, workspace, question, k, token, accept);
      });

  // 2. Full text, or a substring match when full text finds nothing.
  try {
    r.TextIds = repo_->SearchFts(question, kTextMatchLimit, effective);
  } catch (const std::exception& e) {
    LogWarning(std::string(kFtsFailed) + e.what());
  }
  if (r.TextIds.empty()) {
    r.Substring = true;
    try {
      r.TextIds = repo_->SearchLike(question, kTextMatchLimit, effective);
    } catch (const std::exception& e) {
      LogWarning(std::string(kLikeFailed) + e.what());
    }
  }

  // 3. The records that filters derived from the question select.
  if (filtered && !given) {
    try {
      r.StructuredIds = repo_->SearchStructured(effective, kStructuredLimit);
    } catch (const std::exception& e) {
      LogWarning(std::string(kStructuredFailed) + e.what());
    }
  }

  std::vector<VectorStore::SearchHit> hits;
  try {
    hits = vector_leg.Join();
  } catch (const OperationCancelled&) {
    throw;
  } catch (const std::exception& e) {
    if (token.IsCancellationRequested()) throw OperationCancelled();
    LogWarning(std::string(kVectorFailed) + e.what());
  }
  std::unordered_map<std::string, Item> read = KeepCurrentHits(*repo_, hits);

  // Best chunk per record; records listed in the order they first appear among the hits.
  std::vector<std::string> first_seen;
  for (const auto& hit : hits) {
    if (std::isnan(hit.Score)) continue;  // never a best chunk
    auto [it, inserted] = r.BestChunks.try_emplace(hit.RecordId, ChunkMatch{hit.ChunkId, hit.ChunkIndex, hit.Text, -1.0});
    if (inserted) first_seen.push_back(hit.RecordId);
    if (hit.Score > it->second.Score) it->second = ChunkMatch{hit.ChunkId, hit.ChunkIndex, hit.Text, hit.Score};
  }
  r.VectorIds = first_seen;
  std::stable_sort(r.VectorIds.begin(), r.VectorIds.end(), [&](const std::string& a, const std::string& b) {
    return r.BestChunks.at(a).Score > r.BestChunks.at(b).Score;
  });

  std::unordered_map<std::string, int> vector_rank, text_rank, structured_rank, relation_rank;
  auto rank_list = [](const std::vector<std::string>& ids, std::unordered_map<std::string, int>& ranks) {
    for (std::size_t i = 0; i < ids.size(); ++i) ranks.try_emplace(ids[i], static_cast<int>(i + 1));
  };
  rank_list(r.VectorIds, vector_rank);
  rank_list(r.TextIds, text_rank);
  rank_list(r.StructuredIds, structured_rank);

  // Candidates: vector records, text matches, structured matches, each once.
  std::vector<std::string> candidates;
  std::unordered_set<std::string> candidate_set;
  auto add_candidates = [&](const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      if (candidate_set.insert(id).second) candidates.push_back(id);
    }
  };
  add_candidates(first_seen);
  add_candidates(r.TextIds);
  add_candidates(r.StructuredIds);

  // 4. Records at the other end of the candidates' relations.
  if (kind == QueryKind::kRelation && !candidates.empty()) {
    std::unordered_set<std::string> related_set;
    try {
      RelationRepository relations;
      relations.SetScopeUserId(repo_->ScopeUserId());
      const std::size_t n = std::min(candidates.size(), kRelationCandidates);
      for (std::size_t i = 0; i < n; ++i) {
        const std::string& id = candidates[i];
        for (const auto& rel : relations.ListFor(id)) {
          const std::string& other = rel.FromRecordId == id ? rel.ToRecordId : rel.FromRecordId;
          if (candidate_set.count(other) || !passes(other) || !related_set.insert(other).second) continue;
          r.RelatedIds.push_back(other);
        }
      }
    } catch (const std::exception& e) {
      LogWarning(std::string(kRelationFailed) + e.what());
    }
  }
  rank_list(r.RelatedIds, relation_rank);

  std::vector<std::string> all_ids = candidates;
  all_ids.insert(all_ids.end(), r.RelatedIds.begin(), r.RelatedIds.end());

  std::vector<Item> pool;
  if (!all_ids.empty()) {
    // The records read for the vector hits are the ones their chunks were checked against.
    std::vector<std::string> unread;
    for (const auto& id : all_ids) {
      if (auto it = read.find(id); it != read.end()) {
        pool.push_back(std::move(it->second));
        read.erase(it);
      } else {
        unread.push_back(id);
      }
    }
    for (auto& item : repo_->GetByIds(unread)) pool.push_back(std::move(item));
  } else if (!filtered) {
    pool = repo_->GetReady(kFallbackScan);
  }

  std::vector<std::string> terms = LocalTerms(question);
  if (terms.empty()) terms.push_back(question);

  struct Scored {
    std::size_t index;  // into pool
    double score;
  };
  std::vector<Scored> kept;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    const std::string& id = pool[i].Id;
    const bool in_text = text_rank.count(id) > 0;
    const bool in_structured = structured_rank.count(id) > 0;
    const bool in_relation = relation_rank.count(id) > 0;
    auto b = r.BestChunks.find(id);
    const double similarity = b == r.BestChunks.end() ? 0.0 : b->second.Score;
    if (!passes(id)) continue;
    if (!(in_text || similarity >= kKeepSimilarity || in_structured || in_relation)) continue;
    const double rrf = RrfFusion::Score(RankIn(vector_rank, id), RankIn(text_rank, id), RankIn(structured_rank, id),
                                        RankIn(relation_rank, id), kRrfK);
    kept.push_back({i, rrf + kRelevanceWeight * Relevance(pool[i], terms)});
  }
  if (kept.empty() && all_ids.empty() && !filtered) {
    for (std::size_t i = 0; i < pool.size(); ++i) {
      const int score = Relevance(pool[i], terms);
      if (score > 0) kept.push_back({i, static_cast<double>(score)});
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [&](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return pool[a.index].CreatedAt > pool[b.index].CreatedAt;
  });
  const std::size_t top = std::max(static_cast<std::size_t>(size), kMinTopList);
  for (std::size_t i = 0; i < kept.size() && i < top; ++i) r.Ranked.push_back(std::move(pool[kept[i].index]));

  double best_similarity = 0.0;
  bool any_vector = false;
  for (const auto& [id, chunk] : r.BestChunks) {
    best_similarity = any_vector ? std::max(best_similarity, chunk.Score) : chunk.Score;
    any_vector = true;
  }
  r.Confident = best_similarity >= kConfidentSimilarity;
  if (!r.Confident && !r.Ranked.empty()) {
    auto rank = text_rank.find(r.Ranked.front().Id);
    r.Confident = rank != text_rank.end() && rank->second <= kConfidentTextRank;
  }
  return r;
}

std::shared_ptr<const SearchService::Result> SearchService::AskAsync(std::optional<std::string_view> query,
                                                                     int top_k, const CancellationToken& token,
                                                                     const std::optional<SearchFilters>& filters) {
  const std::string question = Trim(query.value_or(std::string_view()));
  if (question.empty()) {
    return std::make_shared<const Result>(Result{kAskPrompt, {}, false, std::nullopt, kFixedQueryType});
  }
  const int size = std::clamp(top_k, 1, 10);
  const QueryKind kind = SearchIntent::Detect(question);
  const SearchFilters effective = EffectiveFilters(kind, question, filters);

  std::string key = repo_->ScopeUserId().value_or(std::string());
  key.push_back(kKeySeparator);
  key += question;
  key.push_back(kKeySeparator);
  key += std::to_string(size);
  key.push_back(kKeySeparator);
  key += FilterKey(effective);
  // Read before anything is searched: a write that lands from here on makes this ask's
  // result one that is not kept.
  const CacheVersion version = CurrentCacheVersion();
  if (auto cached = CacheFind(key, Now(), version)) return cached;

  Retrieval r = Retrieve(QueryForRetrieval(question), size, kind, effective, filters && !filters->IsEmpty(), token);

  std::vector<Item> sources(r.Ranked.begin(),
                            r.Ranked.begin() + static_cast<std::ptrdiff_t>(std::min(r.Ranked.size(), static_cast<std::size_t>(size))));
  SortOldestFirst(sources);

  std::string answer;
  if (sources.empty()) {
    answer = kNothingFoundAnswer;
  } else if (!ai_->Enabled()) {
    answer = kAiOffAnswer;
  } else {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const Item& item = sources[i];
      std::string text;
      if (auto b = r.BestChunks.find(item.Id); b != r.BestChunks.end()) text = b->second.Text;
      if (text.empty()) text = item.Content.empty() ? item.Summary : item.Content;
      lines.push_back(ContextLine(i + 1, item, text, true));
    }
    std::vector<ChatMessage> messages;
    messages.push_back(
        {AiService::kRoleSystem, std::string(kAskInstruction) + (r.Confident ? kConfidentNote : kCautiousNote)});
    messages.push_back({AiService::kRoleUser, kAskLeadIn + question + kAskMiddle + Join(lines, kLineSeparator)});
    try {
      answer = ai_->ChatAsync(messages, false, token);
    } catch (const OperationCancelled&) {
      throw;
    } catch (const std::exception& e) {
      if (token.IsCancellationRequested()) throw OperationCancelled();
      LogWarning(std::string(kAnswerFailed) + e.what());
      answer = kAnswerFailedAnswer;
    }
  }

  std::vector<Reference> references;
  references.reserve(sources.size());
  for (const Item& item : sources) {
    auto b = r.BestChunks.find(item.Id);
    if (b == r.BestChunks.end()) {
      references.push_back(Reference{item, std::nullopt, 0, std::nullopt, 0.0});
    } else {
      references.push_back(Reference{item, b->second.ChunkId, b->second.ChunkIndex, b->second.Text, b->second.Score});
    }
  }

  auto result = std::make_shared<const Result>(
      Result{std::move(answer), std::move(sources), r.Confident, std::move(references), QueryKindName(kind)});
  CacheStore(key, Now(), version, result);
  return result;
}

// ---------------------------------------------------------------------------------------
// Chat

SearchService::Result SearchService::ChatAsync(const std::vector<ChatMessage>& history,
                                               const std::optional<std::string>& extra_system,
                                               const CancellationToken& token) {
  std::string question;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->Role == AiService::kRoleUser) {
      question = Trim(it->Content);
      break;
    }
  }
  if (question.empty()) return Result{kChatPrompt, {}, false, std::nullopt, kFixedQueryType};
  // What the records are searched for; the AI gets the whole message.
  const std::string probe = QueryForRetrieval(question);

  const bool recent = RecentPattern().IsMatch(probe);
  const std::size_t limit = recent ? kChatRecentLimit : kChatLimit;
  const std::size_t reserve = recent ? kChatRecentReserve : kChatReserve;
  const std::size_t cap = limit - reserve;

  std::vector<Item> context;
  std::unordered_set<std::string> in_context;
  auto append = [&](const Item& item) {
    if (in_context.insert(item.Id).second) context.push_back(item);
  };
  // The records that match the message, as the ask keeps them (a text match, or a vector hit
  // similar enough); the weaker hits and the newest records are context, not sources.
  std::unordered_set<std::string> matched;
  auto append_match = [&](const Item& item, bool match) {
    if (match) matched.insert(item.Id);
    append(item);
  };

  // Block A: the best vector matches, then text matches, together at most `cap` records.
  try {
    auto hits = vectors_->SearchAsync(*ai_, WorkspaceId(), probe, kChatVectorHits, token);
    std::unordered_map<std::string, Item> loaded = KeepCurrentHits(*repo_, hits);
    std::vector<std::string> order;
    std::unordered_map<std::string, double> best;
    for (const auto& hit : hits) {
      auto [it, inserted] = best.try_emplace(hit.RecordId, hit.Score);
      if (inserted) {
        order.push_back(hit.RecordId);
      } else if (hit.Score > it->second || (std::isnan(it->second) && !std::isnan(hit.Score))) {
        it->second = hit.Score;
      }
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](const std::string& a, const std::string& b) { return best[a] > best[b]; });
    for (const auto& id : order) {
      if (context.size() >= cap) break;
      if (auto it = loaded.find(id); it != loaded.end()) append_match(it->second, best[id] >= kKeepSimilarity);
    }
  } catch (const std::exception& e) {
    LogWarning(std::string(kChatGatherFailed) + e.what());
  }
  // Text matches count also when the vectors cannot be asked (an AI that is away).
  try {
    std::vector<std::string> text_ids = repo_->SearchFts(probe, kChatTextMatches);
    if (text_ids.empty()) text_ids = repo_->SearchLike(probe, kChatTextMatches);
    if (!text_ids.empty()) {
      std::unordered_map<std::string, Item> loaded;
      for (auto& item : repo_->GetByIds(text_ids)) loaded.emplace(item.Id, std::move(item));
      std::unordered_set<std::string> seen = in_context;
      for (const auto& id : text_ids) {
        if (context.size() >= cap) break;
        if (!seen.insert(id).second) continue;
        if (auto it = loaded.find(id); it != loaded.end()) append_match(it->second, true);
      }
    }
  } catch (const std::exception& e) {
    LogWarning(std::string(kChatGatherFailed) + e.what());
  }

  // Block B: the newest records fill the rest.
  try {
    auto ready = repo_->GetReady(kChatNewestScan);
    std::stable_sort(ready.begin(), ready.end(), [](const Item& a, const Item& b) { return a.CreatedAt > b.CreatedAt; });
    const std::size_t scan = std::min(ready.size(), 3 * reserve);
    for (std::size_t i = 0; i < scan && context.size() < limit; ++i) append(ready[i]);
  } catch (const std::exception& e) {
    LogWarning(std::string(kChatNewestFailed) + e.what());
  }

  // Last resort: an empty database of matches still gets a keyword scan.
  if (context.empty()) {
    std::vector<std::string> text_ids = repo_->SearchFts(probe, static_cast<int>(limit));
    if (text_ids.empty()) text_ids = repo_->SearchLike(probe, static_cast<int>(limit));
    if (!text_ids.empty()) {
      context = repo_->GetByIds(text_ids);
    }
    const std::vector<std::string> terms = LocalTerms(probe);
    if (context.empty() && !terms.empty()) {
      auto pool = repo_->GetReady(kFallbackScan);
      std::vector<std::pair<int, const Item*>> scored;
      for (const Item& item : pool) {
        const int score = Relevance(item, terms);
        if (score > 0) scored.emplace_back(score, &item);
      }
      std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second->CreatedAt > b.second->CreatedAt;
      });
      for (std::size_t i = 0; i < scored.size() && i < limit; ++i) context.push_back(*scored[i].second);
    }
    for (const Item& item : context) matched.insert(item.Id);
  }

  SortOldestFirst(context);

  std::string context_text;
  if (!context.empty()) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < context.size(); ++i) lines.push_back(ContextLine(i + 1, context[i], context[i].Content, false));
    context_text = kChatContextHeading + Join(lines, kLineSeparator);
  }

  std::string system = kChatInstruction;
  if (ProactiveChat()) system += kProactiveInstruction;
  if (!context_text.empty()) {
    system += kLineSeparator;
    system += context_text;
  }
  if (extra_system && !IsBlank(*extra_system)) {
    system += kExtraLeadIn;
    system += *extra_system;
    system += kExtraClosing;
  }

  std::vector<ChatMessage> messages;
  messages.reserve(history.size() + 1);
  messages.push_back({AiService::kRoleSystem, std::move(system)});
  messages.insert(messages.end(), history.begin(), history.end());

  std::string answer;
  if (ai_->Enabled()) {
    try {
      answer = ai_->ChatAsync(messages, false, token);
    } catch (const OperationCancelled&) {
      throw;
    } catch (const std::exception& e) {
      if (token.IsCancellationRequested()) throw OperationCancelled();
      LogWarning(std::string(kChatAnswerFailed) + e.what());
      answer = matched.empty() ? kChatFailedNoContext : kChatFailedWithContext;
    }
  } else {
    answer = matched.empty() ? kChatAiOffNoContext : kChatAiOffWithContext;
  }

  std::vector<Item> sources;
  for (Item& item : context)
    if (matched.count(item.Id)) sources.push_back(std::move(item));
  const bool confident = !sources.empty();
  return Result{std::move(answer), std::move(sources), confident, std::nullopt, kFixedQueryType};
}

}  // namespace engram
