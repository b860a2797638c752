#pragma once
// Classifies a collected message without any AI: keyword hits per category (keywords count as
// whole words), entity lists from fixed patterns, discard rules for text messages that are
// never kept (a meeting note never is), and tags from the sender and the message type.
// Stateless; its rules are built once and shared, so any number of threads may analyse at once.

#include <string>
#include <string_view>
#include <vector>

#include "memory/collected_message.h"

namespace engram {

class RuleBasedAnalyzer {
 public:
  // Entity kinds, the keys of AnalysisResult::Entities.
  static constexpr const char* kPhonesKey = "phones";
  static constexpr const char* kEmailsKey = "emails";
  static constexpr const char* kNamesKey = "names";
  static constexpr const char* kHashtagsKey = "hashtags";
  // Names of the rules that discard a text message (AnalysisResult::DiscardRule); the
  // advertising rule is followed by the keywords found, in brackets.
  static constexpr const char* kAdvertisingRule = "advertising keywords";
  static constexpr const char* kOneTimeCodeRule = "one-time code";
  static constexpr const char* kOptOutRule = "opt-out line";
  // Entity lists keep at most this many values.
  static constexpr std::size_t kMaxEntities = 10;

  RuleBasedAnalyzer() = default;

  // Reads Subject, Body, From and Type; changes nothing on the message. The discard category
  // comes only from more advertising keywords than those of any other group, or from a
  // discard pattern, and never for a meeting note.
  AnalysisResult Analyze(const CollectedMessage& message) const;

  // Stores values under key: exact repeats dropped (the first kept), at most kMaxEntities;
  // nothing stored when none is left.
  static void Add(AnalysisResult& result, const std::string& key,
                  const std::vector<std::string>& values);
};

}  // namespace engram
