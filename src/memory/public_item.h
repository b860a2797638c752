#pragma once
// The one shape in which a record leaves the API. A stored Item never goes to the page: its
// derived types are resolved, its times written in the API's one time format, an event date
// that could break the page's display withheld, the owner left out, and the address of its
// stored file added.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/item.h"
#include "util/instant.h"

namespace engram {

// A record's address in the local API, and what its stored file's address adds to it: the
// routes serve them, and FileUrl is made of them.
inline constexpr std::string_view kRecordAddressPrefix = "/api/records/";
inline constexpr std::string_view kRecordFileSuffix = "/file";

struct PublicItem {
  std::string Id;
  std::string RecordId;  // the same value as Id
  std::string Title;
  std::string Content;
  std::string Summary;
  std::vector<std::string> Tags;
  std::vector<std::string> People;
  std::optional<std::string> EventDate;  // only when SafeDisplay(event date, 80)
  std::optional<std::string> Todo;
  std::optional<std::string> FileName;
  std::optional<std::string> StoredName;
  std::optional<std::string> MimeType;
  std::string Status = kStatusReady;
  std::string ContentType = kContentText;
  std::string SourceType = kSourceManual;
  std::string IndexStatus = kIndexPending;
  std::optional<std::string> IndexedAt;
  std::optional<std::string> IndexError;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::optional<std::string> Origin;
  std::optional<std::string> SourceId;
  std::optional<std::string> FileUrl;  // kRecordAddressPrefix + id + kRecordFileSuffix, with a file
  std::vector<std::string> EditedFields;  // the fields the user edited (Item::EditedFields)

  bool operator==(const PublicItem&) const = default;
};

// Every time in an API reply: UTC, milliseconds, "Z" ("2024-05-01T08:30:00.000Z").
std::string FormatApiTime(Instant t);

// True when the text may be shown in the page unchanged: nothing, empty or blank text; else
// at most max_length UTF-16 units without a control character (U+0000..U+001F,
// U+007F..U+009F) and without any of " & ' < >.
bool SafeDisplay(std::optional<std::string_view> text, std::size_t max_length);

// The projection of a stored record; never fails.
PublicItem ToPublic(const Item& item);

}  // namespace engram
