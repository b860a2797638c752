#pragma once
// The small multipart/form-data reader of the capture route, a pure function over the
// request's content type and body, and the guard that removes a staged upload.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http_request.h"

namespace engram {

struct MultipartFile {
  std::string FileName;  // as sent, possibly empty
  std::string Data;
};

struct MultipartForm {
  // Text fields; a later field of the same name (any letter case) replaces the value.
  CaseInsensitiveMap Fields;
  // The first part that carried a file name; later file parts are ignored.
  std::optional<MultipartFile> File;
};

// The form, or nothing when the request is not a multipart form (no or another content
// type, no boundary, no delimiter in the body). A form without usable parts is still a form.
std::optional<MultipartForm> TryParseMultipart(std::optional<std::string_view> content_type,
                                               std::string_view body);
std::optional<MultipartForm> TryParseMultipart(const HttpRequest& request);

// The boundary parameter of a content type, unquoted; nothing when there is none.
std::optional<std::string> ExtractBoundary(std::string_view content_type);
// The trimmed text without one pair of surrounding double quotes; no escapes are read.
std::string Unquote(std::string_view text);
// The index after at most one CR and then at most one LF found at index.
std::size_t SkipCrlf(std::string_view bytes, std::size_t index);
// The first position at or after start where needle occurs; an empty needle gives start.
std::optional<std::size_t> IndexOfBytes(std::string_view haystack, std::string_view needle,
                                        std::size_t start);

// Finds one byte string in others in time linear in both, whatever bytes they hold (the
// boundary and the body both come from the client; a plain search, or Horspool's, costs the
// body's length times the boundary's on a body of near-matches): Knuth-Morris-Pratt, which
// skips with memchr to the next possible first byte while nothing is matched.
class ByteSearcher {
 public:
  explicit ByteSearcher(std::string_view needle);
  // As IndexOfBytes.
  std::optional<std::size_t> Find(std::string_view haystack, std::size_t start) const;

 private:
  std::string needle_;
  std::vector<std::size_t> fallback_;  // per matched length: the longest proper border
};

// Removes a staged upload (MemoryService::StageUpload writes it, private, into the data
// directory) when the capture route is done with it, whatever happened in between.
class ScopedTempFile {
 public:
  explicit ScopedTempFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~ScopedTempFile();
  ScopedTempFile(const ScopedTempFile&) = delete;
  ScopedTempFile& operator=(const ScopedTempFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace engram
