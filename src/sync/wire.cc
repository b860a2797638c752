/*
 * Turns the sync records into compact JSON text and reads such text back into the same structs. On
 * the way out, the request and response serializers go through the ToJson overloads, and absent
 * optionals mostly become null. On the way in, ParseBody settles whether there is an object at
 * all, then the overloaded Read helpers fill one struct member at a time and pick the type check
 * from the member's C++ type. A member of the wrong type throws WireFormatError and ends the whole
 * parse, so callers don't get a half-filled request or response; the stated limits and sizes are
 * the exception and fall back to absent or 0. A field added to a struct needs a line both in its
 * writer and in its reader.
 */
#include "sync/wire.h"

#include <cstdio>

#include "storage/item.h"
#include "util/json.h"

namespace engram {
namespace {

// Absent becomes null while an empty string stays "", so the two remain distinct after a round
// trip: Read skips null and leaves the optional unset.
Json Text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json List(const std::optional<std::vector<std::string>>& v) { return v ? Json(*v) : Json(nullptr); }
Json Time(const std::optional<Instant>& v) {
  return v ? Json(FormatWireInstant(*v)) : Json(nullptr);
}
// In kEditableFields order, then any other names.
Json Times(const std::optional<std::map<std::string, Instant>>& v) {
  // Only an absent map gives null. An empty map gives {}, which is how MergeSaw tells a merge that
  // saw no edit from an entry that is no merge deletion.
  if (!v) return nullptr;
  Json j = Json::object();
  for (const char* name : kEditableFields)
    if (auto it = v->find(name); it != v->end()) j[name] = FormatWireInstant(it->second);
  // The map walks its names in sorted order, and contains() skips those the first loop wrote.
  // Names outside kEditableFields are thus kept, not dropped, when a record passes through.
  for (const auto& [name, t] : *v)
    if (!j.contains(name)) j[name] = FormatWireInstant(t);
  return j;
}
Json Int(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// WireJsonSize measures this same output, so a member added here also counts toward an entry's
// size.
Json ToJson(const WireItem& w) {
  Json j = Json::object();
  j["Id"] = w.Id;
  j["Title"] = Text(w.Title);
  j["Content"] = Text(w.Content);
  j["Summary"] = Text(w.Summary);
  j["Tags"] = List(w.Tags);
  j["People"] = List(w.People);
  j["EventDate"] = Text(w.EventDate);
  j["Todo"] = Text(w.Todo);
  j["FileName"] = Text(w.FileName);
  j["StoredName"] = Text(w.StoredName);
  j["MimeType"] = Text(w.MimeType);
  j["Status"] = Text(w.Status);
  j["Origin"] = Text(w.Origin);
  j["SourceId"] = Text(w.SourceId);
  j["CreatedAt"] = Time(w.CreatedAt);
  j["UpdatedAt"] = Time(w.UpdatedAt);
  j["Deleted"] = w.Deleted;
  j["DeletedAt"] = Time(w.DeletedAt);
  j["EditedFields"] = List(w.EditedFields);
  j["EditedAt"] = Times(w.EditedAt);
  j["MergedInto"] = Text(w.MergedInto);
  j["MergeSaw"] = Times(w.MergeSaw);
  return j;
}

Json ToJson(const WireChat& w) {
  Json j = Json::object();
  j["Id"] = w.Id;
  j["Role"] = w.Role;
  j["Content"] = w.Content;
  j["CreatedAt"] = Time(w.CreatedAt);
  return j;
}

Json ToJson(const WireFile& w) {
  Json j = Json::object();
  j["Id"] = w.Id;
  j["MimeType"] = Text(w.MimeType);
  j["DataBase64"] = Text(w.DataBase64);
  j["UpdatedAt"] = Time(w.UpdatedAt);
  return j;
}

Json ToJson(const WireProfile& w) {
  Json j = Json::object();
  j["Username"] = Text(w.Username);
  j["Email"] = Text(w.Email);
  j["DisplayName"] = Text(w.DisplayName);
  j["AvatarMime"] = Text(w.AvatarMime);
  j["AvatarBase64"] = Text(w.AvatarBase64);
  j["UpdatedAt"] = Time(w.UpdatedAt);
  return j;
}

Json ToJson(const WireRelation& w) {
  Json j = Json::object();
  j["RelationId"] = w.RelationId;
  j["FromRecordId"] = w.FromRecordId;
  j["ToRecordId"] = w.ToRecordId;
  j["RelationType"] = w.RelationType;
  j["ProjectId"] = Text(w.ProjectId);
  j["EventId"] = Text(w.EventId);
  j["CreatedAt"] = Time(w.CreatedAt);
  j["UpdatedAt"] = Time(w.UpdatedAt);
  j["Deleted"] = w.Deleted;
  j["DeletedAt"] = Time(w.DeletedAt);
  return j;
}

// Works for an element type whose ToJson overload is declared above this point. An overload added
// further down in the unnamed namespace would not be found when the template is instantiated. An
// empty vector gives [], not null.
template <typename T>
Json Array(const std::vector<T>& values) {
  Json a = Json::array();
  for (const auto& v : values) a.push_back(ToJson(v));
  return a;
}

// ---- strict readers: a missing member or null keeps the default; any other wrong type throws.

[[noreturn]] void Wrong(std::string_view key, const char* what) {
  // Being [[noreturn]], this lets the readers use the checked value straight after the call
  // without an else branch.
  throw WireFormatError("the member " + std::string(key) + " is not " + what);
}

// Folds a missing member and an explicit null into one nullptr, which is what makes the Read
// overloads leave their target untouched in both cases.
const Json* Present(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

void Read(const Json& obj, std::string_view key, std::string& out) {
  if (const Json* v = Present(obj, key)) {
    if (!v->is_string()) Wrong(key, "a string");
    out = v->get<std::string>();
  }
}

void Read(const Json& obj, std::string_view key, std::optional<std::string>& out) {
  if (const Json* v = Present(obj, key)) {
    if (!v->is_string()) Wrong(key, "a string");
    out = v->get<std::string>();
  }
}

void Read(const Json& obj, std::string_view key, std::optional<std::vector<std::string>>& out) {
  if (const Json* v = Present(obj, key)) {
    if (!v->is_array()) Wrong(key, "an array of strings");
    // Collected in a local first, so out changes only once each element has proved to be a string.
    // A null element is refused too, although a null in place of the whole array is accepted.
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (!e.is_string()) Wrong(key, "an array of strings");
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
  }
}

void Read(const Json& obj, std::string_view key, bool& out) {
  if (const Json* v = Present(obj, key)) {
    if (!v->is_boolean()) Wrong(key, "true or false");
    out = v->get<bool>();
  }
}

void Read(const Json& obj, std::string_view key, std::optional<std::int64_t>& out) {
  if (const Json* v = Present(obj, key)) {
    auto n = AsInt64(*v);
    if (!n) Wrong(key, "an integer");
    out = *n;
  }
}

void Read(const Json& obj, std::string_view key, std::int64_t& out) {
  // Borrows the optional overload for the type check, then copies only a value that was there. A
  // request without SinceSeqChat therefore keeps the struct's 0.
  std::optional<std::int64_t> n;
  Read(obj, key, n);
  if (n) out = *n;
}

void Read(const Json& obj, std::string_view key, std::optional<Instant>& out) {
  if (const Json* v = Present(obj, key)) {
    if (!v->is_string()) Wrong(key, "a date-time string");
    auto t = ParseWireInstant(v->get_ref<const std::string&>());
    if (!t) Wrong(key, "a date-time");
    out = *t;
  }
}

void Read(const Json& obj, std::string_view key,
          std::optional<std::map<std::string, Instant>>& out) {
  if (const Json* v = Present(obj, key)) {
    if (!v->is_object()) Wrong(key, "an object of date-times");
    std::map<std::string, Instant> times;
    for (auto it = v->begin(); it != v->end(); ++it) {
      // A value that is not a string and a string that is no date-time both end up as nullopt and
      // share one error. The message names the outer member, such as EditedAt, not the inner field
      // name.
      auto t = it->is_string() ? ParseWireInstant(it->get_ref<const std::string&>()) : std::nullopt;
      if (!t) Wrong(key, "an object of date-times");
      times.emplace(it.key(), *t);
    }
    out = std::move(times);
  }
}

// Each record reader calls this before its first member lookup, so an entry such as 5 or null
// fails with the record's kind in the message.
void CheckObject(const Json& j, std::string_view what) {
  if (!j.is_object()) throw WireFormatError("a " + std::string(what) + " is not a JSON object");
}

// No member is required here: an entry of {} gives a WireItem with an empty Id and unset
// optionals. Callers that need an Id have to test for it.
WireItem ItemFrom(const Json& j) {
  CheckObject(j, "record");
  WireItem w;
  Read(j, "Id", w.Id);
  Read(j, "Title", w.Title);
  Read(j, "Content", w.Content);
  Read(j, "Summary", w.Summary);
  Read(j, "Tags", w.Tags);
  Read(j, "People", w.People);
  Read(j, "EventDate", w.EventDate);
  Read(j, "Todo", w.Todo);
  Read(j, "FileName", w.FileName);
  Read(j, "StoredName", w.StoredName);
  Read(j, "MimeType", w.MimeType);
  Read(j, "Status", w.Status);
  Read(j, "Origin", w.Origin);
  Read(j, "SourceId", w.SourceId);
  Read(j, "CreatedAt", w.CreatedAt);
  Read(j, "UpdatedAt", w.UpdatedAt);
  Read(j, "Deleted", w.Deleted);
  Read(j, "DeletedAt", w.DeletedAt);
  Read(j, "EditedFields", w.EditedFields);
  Read(j, "EditedAt", w.EditedAt);
  Read(j, "MergedInto", w.MergedInto);
  Read(j, "MergeSaw", w.MergeSaw);
  return w;
}

WireChat ChatFrom(const Json& j) {
  CheckObject(j, "chat message");
  WireChat w;
  Read(j, "Id", w.Id);
  Read(j, "Role", w.Role);
  Read(j, "Content", w.Content);
  Read(j, "CreatedAt", w.CreatedAt);
  return w;
}

WireFile FileFrom(const Json& j) {
  CheckObject(j, "file");
  WireFile w;
  Read(j, "Id", w.Id);
  Read(j, "MimeType", w.MimeType);
  Read(j, "DataBase64", w.DataBase64);
  Read(j, "UpdatedAt", w.UpdatedAt);
  return w;
}

WireProfile ProfileFrom(const Json& j) {
  CheckObject(j, "profile");
  WireProfile w;
  Read(j, "Username", w.Username);
  Read(j, "Email", w.Email);
  Read(j, "DisplayName", w.DisplayName);
  Read(j, "AvatarMime", w.AvatarMime);
  Read(j, "AvatarBase64", w.AvatarBase64);
  Read(j, "UpdatedAt", w.UpdatedAt);
  return w;
}

WireRelation RelationFrom(const Json& j) {
  CheckObject(j, "relation");
  WireRelation w;
  Read(j, "RelationId", w.RelationId);
  Read(j, "FromRecordId", w.FromRecordId);
  Read(j, "ToRecordId", w.ToRecordId);
  Read(j, "RelationType", w.RelationType);
  Read(j, "ProjectId", w.ProjectId);
  Read(j, "EventId", w.EventId);
  Read(j, "CreatedAt", w.CreatedAt);
  Read(j, "UpdatedAt", w.UpdatedAt);
  Read(j, "Deleted", w.Deleted);
  Read(j, "DeletedAt", w.DeletedAt);
  return w;
}

// Appends to out, which the callers pass in empty. A missing or null array adds nothing, but a
// null element reaches the from function and throws in CheckObject.
template <typename T, typename F>
void ReadArray(const Json& obj, std::string_view key, std::vector<T>& out, F from) {
  if (const Json* v = Present(obj, key)) {
    if (!v->is_array()) Wrong(key, "an array");
    for (const auto& e : *v) out.push_back(from(e));
  }
}

// With no profile in the body, out stays unset, which differs from a profile object whose members
// are all absent.
void ReadProfile(const Json& obj, std::optional<WireProfile>& out) {
  if (const Json* v = Present(obj, "Profile")) out = ProfileFrom(*v);
}

// A limit the server states: a positive integer, else nothing (never a failed answer).
std::optional<std::int64_t> ReadLimit(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  if (!v) return std::nullopt;
  // Does not go through Wrong, so an odd limit can't cost the device the rest of the answer. Both
  // 0 and -1 count as no limit stated.
  auto n = AsInt64(*v);
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

// A size the server states: an integer of 0 or more, else nothing (never a failed answer).
std::optional<std::int64_t> ReadSize(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  if (!v) return std::nullopt;
  auto n = AsInt64(*v);
  // Unlike in ReadLimit, 0 is kept, since an account that uses 0 bytes is a meaningful answer.
  if (!n || *n < 0) return std::nullopt;
  return n;
}

WireFileOverQuota FileOverQuotaFrom(const Json& j) {
  CheckObject(j, "file over the quota");
  WireFileOverQuota w;
  Read(j, "Id", w.Id);
  // An unusable size becomes 0 and the entry survives, so the device still learns which file was
  // left out. The Id goes through the strict reader and can throw.
  w.Bytes = ReadSize(j, "Bytes").value_or(0);
  return w;
}

// Has three outcomes: an object is returned, JSON null gives nothing, and both invalid JSON and
// other values such as [] or 3 throw.
std::optional<Json> ParseBody(std::string_view text, std::string_view what) {
  auto j = TryParseJson(text);
  if (!j) throw WireFormatError("the " + std::string(what) + " is not valid JSON");
  if (j->is_null()) return std::nullopt;
  CheckObject(*j, what);
  return j;
}

}  // namespace

std::string FormatWireInstant(Instant t) {
  // Instants outside the supported range are clamped to its ends, not refused, so formatting
  // always yields a date-time.
  if (t < ZeroInstant()) t = ZeroInstant();
  if (t > MaxInstant()) t = MaxInstant();
  CivilTime c = ToCivilUtc(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  std::string text = buf;
  // Ticks are padded to seven digits, then trailing zeros go: 2500000 gives ".2500000" and then
  // ".25", while 1200 gives ".00012". The test for more than 0 guarantees a non-zero digit, so the
  // loop stops before it reaches the dot, and whole seconds get no fraction.
  if (c.ticks > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%07lld", static_cast<long long>(c.ticks));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    text += f;
  }
  text += 'Z';
  return text;
}

std::optional<Instant> ParseWireInstant(std::string_view text) {
  std::string s(text);
  // Only date-times: a zone designator, if any, follows the time part.
  auto t_pos = s.find_first_of("Tt ");
  // A bare date has no separator and gives nothing. The separator must have at least eight
  // characters before it, the length of a date such as 20240131, so a text with a leading space is
  // refused as well.
  if (t_pos == std::string::npos || t_pos < 8) return std::nullopt;
  // The search starts at the separator so that the hyphens of the date are not taken for an
  // offset. "2024-01-31T10:00:00" counts as unzoned and gets a Z, while
  // "2024-01-31T10:00:00-05:00" is left alone.
  bool zoned =
      s.find_first_of("Zz+", t_pos) != std::string::npos || s.find('-', t_pos) != std::string::npos;
  if (!zoned) s += 'Z';
  return ParseIsoToUtc(s);
}

// Uses the same ToJson and DumpJson as the serializers. The commas and brackets around the entry
// in its array are not counted, so the sizes of several entries add up to slightly less than the
// array.
std::size_t WireJsonSize(const WireItem& entry) { return DumpJson(ToJson(entry)).size(); }
std::size_t WireJsonSize(const WireChat& entry) { return DumpJson(ToJson(entry)).size(); }
std::size_t WireJsonSize(const WireRelation& entry) { return DumpJson(ToJson(entry)).size(); }

std::string SerializeWireRequest(const WireRequest& r) {
  Json j = Json::object();
  j["SinceSeqItems"] = r.SinceSeqItems;
  j["SinceSeqChat"] = r.SinceSeqChat;
  j["SinceSeqFiles"] = r.SinceSeqFiles;
  j["SinceSeqProfile"] = r.SinceSeqProfile;
  j["SinceSeqRelations"] = r.SinceSeqRelations;
  j["Items"] = Array(r.Items);
  j["Chat"] = Array(r.Chat);
  j["Files"] = Array(r.Files);
  // A null here is read back by ReadProfile as no profile.
  j["Profile"] = r.Profile ? ToJson(*r.Profile) : Json(nullptr);
  j["Relations"] = Array(r.Relations);
  return DumpJson(j);
}

std::string SerializeWireResponse(const WireResponse& r) {
  Json j = Json::object();
  // A response position may be null, meaning that the cursor stays, whereas a request writes plain
  // integers. Writing 0 in place of null would state a position.
  j["SinceSeqItems"] = Int(r.SinceSeqItems);
  j["SinceSeqChat"] = Int(r.SinceSeqChat);
  j["SinceSeqFiles"] = Int(r.SinceSeqFiles);
  j["SinceSeqProfile"] = Int(r.SinceSeqProfile);
  j["SinceSeqRelations"] = Int(r.SinceSeqRelations);
  j["Items"] = Array(r.Items);
  j["Chat"] = Array(r.Chat);
  j["Files"] = Array(r.Files);
  j["Profile"] = r.Profile ? ToJson(*r.Profile) : Json(nullptr);
  j["Relations"] = Array(r.Relations);
  j["More"] = r.More;
  j["KeptItems"] = Array(r.KeptItems);
  j["KeptRelations"] = Array(r.KeptRelations);
  j["ServerTime"] = Time(r.ServerTime);
  // From here on, unset members are left out instead of written as null. The parser reads both
  // forms as absent.
  if (r.MaxEntryBytes) j["MaxEntryBytes"] = *r.MaxEntryBytes;
  if (r.MaxFileBytes) j["MaxFileBytes"] = *r.MaxFileBytes;
  if (r.QuotaBytes) j["QuotaBytes"] = *r.QuotaBytes;
  if (r.UsedBytes) j["UsedBytes"] = *r.UsedBytes;
  // An empty list is omitted, and the parser then leaves the vector empty, so the round trip gives
  // an equal struct.
  if (!r.FilesOverQuota.empty()) {
    Json over = Json::array();
    for (const auto& f : r.FilesOverQuota) over.push_back(Json{{"Id", f.Id}, {"Bytes", f.Bytes}});
    j["FilesOverQuota"] = std::move(over);
  }
  return DumpJson(j);
}

// One bad entry in any of the arrays throws and refuses the request as a whole.
std::optional<WireRequest> ParseWireRequest(std::string_view text) {
  auto j = ParseBody(text, "sync request");
  if (!j) return std::nullopt;
  WireRequest r;
  Read(*j, "SinceSeqItems", r.SinceSeqItems);
  Read(*j, "SinceSeqChat", r.SinceSeqChat);
  Read(*j, "SinceSeqFiles", r.SinceSeqFiles);
  Read(*j, "SinceSeqProfile", r.SinceSeqProfile);
  Read(*j, "SinceSeqRelations", r.SinceSeqRelations);
  ReadArray(*j, "Items", r.Items, ItemFrom);
  ReadArray(*j, "Chat", r.Chat, ChatFrom);
  ReadArray(*j, "Files", r.Files, FileFrom);
  ReadProfile(*j, r.Profile);
  ReadArray(*j, "Relations", r.Relations, RelationFrom);
  return r;
}

std::optional<WireResponse> ParseWireResponse(std::string_view text) {
  auto j = ParseBody(text, "sync answer");
  if (!j) return std::nullopt;
  WireResponse r;
  Read(*j, "SinceSeqItems", r.SinceSeqItems);
  Read(*j, "SinceSeqChat", r.SinceSeqChat);
  Read(*j, "SinceSeqFiles", r.SinceSeqFiles);
  Read(*j, "SinceSeqProfile", r.SinceSeqProfile);
  Read(*j, "SinceSeqRelations", r.SinceSeqRelations);
  ReadArray(*j, "Items", r.Items, ItemFrom);
  ReadArray(*j, "Chat", r.Chat, ChatFrom);
  ReadArray(*j, "Files", r.Files, FileFrom);
  ReadProfile(*j, r.Profile);
  ReadArray(*j, "Relations", r.Relations, RelationFrom);
  Read(*j, "More", r.More);
  ReadArray(*j, "KeptItems", r.KeptItems, ItemFrom);
  ReadArray(*j, "KeptRelations", r.KeptRelations, RelationFrom);
  Read(*j, "ServerTime", r.ServerTime);
  // These four use the lenient readers: a limit of "none" or -5 leaves the optional unset where
  // Read would throw.
  r.MaxEntryBytes = ReadLimit(*j, "MaxEntryBytes");
  r.MaxFileBytes = ReadLimit(*j, "MaxFileBytes");
  r.QuotaBytes = ReadLimit(*j, "QuotaBytes");
  r.UsedBytes = ReadSize(*j, "UsedBytes");
  ReadArray(*j, "FilesOverQuota", r.FilesOverQuota, FileOverQuotaFrom);
  return r;
}

}  // namespace engram
