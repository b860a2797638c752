// Merging two to five records into one new record: the AI writes the merged fields, fixed
// rules fill whatever it leaves empty, the sources' relations move to the new record, and the
// sources are deleted as a user deletion does.

#include <algorithm>
#include <set>
#include <tuple>

#include "ai/ai_service.h"
#include "memory/memory_service.h"
#include "storage/db.h"
#include "storage/item.h"
#include "storage/item_repository.h"
#include "storage/relation_repository.h"
#include "util/crypto.h"
#include "util/instant.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {
namespace {

constexpr std::size_t kTitleLength = 120;
constexpr std::size_t kSummaryLength = 1000;
constexpr std::size_t kFallbackSummaryLength = 180;
constexpr std::size_t kFallbackTags = 3;
constexpr std::size_t kMaxPeople = 20;
constexpr const char* kBlockSeparator = "\n\n---\n\n";
constexpr const char* kPeopleSeparator = ", ";
constexpr const char* kNoTodo = "(none)";

// The AI's merged content must carry at least this share of the sources' text, and of the
// distinct words of each source; less ("ok", a one-line gist, one source left out) would lose
// what the user wrote once the sources are deleted. Half leaves room for the repeats the AI
// is asked to drop and for its rewording.
constexpr std::size_t kMinContentShareNumerator = 1;
constexpr std::size_t kMinContentShareDenominator = 2;

bool HasText(const std::optional<std::string>& s) { return s && !IsBlank(*s); }

// Code points other than white space: a measure of text that layout and separators leave alone.
std::size_t TextSize(std::string_view s) {
  std::size_t n = 0;
  for (char32_t cp : CodePoints(s))
    if (!IsWhiteSpace(cp)) ++n;
  return n;
}

// True when the content plainly does not carry the sources' text: it is far shorter than
// they are together, or it leaves one of them out (more than half of that source's distinct
// words are missing from it).
bool MissesSourceText(const std::string& content, const std::vector<Item>& sources) {
  std::size_t total = 0;
  for (const auto& s : sources) total += TextSize(s.Content);
  if (TextSize(content) * kMinContentShareDenominator < total * kMinContentShareNumerator)
    return true;
  const auto words = WordsOf(content);
  const std::set<std::string> present(words.begin(), words.end());
  for (const auto& s : sources) {
    const auto source_words = WordsOf(s.Content);
    const std::set<std::string> distinct(source_words.begin(), source_words.end());
    std::size_t found = 0;
    for (const auto& w : distinct) found += present.count(w);
    if (found * kMinContentShareDenominator < distinct.size() * kMinContentShareNumerator)
      return true;
  }
  return false;
}

// The values of one merge, filled by the AI first and then by the rules.
struct MergeValues {
  std::string title, summary, content;
  std::vector<std::string> tags, people;
  std::optional<std::string> event_date, todo;
};

std::vector<std::string> NonBlank(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values)
    if (!IsBlank(v)) out.push_back(v);
  return out;
}

void ReadAnswer(const AiAnswer& answer, MergeValues& v) {
  auto text = [&](const char* key, auto& target) {
    auto it = answer.find(key);
    if (it != answer.end() && it->second.kind == AiAnswerValue::Kind::kString)
      target = it->second.text;
  };
  auto list = [&](const char* key, std::vector<std::string>& target) {
    auto it = answer.find(key);
    if (it != answer.end() && it->second.kind == AiAnswerValue::Kind::kArray)
      target = NonBlank(it->second.strings);
  };
  text("title", v.title);
  text("summary", v.summary);
  text("content", v.content);
  list("tags", v.tags);
  list("people", v.people);
  text("event_date", v.event_date);
  text("todo", v.todo);
}

// Every list of the sources in order, exact repeats removed, the first `max`.
std::vector<std::string> UnionOf(const std::vector<Item>& sources,
                                 std::vector<std::string> Item::*field, std::size_t max) {
  std::vector<std::string> out;
  for (const auto& s : sources) {
    for (const auto& v : s.*field) {
      if (out.size() >= max) return out;
      if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    }
  }
  return out;
}

std::optional<std::string> FirstWithText(const std::vector<Item>& sources,
                                         std::optional<std::string> Item::*field) {
  for (const auto& s : sources)
    if (HasText(s.*field)) return s.*field;
  return std::nullopt;
}

void ApplyFallbacks(const std::vector<Item>& sources, MergeValues& v) {
  if (IsBlank(v.title))
    v.title = sources.front().Title + " (merged " + std::to_string(sources.size()) + ")";
  if (IsBlank(v.content)) {
    std::vector<std::string> contents;
    for (const auto& s : sources) contents.push_back(s.Content);
    v.content = Join(contents, kBlockSeparator);
  }
  if (IsBlank(v.summary)) v.summary = MemoryService::Truncate(v.content, kFallbackSummaryLength);
  if (v.tags.empty()) v.tags = UnionOf(sources, &Item::Tags, kFallbackTags);
  if (v.people.empty()) v.people = UnionOf(sources, &Item::People, kMaxPeople);
  if (!HasText(v.todo)) v.todo = FirstWithText(sources, &Item::Todo);
  if (!HasText(v.event_date)) v.event_date = FirstWithText(sources, &Item::EventDate);
}

}  // namespace

