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
  std::vector<std::string> keywords;                // as written, for the discard rule's text
  std::vector<std::unique_ptr<Regex>> whole_words;  // one per keyword
};

// A keyword as a pattern that matches it as a whole word (a plural "s" allowed), in any
// letter case: "bill" is not found in "billion", nor "bank" in "embankment".
std::string WholeWordPattern(std::string_view keyword) {
  std::string p = R"((?<![\p{L}\p{N}]))";
  for (char c : keyword) {
    if (c == ' ') {
      p += R"(\s+)";
    } else if (c == '\'') {
      p += "['\u2019]";
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      p += c;
    } else {
      p += '\\';
      p += c;
    }
  }
  p += R"(s?(?![\p{L}\p{N}]))";
  return p;
}

// A pattern that marks a text message as never worth a record, and its name for the log.
struct DiscardPattern {
  const char* rule;
  std::unique_ptr<Regex> pattern;
};

struct Rules {
  std::vector<KeywordGroup> groups;
  Regex phones{R"((?<![\w+])(?!\d{4}-\d{1,2}-\d{1,2}(?!\d))\+?\d(?:[ ()-]?\d){6,14}(?!\w))"};
  Regex emails{R"([\w.%+-]+@[\w-]+(?:\.[\w-]+)*\.[A-Za-z]{2,})"};
  // Capitalised words and runs of them: names of people and places, with the single
  // capitals ("I", "A") dropped afterwards.
  Regex names{R"(\s*\b\p{Lu}[\p{Ll}'’-]*(?:[ \t]+\p{Lu}[\p{Ll}'’-]*)*\s*)"};
  Regex hashtags{R"(#([\p{L}\p{N}_]+))"};
  // A one-time code is a code word next to the code itself ("Your verification code is
  // 482913", "482913 is your login code", "OTP: 5521"): the words alone ("what is the
  // security code for the garage") are a real message. Bulk senders' opt-out lines.
  std::vector<DiscardPattern> discard;

  Rules() {
    const std::string code_word =
        R"((?:verification|security|confirmation|login|log-in|sign-in|access|authentication|one-time)\s+)"
        R"((?:code|pin|passcode|password))";
    const std::string code = R"(\b\d{4,8}\b)";
    discard.push_back(
        {RuleBasedAnalyzer::kOneTimeCodeRule,
         std::make_unique<Regex>("\\b(?:" + code_word + R"(|otp)\b[^\d\n]{0,24})" + code + "|" +
                                     code + R"([^\d\n]{0,24}\b(?:)" + code_word + R"(|otp)\b)",
                                 true)});
    discard.push_back({RuleBasedAnalyzer::kOptOutRule,
                       std::make_unique<Regex>(R"(\b(?:reply|text)\s+stop\b)", true)});
    // In table order; an earlier group wins a tie, except that the discard group never does.
    const std::vector<std::pair<MessageCategory, std::vector<std::string>>> table{
        {MessageCategory::kDiscard, {"unsubscribe", "promo code", "special offer", "coupon"}},
        {MessageCategory::kFinance,
         {"finance", "invoice", "payment", "bank", "refund", "transfer", "balance", "bill"}},
        {MessageCategory::kDelivery,
         {"delivery", "package", "parcel", "shipped", "tracking number", "courier", "pick up"}},
        {MessageCategory::kAppointment,
         {"appointment", "schedule", "reservation", "booking", "calendar", "check-in"}},
        {MessageCategory::kTodo,
         {"todo", "to-do", "action item", "deadline", "follow up", "remember to", "don't forget",
          "asap"}},
        {MessageCategory::kFamily, {"family", "mother", "father", "birthday", "dinner", "kids"}},
    };
    for (const auto& [category, words] : table) {
      KeywordGroup g{category, words, {}};
      for (const auto& w : words)
        g.whole_words.push_back(std::make_unique<Regex>(WholeWordPattern(w), true));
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

  // Meeting notes are never discarded: what they mention ("her promotion", "the security code
  // review") is what was talked about, not advertising.
  const bool may_discard = message.Type != MessageType::kMeeting;
  int best = 0;
  std::vector<std::string> discard_hits;
  for (const auto& group : rules.groups) {
    const bool discard_group = group.category == MessageCategory::kDiscard;
    if (discard_group && !may_discard) continue;
    std::vector<std::string> hit;
    for (std::size_t i = 0; i < group.keywords.size(); ++i) {
      if (group.whole_words[i]->IsMatch(text)) hit.push_back(group.keywords[i]);
    }
    const int hits = static_cast<int>(hit.size());
    // A tie with the discard group keeps the message.
    const bool wins =
        hits > best || (hits > 0 && hits == best && result.Category == MessageCategory::kDiscard);
    if (wins) {
      best = hits;
      result.Category = group.category;
      result.Confidence = std::min(0.95, 0.5 + 0.15 * hits);
      if (discard_group) discard_hits = std::move(hit);
    }
  }
  if (result.Category == MessageCategory::kDiscard) {
    result.DiscardRule =
        std::string(RuleBasedAnalyzer::kAdvertisingRule) + " (" + Join(discard_hits, ", ") + ")";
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

  for (const auto& d : rules.discard) {
    if (!may_discard || !d.pattern->IsMatch(text)) continue;
    result.Category = MessageCategory::kDiscard;
    result.DiscardRule = d.rule;
    break;
  }

  if (message.From && !message.From->empty()) result.Tags.push_back(*message.From);
  result.Tags.emplace_back(MessageTypeName(message.Type));
  return result;
}

void RuleBasedAnalyzer::Add(AnalysisResult& result, const std::string& key,
                            const std::vector<std::string>& values) {
  std::vector<std::string> kept;
  for (const auto& v : values) {
    if (kept.size() >= kMaxEntities) break;
    if (std::find(kept.begin(), kept.end(), v) == kept.end()) kept.push_back(v);
  }
  if (!kept.empty()) result.Entities[key] = std::move(kept);
}

}  // namespace engram
