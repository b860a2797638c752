#pragma once
// Helpers for the text bound into LIKE patterns.

#include <string>
#include <string_view>

namespace engram {

// The pattern that finds `text` anywhere, for `LIKE ? ESCAPE '\'`: the wildcards % and _
// and the escape character itself in the text match only themselves.
inline std::string LikeContains(std::string_view text) {
  std::string out = "%";
  out.reserve(text.size() + 2);
  for (char ch : text) {
    if (ch == '%' || ch == '_' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('%');
  return out;
}

}  // namespace engram
