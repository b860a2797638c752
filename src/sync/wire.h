#pragma once
// The records of one sync exchange (one POST per round) and their JSON text. Member names are
// the field names below, exactly; every member is written (absent values as null) in field
// order; reading matches names case-sensitively, ignores unknown members and leaves missing or
// null members at their defaults. Instants are UTC ISO-8601 text with the Z designator and at
// most seven fractional digits (trailing zeros dropped); an instant read with an offset is the
// moment it denotes, one without any zone is taken as UTC.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/instant.h"

namespace engram {

// One record, or the deletion of one (Deleted true: only Id and the times carry meaning).
struct WireItem {
  std::string Id;
  std::optional<std::string> Title;
  std::optional<std::string> Content;
  std::optional<std::string> Summary;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<std::string>> People;
  std::optional<std::string> EventDate;
  std::optional<std::string> Todo;
  std::optional<std::string> FileName;
  // The record's stored file in the uploads folder; the Id of the matching WireFile.
  std::optional<std::string> StoredName;
  std::optional<std::string> MimeType;
  std::optional<std::string> Status;
  std::optional<std::string> Origin;
  std::optional<std::string> SourceId;
  std::optional<Instant> CreatedAt;
  std::optional<Instant> UpdatedAt;
  bool Deleted = false;
  std::optional<Instant> DeletedAt;
  // The fields the user edited (Item::EditedFields); absent from older peers.
  std::optional<std::vector<std::string>> EditedFields;
  // When the user last wrote each edited field, by field name (Item::EditedAt), a JSON object;
  // absent when there was no edit, and from older peers.
  std::optional<std::map<std::string, Instant>> EditedAt;
  // A merge's deletion of one of its sources: the merged record, and when the user last wrote
  // each edited field of the source version the merge read (a JSON object as EditedAt, empty
  // when the merge saw no edit). Absent on every other entry.
  std::optional<std::string> MergedInto;
  std::optional<std::map<std::string, Instant>> MergeSaw;
  bool operator==(const WireItem&) const = default;
};

struct WireChat {
  static constexpr const char* kDefaultRole = "user";  // the AI requests' user role
  std::string Id;
  std::string Role = kDefaultRole;
  std::string Content;
  std::optional<Instant> CreatedAt;
  bool operator==(const WireChat&) const = default;
};

struct WireFile {
  std::string Id;  // the stored file name (a record's StoredName)
  std::optional<std::string> MimeType;
  std::optional<std::string> DataBase64;  // standard Base64 with padding, no line breaks
  std::optional<Instant> UpdatedAt;       // the owning record's UpdatedAt when sent
  bool operator==(const WireFile&) const = default;
};

struct WireProfile {
  std::optional<std::string> Username;
  std::optional<std::string> Email;
  std::optional<std::string> DisplayName;
  std::optional<std::string> AvatarMime;
  std::optional<std::string> AvatarBase64;
  std::optional<Instant> UpdatedAt;
  bool operator==(const WireProfile&) const = default;
};

struct WireRelation {
  static constexpr const char* kDefaultType = "related";  // RelationTypes::kDefault
  std::string RelationId;
  std::string FromRecordId;
  std::string ToRecordId;
  std::string RelationType = kDefaultType;
  std::optional<std::string> ProjectId;
  std::optional<std::string> EventId;
  std::optional<Instant> CreatedAt;
  std::optional<Instant> UpdatedAt;
  bool Deleted = false;
  std::optional<Instant> DeletedAt;
  bool operator==(const WireRelation&) const = default;
};

// What the client sends: how far each stream was pulled, and the local changes.
struct WireRequest {
  std::int64_t SinceSeqItems = 0;
  std::int64_t SinceSeqChat = 0;
  std::int64_t SinceSeqFiles = 0;
  std::int64_t SinceSeqProfile = 0;
  std::int64_t SinceSeqRelations = 0;
  std::vector<WireItem> Items;  // changed records, then pending deletions
  std::vector<WireChat> Chat;
  std::vector<WireFile> Files;
  std::optional<WireProfile> Profile;  // only while the profile is unsent
  std::vector<WireRelation> Relations;

  bool IsEmpty() const {
    return Items.empty() && Chat.empty() && Files.empty() && !Profile && Relations.empty();
  }
  bool operator==(const WireRequest&) const = default;
};

// A pushed file that the server did not store because the account's files would pass its
// quota: the file's Id and size in bytes.
struct WireFileOverQuota {
  std::string Id;
  std::int64_t Bytes = 0;
  bool operator==(const WireFileOverQuota&) const = default;
};

// What the server answers: the changes after the request's positions, the new positions
// (absent: the cursor stays) and whether more is waiting. KeptItems and KeptRelations are the
// server's verdict on this request's own pushes: for each pushed record or relation that it
// did not keep exactly as sent (refused for a version it holds, or kept with its own time),
// the version it holds, which the device takes whatever its time says. They follow More, and
// the entries they carry are left out of Items and Relations. ServerTime is the server's clock
// when it answered: the device learns from it how far its own clock is off. MaxEntryBytes and
// MaxFileBytes are the server's limits on one entry's compact JSON (WireJsonSize) and on one
// file's bytes; an older server leaves them out, and a value that is not a positive integer is
// read as absent. QuotaBytes is the most the account's files may take together on the server,
// UsedBytes what they take after this request, and FilesOverQuota the pushed files it left
// out for want of room (the rest of the request was stored); absent from an older server.
struct WireResponse {
  std::optional<std::int64_t> SinceSeqItems;
  std::optional<std::int64_t> SinceSeqChat;
  std::optional<std::int64_t> SinceSeqFiles;
  std::optional<std::int64_t> SinceSeqProfile;
  std::optional<std::int64_t> SinceSeqRelations;
  std::vector<WireItem> Items;
  std::vector<WireChat> Chat;
  std::vector<WireFile> Files;
  std::optional<WireProfile> Profile;
  std::vector<WireRelation> Relations;
  bool More = false;
  std::vector<WireItem> KeptItems;
  std::vector<WireRelation> KeptRelations;
  std::optional<Instant> ServerTime;
  std::optional<std::int64_t> MaxEntryBytes;
  std::optional<std::int64_t> MaxFileBytes;
  std::optional<std::int64_t> QuotaBytes;
  std::optional<std::int64_t> UsedBytes;
  std::vector<WireFileOverQuota> FilesOverQuota;
  bool operator==(const WireResponse&) const = default;
};

// The length of the entry's compact JSON as a request carries it: what the server holds to its
// per-entry limit.
std::size_t WireJsonSize(const WireItem& entry);
std::size_t WireJsonSize(const WireChat& entry);
std::size_t WireJsonSize(const WireRelation& entry);

// Malformed sync JSON: not JSON, not an object where one is needed, a member of the wrong
// type, an unreadable instant. The message names the member.
class WireFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Instants in the wire form.
std::string FormatWireInstant(Instant t);
// Nothing for text that is no ISO-8601 date-time in years 1 to 9999.
std::optional<Instant> ParseWireInstant(std::string_view text);

std::string SerializeWireRequest(const WireRequest& request);
std::string SerializeWireResponse(const WireResponse& response);
// Throw WireFormatError. A body of JSON null gives nothing.
std::optional<WireRequest> ParseWireRequest(std::string_view text);
std::optional<WireResponse> ParseWireResponse(std::string_view text);

}  // namespace engram
