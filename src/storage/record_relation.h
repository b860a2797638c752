#pragma once
// A typed, directed, soft-deletable link from one record to another.

#include <array>
#include <optional>
#include <string>

#include "util/instant.h"

namespace engram {

// The five relation types. The first is the default of a new relation and of one pulled
// by sync.
class RelationTypes {
 public:
  static constexpr const char* kRelated = "related";
  static constexpr const char* kFollows = "follows";
  static constexpr const char* kPartOf = "part_of";
  static constexpr const char* kMentions = "mentions";
  static constexpr const char* kDuplicates = "duplicates";
  static constexpr std::array<const char*, 5> kAll = {kRelated, kFollows, kPartOf, kMentions,
                                                      kDuplicates};
  static constexpr const char* kDefault = kRelated;

  // True exactly for one of the five names: case-sensitive, untrimmed; blank is false.
  static bool IsValid(const std::string& type);
  static bool IsValid(const char* type) { return type && IsValid(std::string(type)); }
  static bool IsValid(const std::optional<std::string>& type) { return type && IsValid(*type); }
};

struct RecordRelation {
  std::string RelationId;
  std::optional<std::string> UserId;
  std::string FromRecordId;
  std::string ToRecordId;
  std::string RelationType = RelationTypes::kDefault;
  std::optional<std::string> ProjectId;
  std::optional<std::string> EventId;
  Instant CreatedAt = ZeroInstant();
  Instant UpdatedAt = ZeroInstant();
  std::optional<Instant> DeletedAt;  // set while the link is deleted

  bool IsLive() const { return !DeletedAt.has_value(); }
  bool operator==(const RecordRelation&) const = default;
};

}  // namespace engram
