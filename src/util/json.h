#pragma once
// JSON helpers. Include only from .cc files: nlohmann's header is heavy (a header that names
// the type includes util/json_fwd.h).
// Everything written uses ordered_json (key order is part of our formats) and is dumped
// with invalid UTF-8 replaced, so one bad byte never fails a reply. Readers are strict:
// an int32 only from an integer number in range, a string only from a string.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_fwd.h"

namespace engram {

// The deepest nesting of arrays and objects that the parsers accept. Nothing we read nests
// past a handful of levels, while every walk of a parsed value (dumping, copying, comparing)
// recurses once per level: a document nested deeper is refused before it is built.
inline constexpr int kMaxJsonDepth = 64;

// Compact unless indent >= 0. Non-ASCII text is written as itself; quote, backslash and
// control characters are escaped.
std::string DumpJson(const Json& j, int indent = -1);
// Parses text; nothing when it is not JSON or nests deeper than kMaxJsonDepth.
std::optional<Json> TryParseJson(std::string_view text);
// Parses text; throws Json::parse_error for text that is not JSON and JsonTooDeep for a
// document nested deeper than kMaxJsonDepth.
Json ParseJson(std::string_view text);
// Whether text is one JSON document within kMaxJsonDepth, without building it.
bool IsJson(std::string_view text);
// True when the arrays and objects of text nest deeper than kMaxJsonDepth. Brackets inside
// strings do not count; text that is not JSON may give either answer.
bool NestsTooDeep(std::string_view text);

class JsonTooDeep : public std::runtime_error {
 public:
  JsonTooDeep();
};

// Member lookup on an object; nullptr when j is not an object or has no such key.
const Json* Member(const Json& j, std::string_view key);

std::optional<std::string> GetString(const Json& obj, std::string_view key);
std::optional<std::int32_t> GetInt32(const Json& obj, std::string_view key);
std::optional<std::int64_t> GetInt64(const Json& obj, std::string_view key);
std::optional<bool> GetBool(const Json& obj, std::string_view key);
// A JSON array of strings; nothing when the member is missing or not an array of strings.
std::optional<std::vector<std::string>> GetStringArray(const Json& obj, std::string_view key);

std::optional<std::string> AsString(const Json& v);
std::optional<std::int32_t> AsInt32(const Json& v);
std::optional<std::int64_t> AsInt64(const Json& v);
std::optional<double> AsDouble(const Json& v);
std::optional<bool> AsBool(const Json& v);

}  // namespace engram
