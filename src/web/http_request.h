#pragma once
// One parsed HTTP request as the loopback server hands it to its handler.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace engram {

// Ordinal ordering that ignores ASCII letter case: header names and query keys compare
// this way, so "content-type" finds "Content-Type".
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

bool EqualsAsciiIgnoreCase(std::string_view a, std::string_view b);

using CaseInsensitiveMap = std::map<std::string, std::string, CaseInsensitiveLess>;

struct HttpRequest {
  std::string Method;          // upper-cased by the parser
  std::string Path;            // percent-decoded, without the query
  CaseInsensitiveMap Query;    // percent-decoded; the first occurrence of a key wins
  CaseInsensitiveMap Headers;  // the first occurrence of a name wins
  std::string Body;            // raw bytes; empty when the request has none

  // The Content-Type field, or nothing when the request has none.
  std::optional<std::string> ContentType() const { return Header("Content-Type"); }
  // The named header field (any letter case), or nothing.
  std::optional<std::string> Header(std::string_view name) const;
  // The query value of key, or nothing.
  std::optional<std::string> QueryValue(std::string_view key) const;
};

}  // namespace engram
