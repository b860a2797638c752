/*
 * Reads a multipart/form-data body into text fields and at most one file. TryParseMultipart takes
 * the boundary from the content type, finds the delimiters with one ByteSearcher, and treats the
 * bytes between two of them as a part: headers, an empty line, data. Headers and field values are
 * made valid UTF-8, while the file's bytes are copied unchanged. A part without an empty line or a
 * name is skipped and does not fail the form.
 */
#include "web/multipart.h"

#include <unistd.h>

#include <cstring>

#include "util/text.h"

namespace engram {
namespace {

constexpr std::string_view kCrlf = "\r\n";

std::string Utf8Text(std::string_view bytes) {
  return IsValidUtf8(bytes) ? std::string(bytes) : SanitizeUtf8(bytes);
}

// The text after "<param>=" when piece begins with it (parameter name in any letter case).
std::optional<std::string> ParamValue(std::string_view piece, std::string_view param) {
  // The size test comes first because it makes piece[param.size()] a valid index. The '=' must
  // follow the name directly, so "filename*=x" is not read as "filename".
  if (piece.size() <= param.size() || !StartsWithIgnoreCase(piece, param) ||
      piece[param.size()] != '=') {
    return std::nullopt;
  }
  return Unquote(piece.substr(param.size() + 1));
}

}  // namespace

std::string Unquote(std::string_view text) {
  std::string t = Trim(text);
  // The length test keeps a lone quote from serving as both the opening and the closing one; it is
  // returned as it stands.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return t.substr(1, t.size() - 2);
  return t;
}

std::size_t SkipCrlf(std::string_view bytes, std::size_t index) {
  if (index < bytes.size() && bytes[index] == '\r') ++index;
  if (index < bytes.size() && bytes[index] == '\n') ++index;
  return index;
}

std::optional<std::size_t> IndexOfBytes(std::string_view haystack, std::string_view needle,
                                        std::size_t start) {
  // The needle's table is built on each call; for repeated searches keep a ByteSearcher, as
  // TryParseMultipart does.
  return ByteSearcher(needle).Find(haystack, start);
}

// For "abab" the table becomes 0, 0, 1, 2. After "aba" has matched and the next byte differs,
// entry 2 says that one byte, the last "a", still counts as matched.
ByteSearcher::ByteSearcher(std::string_view needle) : needle_(needle), fallback_(needle.size(), 0) {
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fallback_[k - 1];
    if (needle[i] == needle[k]) ++k;
    fallback_[i] = k;
  }
}

std::optional<std::size_t> ByteSearcher::Find(std::string_view haystack, std::size_t start) const {
  // Must come before the loop, which reads needle_[0].
  if (needle_.empty()) return start;
  const std::size_t m = needle_.size();
  std::size_t matched = 0;
  for (std::size_t i = start; i < haystack.size(); ++i) {
    if (matched == 0) {
      const void* first = std::memchr(haystack.data() + i, needle_[0], haystack.size() - i);
      if (!first) return std::nullopt;
      // i now stands on a first byte of the needle, so the comparison below raises matched to 1.
      i = static_cast<std::size_t>(static_cast<const char*>(first) - haystack.data());
    }
    while (matched > 0 && haystack[i] != needle_[matched]) matched = fallback_[matched - 1];
    if (haystack[i] == needle_[matched]) ++matched;
    // i is the last matched byte: with m = 4 and a match ending at 6, the start is 3.
    if (matched == m) return i + 1 - m;
  }
  return std::nullopt;
}

std::optional<std::string> ExtractBoundary(std::string_view content_type) {
  for (const std::string& raw : Split(content_type, ';')) {
    std::string piece = Trim(raw);
    if (auto value = ParamValue(piece, "boundary")) return value;
  }
  return std::nullopt;
}

std::optional<MultipartForm> TryParseMultipart(std::optional<std::string_view> content_type,
                                               std::string_view body) {
  if (!content_type || !ContainsIgnoreCase(*content_type, "multipart/form-data"))
    return std::nullopt;
  auto boundary = ExtractBoundary(*content_type);
  if (!boundary) return std::nullopt;
  std::string delimiter = "--" + *boundary;
  const ByteSearcher search(delimiter);
  auto found = search.Find(body, 0);
  // Bytes before the first delimiter are ignored; without any delimiter there is no form.
  if (!found) return std::nullopt;

  MultipartForm form;
  std::size_t p = *found;
  while (true) {
    p += delimiter.size();
    if (p + 1 < body.size() && body[p] == '-' && body[p + 1] == '-') break;  // closing delimiter
    std::size_t start = SkipCrlf(body, p);
    auto next_found = search.Find(body, start);
    if (!next_found) break;  // bytes after the last delimiter are not a part
    std::size_t next = *next_found;
    std::size_t end = next;
    // The length test keeps the cut inside the part: when the next delimiter follows at once, the
    // two bytes before it lie before start.
    if (end >= start + 2 && body.substr(end - 2, 2) == kCrlf)
      end -= 2;  // that line end belongs to the delimiter
    std::string_view part = body.substr(start, end - start);
    // Advances before the continue statements below; otherwise a skipped part would be read again
    // without end.
    p = next;

    std::size_t split = part.find("\r\n\r\n");
    if (split == std::string_view::npos) continue;
    std::string header_text = Utf8Text(part.substr(0, split));
    std::string_view data = part.substr(split + 4);

    std::optional<std::string> name;
    std::optional<std::string> file_name;
    std::size_t line_start = 0;
    while (line_start <= header_text.size()) {
      std::size_t line_end = header_text.find(kCrlf, line_start);
      std::string_view line =
          std::string_view(header_text)
              .substr(line_start,
                      line_end == std::string::npos ? std::string::npos : line_end - line_start);
      if (!line.empty() && StartsWithIgnoreCase(line, "Content-Disposition")) {
        for (const std::string& raw : Split(line, ';')) {
          std::string piece = Trim(raw);
          if (auto v = ParamValue(piece, "name")) name = std::move(v);
          if (auto v = ParamValue(piece, "filename")) file_name = std::move(v);
        }
      }
      if (line_end == std::string::npos) break;
      line_start = line_end + kCrlf.size();
    }
    if (!name) continue;
    // The presence of the parameter decides, not its text: a part with filename="" is still a
    // file.
    if (!file_name) {
      form.Fields.insert_or_assign(*name, Utf8Text(data));
    } else if (!form.File) {
      form.File = MultipartFile{*file_name, std::string(data)};
    }
  }
  return form;
}

std::optional<MultipartForm> TryParseMultipart(const HttpRequest& request) {
  auto type = request.ContentType();
  // The local type owns the text that the view points to, so it has to live until the call
  // returns.
  return TryParseMultipart(type ? std::optional<std::string_view>(*type) : std::nullopt,
                           request.Body);
}

ScopedTempFile::~ScopedTempFile() {
  // An empty path means there is no file to remove. The result of unlink is not looked at, so a
  // failed removal passes silently.
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace engram
