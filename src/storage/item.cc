/*
 * Derives values from a stored record and converts its list and time fields to and from JSON text.
 * The resolvers let an explicit non-blank value win and otherwise fall through ordered tests, so
 * the order of those tests decides the result. The edit-tracking methods share kEditableFields as
 * the list of known names, and walking it, not the input, fixes which names survive. Lists are
 * read by a strict scan first, with the general JSON parser as fallback; unreadable stored text
 * yields empty results, not errors.
 */
#include "storage/item.h"

#include <algorithm>
#include <stdexcept>

#include "util/json.h"
#include "util/text.h"

namespace engram {
namespace {
bool Blank(const std::optional<std::string>& s) { return !s || IsBlank(*s); }
}  // namespace

std::string Item::SearchText() const {
  std::string tags_part = Tags.empty() ? std::string() : Join(Tags, " ");
  const std::string todo = Todo.value_or(std::string());
  const std::string* parts[] = {&Title, &Title, &Summary, &Content, &tags_part, &todo};
  std::string out;
  bool first = true;
  for (const std::string* p : parts) {
    if (IsBlank(*p)) continue;
    if (!first) out.push_back('\n');
    out += *p;
    first = false;
  }
  return Trim(out);
}

std::string Item::ResolveContentType() const {
  if (!Blank(ContentType)) return *ContentType;
  if (!Blank(MimeType)) {
    if (StartsWithIgnoreCase(*MimeType, kImageMimePrefix)) return kContentImage;
    if (StartsWithIgnoreCase(*MimeType, kAudioMimePrefix)) return kContentAudio;
  }
  // Tests for empty, not blank, to agree with HasFile. The MIME type was tried first, so an image
  // type gives image even without a stored file.
  if (!StoredName || StoredName->empty()) return kContentText;
  return kContentFile;
}

std::string Item::ResolveSourceType() const {
  if (!Blank(SourceType)) return *SourceType;
  if (Blank(Origin)) return kSourceManual;
  // Tested before the message marker, so an origin containing both counts as a meeting.
  if (ContainsIgnoreCase(*Origin, kOriginMarkerMeeting)) return kSourceMeeting;
  if (ContainsIgnoreCase(*Origin, kOriginMarkerMessage)) return kSourceMessage;
  return kSourceImport;
}

std::optional<std::string> Item::EditableValue(std::string_view field) const {
  if (field == "title") return Title;
  if (field == "summary") return Summary;
  if (field == "content") return Content;
  if (field == "tags") return ToJsonList(Tags);
  if (field == "people") return ToJsonList(People);
  if (field == "event_date") return EventDate;
  if (field == "todo") return Todo;
  throw std::invalid_argument("not an editable field: " + std::string(field));
}

std::optional<Instant> Item::EditTime(std::string_view field) const {
  // The mark in EditedFields decides: a time in EditedAt for an unmarked field is ignored.
  if (std::find(EditedFields.begin(), EditedFields.end(), field) == EditedFields.end())
    return std::nullopt;
  auto it = EditedAt.find(field);
  return it != EditedAt.end() ? it->second : UpdatedAt;
}

std::vector<std::string> Item::NormalizeEditedFields(const std::vector<std::string>& fields) {
  std::vector<std::string> out;
  for (const char* name : kEditableFields)
    if (std::find(fields.begin(), fields.end(), name) != fields.end()) out.emplace_back(name);
  return out;
}

std::optional<std::string> Item::ToJsonTimes(
    const std::map<std::string, Instant, std::less<>>& times) {
  if (times.empty()) return std::nullopt;
  Json out = Json::object();
  for (const char* name : kEditableFields)
    if (auto it = times.find(std::string_view(name)); it != times.end())
      out[name] = FormatIsoUtc(FloorToMicros(it->second));
  return DumpJson(out);
}

std::map<std::string, Instant, std::less<>> Item::ParseJsonTimes(
    const std::optional<std::string>& text) {
  std::map<std::string, Instant, std::less<>> out;
  if (!text) return out;
  auto j = TryParseJson(*text);
  if (!j || !j->is_object()) return out;
  for (const char* name : kEditableFields) {
    const Json* v = Member(*j, name);
    if (!v || !v->is_string()) continue;
    // An unreadable time drops only its own entry; the other fields keep theirs.
    if (auto t = ParseIsoToUtc(v->get<std::string>())) out.emplace(name, *t);
  }
  return out;
}

std::string Item::ToJsonList(const std::vector<std::string>& values) {
  Json arr = Json::array();
  for (const auto& v : values) {
    if (!IsBlank(v)) arr.push_back(v);
  }
  return DumpJson(arr);
}

namespace {
// The common stored form, a compact array of plain strings, read without building a JSON
// document. Nothing when the text needs the full reader (escapes, other shapes).
std::optional<std::vector<std::string>> ParseSimpleList(const std::string& text) {
  std::size_t i = 0, n = text.size();
  if (n < 2 || text[0] != '[') return std::nullopt;
  std::vector<std::string> out;
  i = 1;
  if (text[i] == ']') return i + 1 == n ? std::optional(out) : std::nullopt;
  while (i < n && text[i] == '"') {
    std::size_t end = i + 1;
    while (end < n && text[end] != '"') {
      unsigned char ch = static_cast<unsigned char>(text[end]);
      // An escape would need decoding, and JSON forbids raw control characters in strings, so both
      // are left to the full parser.
      if (ch == '\\' || ch < 0x20) return std::nullopt;
      ++end;
    }
    if (end >= n) return std::nullopt;
    std::string_view value(text.data() + i + 1, end - i - 1);
    if (!IsValidUtf8(value)) return std::nullopt;
    out.emplace_back(value);
    i = end + 1;
    // After a comma the loop condition demands a quote at once, so a space or a trailing comma, as
    // in ["a",], ends the loop and returns nothing.
    if (i < n && text[i] == ',') {
      ++i;
      continue;
    }
    if (i + 1 == n && text[i] == ']') return out;
    return std::nullopt;
  }
  return std::nullopt;
}
}  // namespace

std::vector<std::string> Item::ParseJsonList(const std::string& text) {
  std::vector<std::string> out;
  if (IsBlank(text)) return out;
  // An empty list from the scan is a final answer; only nullopt leads on to the full parser.
  if (auto simple = ParseSimpleList(text)) return std::move(*simple);
  auto parsed = TryParseJson(text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& e : *parsed) {
    // One non-string element discards the whole list, including strings already collected.
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<std::string> Item::ParseJsonList(const std::optional<std::string>& text) {
  return text ? ParseJsonList(*text) : std::vector<std::string>();
}

}  // namespace engram
