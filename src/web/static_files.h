#pragma once
// The page's own files, served from memory without the API gate, and the one way a record's
// stored upload is read back (from the uploads folder and nowhere else).

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http_request.h"
#include "web/http_response.h"

namespace engram {

inline constexpr std::string_view kMethodNotAllowedMessage = "Method not allowed.";
inline constexpr std::string_view kStaticNotFoundMessage = "File not found.";
// A record that does not exist or has no stored file.
inline constexpr std::string_view kNoAttachmentMessage = "This record has no stored file.";
// A stored file that is missing, not a regular file, or not inside the uploads folder.
inline constexpr std::string_view kAttachmentNotFoundMessage = "Stored file not found.";
inline constexpr std::string_view kDefaultContentType = "application/octet-stream";

// One packed page file: its name relative to the page root and its bytes.
using PackedWebFile = std::pair<std::string, std::string>;

class StaticFiles {
 public:
  static constexpr std::string_view kRootPath = "/";
  static constexpr std::string_view kIndexPath = "/index.html";
  // Answered 204 without a lookup.
  static constexpr std::string_view kIconPath = "/favicon.ico";
  // The page's security header, on every answer of a static path.
  static constexpr std::string_view kSecurityHeaderName = "Content-Security-Policy";
  static constexpr std::string_view kSecurityHeaderValue =
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
      "connect-src 'self'; font-src 'self'; manifest-src 'self'; base-uri 'none'; form-action "
      "'none'; "
      "frame-ancestors 'none'";

  StaticFiles() = default;
  // Loads the packed files (later names replace earlier ones with the same key) and logs
  // what was loaded.
  explicit StaticFiles(const std::vector<PackedWebFile>& packed);
  // The page packed into the binary (EngramPageAssets).
  static StaticFiles FromPageAssets();

  // Adds one file under kRootPath + name; leading '/' and '\' of name are dropped and every
  // '\' becomes '/'. The content type comes from MimeOf.
  void Add(std::string_view relative_name, std::string bytes);

  std::size_t Count() const { return files_.size(); }
  std::vector<std::string> Keys() const;

  // The answer for a request outside the API: GET and HEAD only (405 otherwise); the icon
  // path 204 (without a content type); the root or empty path and any unknown path without a
  // dot get the index page; an unknown path with a dot 404. Every answer carries the security
  // header. The
  // local token that the page's first URL carries in its query is left for the page to read.
  HttpResponse Serve(const HttpRequest& request) const;
  // The 405 of a method other than GET and HEAD; nothing for those two. Needs only the head.
  static std::optional<HttpResponse> CheckMethod(const HttpRequest& request);

  // The content type for the extension of the path's last component (any letter case);
  // kDefaultContentType for an unknown extension or none.
  static std::string MimeOf(std::string_view path);

 private:
  struct File {
    std::string bytes;
    std::string content_type;
  };
  std::map<std::string, File, CaseInsensitiveLess> files_;
};

// response with the page's security header appended.
HttpResponse SecureStatic(HttpResponse response);

// A record's stored upload: the file named by the last component of stored_name in
// uploads_dir, served only when it is a regular file whose real path (symbolic links
// resolved) lies directly in the uploads folder; 404 otherwise. The record's MIME type is
// sent as it is (kDefaultContentType when absent); a type other than a raster image is sent
// as a download (Content-Disposition: attachment). Throws when reading the file fails.
HttpResponse ServeAttachment(const std::filesystem::path& uploads_dir, std::string_view stored_name,
                             std::optional<std::string_view> mime_type);

}  // namespace engram
