// The pure pieces of record processing: the rule-based fallback, the merge of the AI's
// answer over it, tag normalisation, the extraction prompt and the reading of the reply.

#include <cstdio>
#include <stdexcept>

#include "memory/memory_service.h"
#include "util/instant.h"
#include "util/json.h"
#include "util/regex.h"
#include "util/text.h"

namespace engram {
namespace {

// A record's metadata comes by two routes that meet in Merge. FallbackMetadata derives title,
// summary, tag, to-do and date from the text or file name with regular expressions.
// BuildExtractionPrompt asks the AI for such values as JSON, and ParseAiAnswer turns the reply
// into a map of typed values that Merge lays over the fallback field by field. NormalizeTags then
// holds the tags to the fixed vocabulary. The state shared between calls is the patterns and the
// vocabulary, built on first use and only read afterwards.
constexpr std::size_t kFallbackTitleLength = 42;
constexpr std::size_t kFallbackSummaryLength = 180;
constexpr std::size_t kPromptBodyLength = 4000;
constexpr std::size_t kMaxTags = 8;
constexpr const char* kTruncationMark = "\n…(truncated)";
constexpr const char* kNoContentPlaceholder = "(no text; see the attached image)";

// Pieces of a note: its first piece (up to the first line break or sentence end) is the
// fallback title.
const Regex& SplitPattern() {
  // A period splits only when whitespace follows, so "version 2.5 is out" stays whole. A period
  // that ends the text does not split and stays in the title, while "!" or "?" there is cut off.
  static const Regex r(R"([\r\n]+|[。！？!?；;]+|\.(?=\s))");
  return r;
}

// Category patterns, tried in this order; each names its TagVocabulary position.
struct CategoryPattern {
  // An index into TagVocabulary(), so reordering the words there means changing these numbers too.
  std::size_t vocabulary_position;
  const char* pattern;
};
// The first match wins, so the order is a priority: "project meeting" is tagged work, not meeting.
// Position 1, "life", has no pattern because it is what remains when none matches. The Chinese
// words stand outside the \b groups, since they are written without spaces around them.
constexpr CategoryPattern kCategoryPatterns[] = {
    {0,
     R"(\b(?:work|project|client|customer|deadline|report|office|boss|colleague|invoice)s?\b|工作|项目|客户|报告|上班|加班|同事|老板)"},
    {4, R"(\b(?:meeting|agenda|minutes|standup|stand-up|interview)s?\b|会议|开会|纪要|例会|面试)"},
    {2,
     R"(\b(?:study|learn|learning|course|lesson|book|paper|article|exam|lecture)s?\b|学习|读书|课程|笔记|文章|论文|考试)"},
    {3,
     R"(\b(?:health|doctor|hospital|gym|workout|exercise|running|sleep|medicine|dentist)s?\b|健康|运动|跑步|医院|医生|体检|吃药|睡眠|锻炼)"},
};

// Entry i is compiled from kCategoryPatterns[i]; FallbackMetadata relies on this to get from a
// matching regex back to its vocabulary position.
const std::vector<const Regex*>& CategoryRegexes() {
  // Never destroyed: pool threads may still match while the process exits.
  static const auto* list = [] {
    auto* out = new std::vector<const Regex*>();
    for (const auto& c : kCategoryPatterns)
      out->push_back(new Regex(c.pattern, /*ignore_case=*/true));
    return out;
  }();
  return *list;
}

// A to-do phrase; group 1 is the to-do, up to the end of its sentence.
const Regex& TodoPattern() {
  static const Regex r(
      R"((?:\b(?:todo|to-do|remember to|don't forget to|need to)\b|待办|记得|别忘了|提醒我)[\s:：]*((?:[^\r\n。！？!?；;.]|\.(?!\s|$))+))",
      /*ignore_case=*/true);
  return r;
}

// A calendar date written year first (2026-12-20, 2026/12/20), with an optional time of day;
// groups: year, month, day, hour, minute.
const Regex& DatePattern() {
  // The \2 demands the same separator twice, so 2026-12/20 is no date, and the lookarounds refuse
  // a date embedded in a longer run of digits, slashes or dashes. If the time part does not fit,
  // the date still matches without it.
  static const Regex r(
      R"((?<![\d/-])(\d{4})([-/])(\d{1,2})\2(\d{1,2})(?![\d/-])(?:[ T](\d{1,2}):(\d{2})(?!\d))?)");
  return r;
}

// The first real date in the text, written as the AI is asked to write event dates
// ("yyyy-MM-dd" or "yyyy-MM-dd HH:mm"); empty when there is none.
std::string FirstDate(std::string_view text) {
  for (const auto& m : DatePattern().FindAll(text)) {
    auto number = [&m](std::size_t group) { return std::stoi(m.Group(group)); };
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", number(1), number(3), number(4));
    std::string date = buf;
    // The pattern checks only the shape, so something like 2026/13/40 gets this far; it is skipped
    // and the search goes on to the next match.
    if (!ParseIsoToUtc(date)) continue;
    // An impossible time such as 25:10 is dropped while its date is kept. With a valid one,
    // "2026/3/5 9:05" becomes "2026-03-05 09:05".
    if (!m.Group(5).empty() && number(5) <= 23 && number(6) <= 59) {
      std::snprintf(buf, sizeof buf, " %02d:%02d", number(5), number(6));
      date += buf;
    }
    return date;
  }
  return std::string();
}

// The folder part goes first, so that a dot in a folder name is not taken for the extension. Only
// the last extension is removed: "a.tar.gz" gives "a.tar", and ".jpg" gives an empty string, which
// the caller has to handle.
std::string FileNameWithoutExtension(std::string_view file_name) {
  std::size_t slash = file_name.find_last_of("/\\");
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  std::size_t dot = file_name.rfind('.');
  if (dot != std::string_view::npos) file_name = file_name.substr(0, dot);
  return std::string(file_name);
}

// A missing key and a value of another kind both read as empty, which Merge takes as "not
// answered".
std::string Str(const AiAnswer& answer, const std::string& key) {
  auto it = answer.find(key);
  return it != answer.end() && it->second.kind == AiAnswerValue::Kind::kString ? it->second.text
                                                                               : std::string();
}

// Blank entries are dropped, so a list holding nothing but blanks comes back empty and Merge uses
// the fallback list.
std::vector<std::string> ListOf(const AiAnswer& answer, const std::string& key) {
  std::vector<std::string> out;
  auto it = answer.find(key);
  if (it == answer.end() || it->second.kind != AiAnswerValue::Kind::kArray) return out;
  for (const auto& s : it->second.strings)
    if (!IsBlank(s)) out.push_back(s);
  return out;
}

}  // namespace

const std::vector<std::string>& MemoryService::TagVocabulary() {
  static const std::vector<std::string> words{"work", "life", "study", "health", "meeting"};
  return words;
}

// ApplyMetadata caps titles and summaries with this whichever route they came by, because the
// 30-character title in the prompt is only a request to the AI.
std::string MemoryService::Truncate(std::string_view s, std::size_t max_length) {
  return CutUtf16(s, max_length);
}

MemoryService::Merged MemoryService::FallbackMetadata(std::string_view content,
                                                      const std::optional<std::string>& file_name) {
  Merged m;
  std::string text = Trim(content);
  if (text.empty()) {
    // The file name counts only when the record has no text.
    m.Title = file_name ? FileNameWithoutExtension(*file_name) : std::string(kDefaultTitle);
  } else {
    auto split = SplitPattern().Find(text);
    std::string first = split ? text.substr(0, split->begin) : text;
    m.Title = CutAtWord(Trim(first), kFallbackTitleLength);
  }
  if (IsBlank(m.Title)) m.Title = kDefaultTitle;

  std::size_t category = 1;  // the default category
  const auto& regexes = CategoryRegexes();
  for (std::size_t i = 0; i < regexes.size(); ++i) {
    if (regexes[i]->IsMatch(text)) {
      category = kCategoryPatterns[i].vocabulary_position;
      break;
    }
  }
  m.Tags = {TagVocabulary()[category]};

  // Only the first to-do phrase is used; without one the field keeps its initial value.
  if (auto todo = TodoPattern().Find(text)) m.Todo = Trim(todo->Group(1));
  m.EventDate = FirstDate(text);
  m.Summary = CutAtWord(text, kFallbackSummaryLength);
  return m;
}

MemoryService::Merged MemoryService::Merge(const Merged& fallback,
                                           const std::optional<AiAnswer>& answer) {
  if (!answer) return fallback;
  // The prompt lets the AI answer "" for none, but an empty answer cannot erase what the rules
  // found: if the text holds 2026-12-20 and the AI returns an empty event_date, the date stays.
  auto pick = [](std::string ai, const std::string& fb) { return ai.empty() ? fb : ai; };
  auto pick_list = [](std::vector<std::string> ai, const std::vector<std::string>& fb) {
    return ai.empty() ? fb : ai;
  };
  Merged m;
  m.Title = pick(Str(*answer, "title"), fallback.Title);
  m.Summary = pick(Str(*answer, "summary"), fallback.Summary);
  m.Tags = pick_list(ListOf(*answer, "tags"), fallback.Tags);
  m.People = pick_list(ListOf(*answer, "people"), fallback.People);
  m.EventDate = pick(Str(*answer, "event_date"), fallback.EventDate);
  m.Todo = pick(Str(*answer, "todo"), fallback.Todo);
  // The rules cannot read an image, so there is no fallback value here. ApplyMetadata appends this
  // text to the record's content unless it is already in there.
  m.ExtractedText = Str(*answer, "extracted_text");
  return m;
}

// The result is never empty, holds no duplicates and lists incoming tags before existing ones.
// Words are compared exactly after trimming: incoming " work ", "Travel", "work" with existing
// "life" gives "work", "life". Existing tags outside the vocabulary are dropped as well.
std::vector<std::string> MemoryService::NormalizeTags(const std::vector<std::string>& incoming,
                                                      const std::vector<std::string>& existing) {
  const auto& vocabulary = TagVocabulary();
  std::vector<std::string> result;
  auto add = [&](const std::string& tag) {
    if (IsBlank(tag)) return;
    std::string t = Trim(tag);
    bool in_vocab = false;
    for (const auto& w : vocabulary) in_vocab = in_vocab || w == t;
    if (!in_vocab) return;
    for (const auto& r : result)
      if (r == t) return;
    result.push_back(std::move(t));
  };
  for (const auto& t : incoming) add(t);
  for (const auto& t : existing) add(t);
  if (result.empty()) result.push_back(vocabulary[1]);
  // With five vocabulary words and no duplicates this cut has no effect; it starts to matter once
  // the vocabulary grows past eight, and then incoming tags are kept first.
  if (result.size() > kMaxTags) result.resize(kMaxTags);
  return result;
}

std::string MemoryService::BuildExtractionPrompt(std::string_view content, Instant now) {
  const auto& vocabulary = TagVocabulary();
  // The date and weekday let the AI turn words such as "next Friday" into the absolute form that
  // event_date requires.
  std::string time_line = "The current local time is " + FormatLocal(now, kPromptDateTimeFormat) +
                          " (" + WeekdayName(ToLocal(now).day_of_week) + ").\n";
  std::string category_line = "Choose tags only from these " + std::to_string(vocabulary.size()) +
                              " categories: " + Join(vocabulary, ", ") + ".\n";
  // The key names must stay the same as those Merge looks up; a key renamed on one side only would
  // silently leave that field to the fallback.
  std::string instructions =
      time_line +
      "You organise one record of a personal memory assistant. Read the record below and any "
      "attached image, and answer with one JSON object with exactly these keys: "
      "\"title\" (a short title, at most 30 characters), "
      "\"summary\" (one or two sentences), "
      "\"tags\" (an array of categories), "
      "\"people\" (an array of the names of the people mentioned), "
      "\"event_date\" (the date or date-time the record speaks of, resolved against the current "
      "time, as yyyy-MM-dd or yyyy-MM-dd HH:mm; an empty string when there is none), "
      "\"todo\" (the action the user has to take; an empty string when there is none), "
      "\"extracted_text\" (all text visible in the attached image; an empty string when there is "
      "no image or no text in it).\n" +
      category_line +
      "Write title, summary and todo in the language of the record. Answer with the JSON object "
      "only.";

  std::string body;
  if (Utf16Length(content) > kPromptBodyLength) {
    // The mark is added after the cut, so a shortened body is longer than kPromptBodyLength by the
    // length of the mark.
    body = CutUtf16(content, kPromptBodyLength) + kTruncationMark;
  } else {
    body = std::string(content);
  }
  return instructions + "\n\n--- Record ---\n" +
         (body.empty() ? std::string(kNoContentPlaceholder) : body);
}

// Taking everything from the first "{" to the last "}" strips prose or code fences around the
// JSON. No such span gives nullopt, while a root that is not an object throws; ProcessRecord
// stores rule-based values in both cases and queues an upgrade.
std::optional<AiAnswer> MemoryService::ParseAiAnswer(std::string_view reply) {
  std::size_t open = reply.find('{');
  std::size_t close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  Json root = ParseJson(reply.substr(open, close - open + 1));
  if (!root.is_object()) throw std::runtime_error("the AI answer is not a JSON object");
  AiAnswer answer;
  // Numbers, booleans, null and nested objects are entered without text or strings, and non-string
  // array elements are left out: ["work", 3] becomes ["work"]. One odd value therefore does not
  // cost the rest of the answer.
  for (const auto& [key, value] : root.items()) {
    AiAnswerValue v;
    if (value.is_string()) {
      v.kind = AiAnswerValue::Kind::kString;
      v.text = value.get<std::string>();
    } else if (value.is_array()) {
      v.kind = AiAnswerValue::Kind::kArray;
      for (const auto& e : value)
        if (e.is_string()) v.strings.push_back(e.get<std::string>());
    }
    answer[key] = std::move(v);
  }
  return answer;
}

}  // namespace engram
