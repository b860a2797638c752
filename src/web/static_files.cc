/*
 * Answers page requests from a map held in memory and reads stored uploads from disk on request.
 * Add fixes each file's key and content type when it is loaded, so Serve only has to check the
 * method, choose a key and look it up. Everything Serve returns passes through SecureStatic, the
 * refusals included. ServeAttachment shares none of that state: it checks the folder and the file
 * anew on each call and does not add the page's security header.
 */
#include "web/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "util/files.h"
#include "util/log.h"
#include "util/text.h"
#include "web/page_assets.h"

namespace engram {
namespace {

// Changes only A to Z, whatever the process locale, and leaves the bytes of non-ASCII text as they
// are.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Types a browser shows as a picture and never runs; anything else (SVG among the image
// types, since it can carry script) is offered as a download.
bool IsInlineImageType(std::string_view type) {
  static constexpr std::array<std::string_view, 5> kInline = {
      "image/jpeg", "image/png", "image/gif", "image/webp", "image/bmp"};
  // Parameters and letter case do not count: "Image/PNG; x=1" is cut at the semicolon, trimmed and
  // lowered to "image/png". Without a semicolon, find gives npos and substr keeps the whole type.
  std::string media = AsciiLower(Trim(type.substr(0, type.find(';'))));
  for (auto t : kInline) {
    if (media == t) return true;
  }
  return false;
}

// Reads until read reports the end instead of relying on a size taken earlier, so a file that
// changes length meanwhile still ends the loop properly. The descriptor stays the caller's to
// close, also when this throws.
std::string ReadWholeFile(int fd, const std::filesystem::path& path) {
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      // A signal came before any byte was read, so trying again loses nothing.
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot read " + path.filename().string() + ": " +
                               std::strerror(errno));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

StaticFiles::StaticFiles(const std::vector<PackedWebFile>& packed) {
  for (const auto& [name, bytes] : packed) Add(name, bytes);
  LogInfo("Static files loaded: " + std::to_string(files_.size()) +
          " files: " + Join(Keys(), ", "));
}

StaticFiles StaticFiles::FromPageAssets() {
  std::vector<PackedWebFile> packed;
  for (const StaticAsset& asset : EngramPageAssets()) packed.emplace_back(asset.path, asset.bytes);
  return StaticFiles(packed);
}

void StaticFiles::Add(std::string_view relative_name, std::string bytes) {
  while (!relative_name.empty() &&
         (relative_name.front() == '/' || relative_name.front() == '\\')) {
    relative_name.remove_prefix(1);
  }
  // The key takes the form of a request path, with exactly one slash in front: "\img\a.png" loses
  // its first backslash, becomes "/img\a.png" here and "/img/a.png" after the loop.
  std::string key = std::string(kRootPath) + std::string(relative_name);
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  // Has to come before the insertion, which moves key away.
  std::string type = MimeOf(key);
  files_.insert_or_assign(std::move(key), File{std::move(bytes), std::move(type)});
}

std::vector<std::string> StaticFiles::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(files_.size());
  for (const auto& [key, file] : files_) keys.push_back(key);
  return keys;
}

std::string StaticFiles::MimeOf(std::string_view path) {
  // Extensions are written in lower case with their dot, because the lookup lowers what it
  // searches for; an entry with a capital letter would never match.
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".json", std::string(kJsonContentType)},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".map", std::string(kJsonContentType)},
      {".woff2", "font/woff2"},
      {".webmanifest", "application/manifest+json"},
  };
  // Only the last component counts, so the dot in "/v1.2/readme" is not taken for an extension.
  // Within it the last dot decides: "app.min.js" gives ".js".
  std::string_view last = path.substr(
      path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return std::string(kDefaultContentType);
  auto it = kTypes.find(AsciiLower(last.substr(dot)));
  return it == kTypes.end() ? std::string(kDefaultContentType) : it->second;
}

