#include "storage/item.h"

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
  if (!StoredName || StoredName->empty()) return kContentText;
  return kContentFile;
}

std::string Item::ResolveSourceType() const {
  if (!Blank(SourceType)) return *SourceType;
  if (Blank(Origin)) return kSourceManual;
  if (ContainsIgnoreCase(*Origin, kOriginMarkerMeeting)) return kSourceMeeting;
  if (ContainsIgnoreCase(*Origin, kOriginMarkerMessage)) return kSourceMessage;
  return kSourceImport;
}

std::string Item::ToJsonList(const std::vector<std::string>& values) {
  Json arr = Json::array();
  for (const auto& v : values) {
    if (!IsBlank(v)) arr.push_back(v);
  }
  return DumpJson(arr);
}

std::vector<std::string> Item::ParseJsonList(const std::string& text) {
  std::vector<std::string> out;
  if (IsBlank(text)) return out;
  auto parsed = TryParseJson(text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& e : *parsed) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<std::string> Item::ParseJsonList(const std::optional<std::string>& text) {
  return text ? ParseJsonList(*text) : std::vector<std::string>();
}

}  // namespace engram
