#pragma once
// The stored record: one row of the items table per capture (note, to-do, image, file,
// meeting note, collected message, record pulled by sync). A plain mutable value; the
// repositories map it to and from rows.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/instant.h"

namespace engram {

// Record status. Every complete record carries kStatusReady (the value of a new Item); a
// fresh capture waits in kStatusPending until processing has filled it in.
inline constexpr const char* kStatusReady = "ready";
inline constexpr const char* kStatusPending = "pending";

// Index status: the state of a record in the vector index. A new record is pending; every
// writer afterwards records exactly one of indexed (no error) or failed (with IndexError).
// kIndexIndexing marks a run in progress; ResetStaleIndexing returns it to pending.
inline constexpr const char* kIndexPending = "pending";
inline constexpr const char* kIndexIndexing = "indexing";
inline constexpr const char* kIndexIndexed = "indexed";
inline constexpr const char* kIndexFailed = "failed";

// Content types, resolved from the MIME type and the stored file when not given.
inline constexpr const char* kContentText = "text";
inline constexpr const char* kContentImage = "image";
inline constexpr const char* kContentAudio = "audio";
inline constexpr const char* kContentFile = "file";
inline constexpr const char* kImageMimePrefix = "image/";
inline constexpr const char* kAudioMimePrefix = "audio/";

// Source types, resolved from Origin when not given: an origin containing
// kOriginMarkerMeeting is a meeting, one containing kOriginMarkerMessage a collected
// message, any other origin an import, and a record without origin a manual capture.
inline constexpr const char* kOriginMarkerMeeting = "meeting";
inline constexpr const char* kOriginMarkerMessage = "message";
inline constexpr const char* kSourceMeeting = "meeting";
inline constexpr const char* kSourceMessage = "message";
inline constexpr const char* kSourceImport = "import";
inline constexpr const char* kSourceManual = "manual";

// The seven fields a user edits, by their column names (also their names in the API and in
// Item::EditedFields), in column order.
inline constexpr const char* kEditableFields[] = {"title",  "summary",    "content", "tags",
                                                  "people", "event_date", "todo"};

struct Item {
  std::string Id;
  std::string Title;
  std::string Content;
  std::string Summary;
  std::vector<std::string> Tags;
  std::vector<std::string> People;
  std::optional<std::string> EventDate;
  std::optional<std::string> Todo;
  std::optional<std::string> FileName;
  std::optional<std::string> StoredName;
  std::optional<std::string> MimeType;
  std::string Status = kStatusReady;
  std::optional<std::string> ContentType;
  std::optional<std::string> SourceType;
  std::string IndexStatus = kIndexPending;
  std::optional<Instant> IndexedAt;
  std::optional<std::string> IndexError;
  Instant CreatedAt = ZeroInstant();
  Instant UpdatedAt = ZeroInstant();
  std::optional<std::string> Origin;
  std::optional<std::string> SourceId;
  std::optional<std::string> UserId;
  // The editable fields the user has written (kEditableFields names, in that order, each
  // once). No writer but the user writes these fields again: processing, its second pass and
  // recovery leave them as the user left them.
  std::vector<std::string> EditedFields;
  // When the user last wrote each of those fields, by name: two versions that both hold a
  // user's edit of a field keep the later edit, and a deletion is undone only by a version
  // whose latest user edit is later than it. A marked field without an entry (marked before
  // these times were kept) counts as written at UpdatedAt.
  std::map<std::string, Instant, std::less<>> EditedAt;

  // True when StoredName is present and not empty (a name of blanks counts as present).
  bool HasFile() const { return StoredName.has_value() && !StoredName->empty(); }
  // The text embedded and matched: title twice, summary, content, tags, to-do; blank parts
  // dropped, joined with line feeds, trimmed.
  std::string SearchText() const;
  // ContentType unless blank; else image/audio from the MIME type, text without a stored
  // file, file otherwise.
  std::string ResolveContentType() const;
  // SourceType unless blank; else derived from Origin (see the kSource constants).
  std::string ResolveSourceType() const;

  // The stored text of one editable field (lists encoded as ToJsonList); nothing for NULL.
  // Throws std::invalid_argument for a name outside kEditableFields.
  std::optional<std::string> EditableValue(std::string_view field) const;
  // When the user last wrote `field`; nothing when EditedFields does not mark it.
  std::optional<Instant> EditTime(std::string_view field) const;
  // The known names of `fields` in kEditableFields order, each once; others are dropped.
  static std::vector<std::string> NormalizeEditedFields(const std::vector<std::string>& fields);

  // The stored form of Tags and People: a compact JSON array of strings with non-ASCII text
  // written as itself. Blank elements are dropped; order and duplicates are kept.
  static std::string ToJsonList(const std::vector<std::string>& values);
  // Reads a stored list. Blank text, JSON null and anything that is not an array of strings
  // give an empty list; never throws.
  static std::vector<std::string> ParseJsonList(const std::string& text);
  static std::vector<std::string> ParseJsonList(const char* text) {
    return ParseJsonList(std::string(text));
  }
  static std::vector<std::string> ParseJsonList(const std::optional<std::string>& text);
  // The stored form of EditedAt: a JSON object of field name to UTC ISO-8601 time (whole
  // microseconds), in kEditableFields order; nothing for an empty map.
  static std::optional<std::string> ToJsonTimes(const std::map<std::string, Instant, std::less<>>&);
  // Reads a stored EditedAt: known field names with readable times; anything else is dropped.
  // Never throws.
  static std::map<std::string, Instant, std::less<>> ParseJsonTimes(
      const std::optional<std::string>& text);

  bool operator==(const Item&) const = default;
};

}  // namespace engram
