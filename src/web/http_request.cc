/*
 * Compares header names and query keys without regard to ASCII letter case and looks them up in a
 * request, telling a missing entry (nothing) from one with an empty value.
 */
#include "web/http_request.h"

#include <algorithm>

namespace engram {
namespace {
// Moves A to Z up by 32, so 65 becomes 97; bytes from 128 up stay as they are, so accented UTF-8
// letters keep their case.
inline unsigned char FoldAscii(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}
}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return FoldAscii(static_cast<unsigned char>(x)) < FoldAscii(static_cast<unsigned char>(y));
  });
}

bool EqualsAsciiIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(static_cast<unsigned char>(a[i])) != FoldAscii(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  auto it = Headers.find(name);
  if (it == Headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> HttpRequest::QueryValue(std::string_view key) const {
  auto it = Query.find(key);
  if (it == Query.end()) return std::nullopt;
  return it->second;
}

}  // namespace engram