std::vector<ChatMessage> MemoryService::BuildMergeMessages(const std::vector<Item>& sources) {
  std::string system =
      "You merge several records of a personal memory assistant into one record. Answer with "
      "one JSON object with exactly these keys: "
      "\"title\" (a short title for the merged record, at most 30 characters), "
      "\"summary\" (one or two sentences), "
      "\"content\" (the merged text, keeping every fact of the records and dropping repeats), "
      "\"tags\" (an array of categories), "
      "\"people\" (an array of the names of the people mentioned), "
      "\"event_date\" (the date or date-time the merged record speaks of, as yyyy-MM-dd or "
      "yyyy-MM-dd HH:mm; an empty string when there is none), "
      "\"todo\" (the action the user still has to take; an empty string when there is none).\n"
      "Choose tags only from these categories: " +
      Join(TagVocabulary(), ", ") +
      ".\nWrite in the language of the records. Answer with the JSON object only.";

  std::vector<std::string> blocks;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const Item& s = sources[i];
    // Times go to the AI as the user's local wall-clock time, like every other time it sees.
    std::string when = s.EventDate ? *s.EventDate : FormatLocal(s.CreatedAt, kPromptDateTimeFormat);
    blocks.push_back("#" + std::to_string(i + 1) + "\nTitle: " + s.Title +
                     "\nContent: " + s.Content + "\nTime: " + when +
                     "\nPeople: " + Join(s.People, kPeopleSeparator) +
                     "\nTo-do: " + (s.Todo ? *s.Todo : std::string(kNoTodo)));
  }
  std::string user = "Merge these records into one:\n\n" + Join(blocks, kBlockSeparator);
  return {ChatMessage{AiService::kRoleSystem, std::move(system)},
          ChatMessage{AiService::kRoleUser, std::move(user)}};
}

std::optional<Item> MemoryService::MergeAsync(const std::vector<std::string>& ids,
                                              const CancellationToken& token) {
  std::vector<std::string> wanted(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                 ids.size(), kMaxMergeSources)));
  std::vector<Item> sources = repo_->GetByIds(wanted);
  if (sources.size() < 2) return std::nullopt;
  // In the order the user gave them: the first one's to-do and event date win the fallbacks.
  auto position = [&](const Item& s) {
    return std::find(wanted.begin(), wanted.end(), s.Id) - wanted.begin();
  };
  std::stable_sort(sources.begin(), sources.end(),
                   [&](const Item& a, const Item& b) { return position(a) < position(b); });
  // The merged record holds text only; merging would delete the sources' files with them.
  for (const auto& s : sources)
    if (s.HasFile()) throw MergeRefused(kMergeFileRefusal);

  MergeValues v;
  if (ai_->Enabled()) {
    try {
      std::string reply = ai_->ChatAsync(BuildMergeMessages(sources), /*json=*/true, token);
      if (auto answer = ParseAiAnswer(reply)) ReadAnswer(*answer, v);
    } catch (const std::exception& e) {
      LogWarning(std::string("merge: the AI step failed: ") + e.what());
    }
    if (!IsBlank(v.content) && MissesSourceText(v.content, sources)) {
      LogWarning("merge: the AI's content leaves out text of the records; keeping their texts");
      v.content.clear();
    }
  }
  ApplyFallbacks(sources, v);

  Item merged;
  merged.Id = NewGuid();
  merged.Title = Truncate(v.title, kTitleLength);
  merged.Content = v.content;
  merged.Summary = Truncate(v.summary, kSummaryLength);
  merged.Tags = NormalizeTags(v.tags, {});
  merged.People = std::move(v.people);
  if (merged.People.size() > kMaxPeople) merged.People.resize(kMaxPeople);
  if (HasText(v.event_date)) merged.EventDate = v.event_date;
  if (HasText(v.todo)) merged.Todo = v.todo;
  merged.CreatedAt = sources.front().CreatedAt;
  for (const auto& s : sources) merged.CreatedAt = std::min(merged.CreatedAt, s.CreatedAt);
  merged.UpdatedAt = Db::Floor(Now());
  merged.Origin = kMergedOrigin;
  std::vector<std::string> source_ids;
  for (const auto& s : sources) source_ids.push_back(s.Id);
  std::sort(source_ids.begin(), source_ids.end());
  merged.SourceId = kMergedSourcePrefix + Join(source_ids, kMergedSourceSeparator);
  merged.UserId = CurrentOwnerId();

  repo_->Insert(merged);
  CarryRelations(sources, merged.Id);
  for (const auto& s : sources) DeleteRecord(s, merged.Id);

  std::string error;
  switch (RefreshVectorsNow(merged, &error)) {
    case VectorAttempt::kStored:
      merged.IndexStatus = kIndexIndexed;
      merged.IndexError.reset();
      break;
    case VectorAttempt::kFailed:
      merged.IndexStatus = kIndexFailed;
      merged.IndexError = error;
      LogWarning("merge: embedding the merged record failed: " + error);
      break;
    default:
      break;  // no AI: found by its text until one is there
  }
  InvalidateSearchCache();
  return merged;
}

void MemoryService::CarryRelations(const std::vector<Item>& sources, const std::string& merged_id) {
  RelationRepository relations;
  relations.SetScopeUserId(repo_->ScopeUserId());
  auto is_source = [&](const std::string& id) {
    return std::any_of(sources.begin(), sources.end(), [&](const Item& s) { return s.Id == id; });
  };
  std::set<std::tuple<std::string, std::string, std::string>> carried;
  for (const auto& source : sources) {
    for (const auto& r : relations.ListFor(source.Id)) {
      std::string from = is_source(r.FromRecordId) ? merged_id : r.FromRecordId;
      std::string to = is_source(r.ToRecordId) ? merged_id : r.ToRecordId;
      // A link between two sources would link the merged record to itself; the first link of
      // the sources to one record with one type is the one carried.
      if (from == to || !carried.emplace(from, to, r.RelationType).second) continue;
      relations.Add(from, to, r.RelationType, r.ProjectId, r.EventId);
    }
  }
}

}  // namespace engram
