/*
 * Wraps nlohmann's parser and reads typed values out of its documents. Each parse or check first
 * scans the raw text for nesting, so a document that is too deep never reaches the library. The
 * Get functions look a key up through Member and pass the value to the matching As function, so a
 * missing key and a wrong type both come back as nothing.
 */
#include "util/json.h"

#include <limits>

namespace engram {

std::string DumpJson(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

JsonTooDeep::JsonTooDeep()
    : std::runtime_error("the JSON nests deeper than " + std::to_string(kMaxJsonDepth) +
                         " levels") {}

// A byte scan that builds nothing and stops at the 65th open level. Unbalanced closers may take
// depth below zero; judging such text is left to the parser.
bool NestsTooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::optional<Json> TryParseJson(std::string_view text) {
  if (NestsTooDeep(text)) return std::nullopt;
  // The last argument turns exceptions off; bad text then yields a discarded value, tested next.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

Json ParseJson(std::string_view text) {
  // Comes first, so text that is both too deep and malformed throws JsonTooDeep.
  if (NestsTooDeep(text)) throw JsonTooDeep();
  return Json::parse(text.begin(), text.end());
}

bool IsJson(std::string_view text) {
  return !NestsTooDeep(text) && Json::accept(text.begin(), text.end());
}

// The pointer aims into j, so it must not outlive j or a change to it.
const Json* Member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end()) return nullptr;
  return &*it;
}

std::optional<std::string> AsString(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::int64_t> AsInt64(const Json& v) {
  if (v.is_number_integer()) {
    // nlohmann parses non-negative integers as unsigned. One above 9223372036854775807 would turn
    // negative in the cast, so it is refused; 1.0 is a float and gives nothing.
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return v.get<std::int64_t>();
  }
  return std::nullopt;
}

// Checks the range in 64 bits before narrowing: 2147483648 gives nothing instead of wrapping.
std::optional<std::int32_t> AsInt32(const Json& v) {
  auto i = AsInt64(v);
  if (!i || *i < std::numeric_limits<std::int32_t>::min() ||
      *i > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*i);
}

// Takes integers too; beyond 2^53 they may be rounded.
std::optional<double> AsDouble(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<bool> AsBool(const Json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::optional<std::string> GetString(const Json& obj, std::string_view key) {
  const Json* m = Member(obj, key);
  return m ? AsString(*m) : std::nullopt;
}
std::optional<std::int32_t> GetInt32(const Json& obj, std::string_view key) {
  const Json* m = Member(obj, key);
  return m ? AsInt32(*m) : std::nullopt;
}
std::optional<std::int64_t> GetInt64(const Json& obj, std::string_view key) {
  const Json* m = Member(obj, key);
  return m ? AsInt64(*m) : std::nullopt;
}
std::optional<bool> GetBool(const Json& obj, std::string_view key) {
  const Json* m = Member(obj, key);
  return m ? AsBool(*m) : std::nullopt;
}

// One element that is not a string rejects the whole array, while an empty array gives an empty
// vector.
std::optional<std::vector<std::string>> GetStringArray(const Json& obj, std::string_view key) {
  const Json* m = Member(obj, key);
  if (!m || !m->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *m) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace engram
