#pragma once
// Classifies a collected message without any AI: keyword hits per category, entity lists from
// fixed patterns, a discard pattern for messages that are never kept, and tags from the
// sender and the message type. Stateless; its rules are built once and shared, so any number
// of threads may analyse at once.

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
  // Entity lists keep at most this many values.
  static constexpr std::size_t kMaxEntities = 10;

  RuleBasedAnalyzer() = default;

  // Reads Subject, Body, From and Type; changes nothing on the message.
  AnalysisResult Analyze(const CollectedMessage& message) const;

  // Stores values under key: exact repeats dropped (the first kept), at most kMaxEntities;
  // nothing stored when none is left.
  static void Add(AnalysisResult& result, const std::string& key, const std::vector<std::string>& values);
};

}  // namespace engram