std::optional<HttpResponse> StaticFiles::CheckMethod(const HttpRequest& request) {
  if (request.Method != "GET" && request.Method != "HEAD")
    return SecureStatic(HttpResponse::Error(405, kMethodNotAllowedMessage));
  return std::nullopt;
}

// A HEAD request gets the same response as GET, body included; the web server leaves the body out
// when it writes the answer.
HttpResponse StaticFiles::Serve(const HttpRequest& request) const {
  if (auto refused = CheckMethod(request)) return *refused;
  std::string_view path = request.Path;
  if (path == kIconPath) {
    HttpResponse none = HttpResponse::NoContent();
    none.ContentType.clear();  // nothing is sent, so it is no JSON either
    return SecureStatic(std::move(none));
  }
  if (path.empty() || path == kRootPath) path = kIndexPath;
  auto it = files_.find(path);
  if (it == files_.end()) {
    // The dot may stand anywhere in the path: "/notes/12" falls through to the index page, while
    // "/missing.js" and also "/v1.2/notes" get 404. A missing script is thus not answered with
    // HTML.
    if (path.find('.') != std::string_view::npos)
      return SecureStatic(HttpResponse::Error(404, kStaticNotFoundMessage));
    it = files_.find(kIndexPath);  // a page address that the page's own scripts handle
    if (it == files_.end()) return SecureStatic(HttpResponse::Error(404, kStaticNotFoundMessage));
  }
  HttpResponse response = HttpResponse::Bytes(it->second.bytes, it->second.content_type, 200);
  return SecureStatic(std::move(response));
}

HttpResponse SecureStatic(HttpResponse response) {
  response.AddHeader(std::string(StaticFiles::kSecurityHeaderName),
                     std::string(StaticFiles::kSecurityHeaderValue));
  return response;
}

HttpResponse ServeAttachment(const std::filesystem::path& uploads_dir, std::string_view stored_name,
                             std::optional<std::string_view> mime_type) {
  namespace fs = std::filesystem;
  // Only this case has its own message; every later refusal gives the same 404, whichever check
  // failed.
  if (stored_name.empty() || uploads_dir.empty())
    return HttpResponse::Error(404, kNoAttachmentMessage);
  auto candidate = ResolveInside(uploads_dir, stored_name);
  if (!candidate) return HttpResponse::Error(404, kAttachmentNotFoundMessage);

  std::error_code ec;
  // The folder is resolved as well, so that both sides of the comparison below are real paths. If
  // uploads is itself a link to /data/up, its files resolve to /data/up/..., and comparing with
  // the unresolved name would refuse them all.
  fs::path real_root = fs::canonical(uploads_dir, ec);
  if (ec) return HttpResponse::Error(404, kAttachmentNotFoundMessage);
  fs::path real_file = fs::canonical(*candidate, ec);
  // The parent must be equal, not merely a prefix: with the root /data/up, /data/up/sub/a.png is
  // refused, and so is a link in the folder that leads elsewhere. A missing file already fails in
  // canonical.
  if (ec || real_file.parent_path() != real_root)
    return HttpResponse::Error(404, kAttachmentNotFoundMessage);

  // O_NOFOLLOW: the checked real path must still be the file opened. O_NONBLOCK: a FIFO put
  // in its place cannot hang the request; the regular-file check below refuses it.
  int fd = ::open(real_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return HttpResponse::Error(404, kAttachmentNotFoundMessage);
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the one read. A directory can
  // be opened read-only and is turned away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return HttpResponse::Error(404, kAttachmentNotFoundMessage);
  }
  std::string data;
  try {
    data = ReadWholeFile(fd, real_file);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);

  std::string type = mime_type ? std::string(*mime_type) : std::string(kDefaultContentType);
  // Decided before type is moved into the response. An absent MIME type has become the default one
  // by now, which is not on the inline list, so it is sent as a download.
  bool inline_image = IsInlineImageType(type);
  HttpResponse response = HttpResponse::Bytes(std::move(data), std::move(type), 200);
  if (!inline_image) response.AddHeader("Content-Disposition", "attachment");
  return response;
}

}  // namespace engram
