#include "memory/rule_based_analyzer.h"

#include <algorithm>
#include <memory>

#include "util/regex.h"
#include "util/text.h"

namespace engram {
namespace {

// Between subject and body, as between the parts of a record's search text.
constexpr std::string_view kTextSeparator = "\n";
constexpr double kBaseConfidence = 0.3;

struct KeywordGroup {
  MessageCategory category;
  std::vector<std::string> keywords;  // upper-cased once, so a match is a plain search
};

struct Rules {
  std::vector<KeywordGroup> groups;
  Regex phones{R"((?<![\w+])(?!\d{4}-\d{1,2}-\d{1,2}(?!\d))\+?\d(?:[ ()-]?\d){6,14}(?!\w))"};
  Regex emails{R"([\w.%+-]+@[\w-]+(?:\.[\w-]+)*\.[A-Za-z]{2,})"};
  // Capitalised words and runs of them: names of people and places, with the single
  // capitals ("I", "A") dropped afterwards.
  Regex names{R"(\s*\b\p{Lu}[\p{Ll}'’-]*(?:[ \t]+\p{Lu}[\p{Ll}'’-]*)*\s*)"};
  Regex hashtags{R"(#([\p{L}\p{N}_]+))"};
  // One-time codes and bulk senders' opt-out lines: never worth a record.
  Regex discard{R"(\b(?:verification code|one-time (?:pass)?code|security code|otp|reply stop|text stop)\b)", true};

  Rules() {
    // In table order; an earlier group wins a tie.
    const std::vector<std::pair<MessageCategory, std::vector<std::string>>> table{
        {MessageCategory::kDiscard, {"unsubscribe", "promotion", "special offer", "coupon"}},
        {MessageCategory::kFinance,
         {"finance", "invoice", "payment", "bank", "refund", "transfer", "balance", "bill"}},
        {MessageCategory::kDelivery,
         {"delivery", "package", "parcel", "shipped", "tracking number", "courier", "pick up"}},
        {MessageCategory::kAppointment,
         {"appointment", "schedule", "reservation", "booking", "calendar", "check-in"}},
        {MessageCategory::kTodo,
         {"todo", "to-do", "action item", "deadline", "follow up", "remember to", "don't forget", "asap"}},
        {MessageCategory::kFamily, {"family", "mother", "father", "birthday", "dinner", "kids"}},
    };
    for (const auto& [category, words] : table) {
      KeywordGroup g{category, {}};
      for (const auto& w : words) g.keywords.push_back(ToUpperInvariant(w));
      groups.push_back(std::move(g));
    }
  }
};

const Rules& TheRules() {
  static const Rules* rules = new Rules();  // used by pool threads until the process ends
  return *rules;
}

std::vector<std::string> WholeMatches(const Regex& re, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& m : re.FindAll(text)) out.push_back(m.Group(0));
  return out;
}

}  // namespace

AnalysisResult RuleBasedAnalyzer::Analyze(const CollectedMessage& message) const {
  const Rules& rules = TheRules();
  std::string text = message.Subject;
  text += kTextSeparator;
  text += message.Body;

  AnalysisResult result;
  result.Category = MessageCategory::kUnclassified;
  result.Confidence = kBaseConfidence;

  const std::string upper = ToUpperInvariant(text);
  int best = 0;
  for (const auto& group : rules.groups) {
    int hits = 0;
    for (const auto& keyword : group.keywords) {
      if (upper.find(keyword) != std::string::npos) ++hits;
    }
    if (hits > best) {
      best = hits;
      result.Category = group.category;
      result.Confidence = std::min(0.95, 0.5 + 0.15 * hits);
    }
  }
  if (result.Category == MessageCategory::kUnclassified &&
      (message.Type == MessageType::kMeeting || message.Type == MessageType::kChat)) {
    result.Category = MessageCategory::kNotes;
  }

  Add(result, kPhonesKey, WholeMatches(rules.phones, text));
  Add(result, kEmailsKey, WholeMatches(rules.emails, text));
  std::vector<std::string> names;
  for (const auto& m : rules.names.FindAll(text)) {
    std::string value = Trim(m.Group(0));
    if (Utf16Length(value) > 1) names.push_back(std::move(value));
  }
  Add(result, kNamesKey, names);
  std::vector<std::string> tags;
  for (const auto& m : rules.hashtags.FindAll(text)) tags.push_back(m.Group(1));
  Add(result, kHashtagsKey, tags);

  if (rules.discard.IsMatch(text)) result.Category = MessageCategory::kDiscard;

  if (message.From && !message.From->empty()) result.Tags.push_back(*message.From);
  result.Tags.emplace_back(MessageTypeName(message.Type));
  return result;
}

void RuleBasedAnalyzer::Add(AnalysisResult& result, const std::string& key, const std::vector<std::string>& values) {
  std::vector<std::string> kept;
  for (const auto& v : values) {
    if (kept.size() >= kMaxEntities) break;
    if (std::find(kept.begin(), kept.end(), v) == kept.end()) kept.push_back(v);
  }
  if (!kept.empty()) result.Entities[key] = std::move(kept);
}

}  // namespace engram
