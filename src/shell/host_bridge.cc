/*
 * Turns the text a page posts into either a checked HostMessage or a reason for refusing it, and
 * passes incoming bodies to the dispatcher. Parsing goes from cheap to specific: total size, JSON
 * syntax, type, the size limit for that type, then the fields. The bridge itself doesn't parse; it
 * screens out blank bodies, hands the raw text to its callback and turns a std::exception thrown
 * there into an error reply.
 */
#include "shell/host_bridge.h"

#include <array>

#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {
namespace {

struct Shape {
  std::string_view type;
  bool needs_url = false;
  bool needs_file = false;
};

// A type missing from this table is refused as unknown, so a new message type needs a row here as
// well as its constant.
constexpr std::array<Shape, 8> kShapes = {{
    {HostMessage::kRecordingStart},
    {HostMessage::kRecordingStop},
    {HostMessage::kShareExport, false, true},
    {HostMessage::kShowDataFolder},
    {HostMessage::kOpenLink, true, false},
    {HostMessage::kLog},
    {HostMessage::kLogError},
    {HostMessage::kReady},
}};

// A key that is present must hold a string; a missing one reads as absent.
bool ReadString(const Json& root, std::string_view key, std::optional<std::string>& out,
                std::string& error) {
  const Json* value = Member(root, key);
  // An explicit null counts as absent too, and out keeps its former value.
  if (!value || value->is_null()) return true;
  if (!value->is_string()) {
    error = "\"" + std::string(key) + "\" is not a string";
    return false;
  }
  out = value->get<std::string>();
  return true;
}

}  // namespace

std::string LogExcerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return SanitizeUtf8(text);
  // Steps back over continuation bytes (10xxxxxx) to the start of a code point: "aé" is 61 C3 A9,
  // so with max_bytes 2 the cut moves from A9 to C3 and gives "a…".
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return SanitizeUtf8(text.substr(0, cut)) + "…";
}

std::variant<HostMessage, std::string> ParseHostMessage(std::string_view text) {
  if (text.size() > HostMessage::kMaxShareBytes) return std::string("the message is too large");
  auto parsed = TryParseJson(text);
  if (!parsed) return std::string("the message is not JSON");
  const Json& root = *parsed;
  if (!root.is_object()) return std::string("the message is not a JSON object");
  HostMessage message;
  std::optional<std::string> type;
  std::string error;
  if (!ReadString(root, HostMessage::kTypeKey, type, error)) return error;
  if (!type) return std::string("the message has no type");
  const Shape* shape = nullptr;
  for (const auto& s : kShapes) {
    if (s.type == *type) shape = &s;
  }
  if (!shape) return "unknown type \"" + LogExcerpt(*type, 64) + "\"";
  message.type = *type;
  // The limit covers the whole text, not one field, and has to wait until the type is known.
  if (!shape->needs_file && text.size() > HostMessage::kMaxSmallBytes)
    return "the " + message.type + " message is too large";
  // All four keys are checked whatever the type, so a "log" message with a numeric url is refused.
  if (!ReadString(root, HostMessage::kMessageKey, message.message, error) ||
      !ReadString(root, HostMessage::kUrlKey, message.url, error) ||
      !ReadString(root, HostMessage::kNameKey, message.name, error) ||
      !ReadString(root, HostMessage::kContentKey, message.content, error))
    return error;
  if (shape->needs_url) {
    if (!message.url || IsBlank(*message.url)) return std::string("the link is missing");
    if (message.url->size() > HostMessage::kMaxUrlBytes) return std::string("the link is too long");
  }
  if (shape->needs_file) {
    if (!message.content) return std::string("the export has no content");
    // The name is optional, and up to 4 * 255 = 1020 bytes pass here.
    if (message.name && message.name->size() > 4 * HostMessage::kMaxNameBytes)
      return std::string("the file name is too long");
  }
  return message;
}

void HostBridge::DidReceiveScriptMessage(std::optional<std::string> body, Reply reply) {
  try {
    if (!body || IsBlank(*body)) {
      if (reply) reply(R"({"ok":false,"error":"The message was empty."})");
      return;
    }
    // The reply is copied, not moved, so the handler below can still answer.
    if (callback_) callback_(*body, reply);
  } catch (const std::exception& e) {
    LogInfo(std::string("Page message failed: ") + e.what());
    if (reply) reply(R"({"ok":false,"error":"Engram could not handle the message."})");
  }
}

}  // namespace engram
