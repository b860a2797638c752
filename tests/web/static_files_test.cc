#include "web/static_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "support/temp_dir.h"
#include "util/files.h"
#include "web/page_assets.h"
#include "web/request_parser.h"
#include "web/web_server.h"

namespace engram {
namespace {

const std::string kToken(64, 'c');

StaticFiles Bundle() {
  return StaticFiles({{"index.html", "<!doctype html>"},
                      {"\\js\\App.js", "js"},
                      {"/icon.bmp", "BM"},
                      {"data.unknownext", "?"}});
}

// A request as the server would hand it over, so that the path goes through its decoding.
HttpRequest Req(const std::string& method, const std::string& target) {
  auto r = ParseHttpRequest(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:5174\r\n\r\n");
  EXPECT_TRUE(r);
  return r.value_or(HttpRequest());
}

std::optional<std::string> HeaderOf(const HttpResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.Headers) {
    if (EqualsAsciiIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

TEST(StaticFiles, Serving) {
  StaticFiles files = Bundle();
  EXPECT_EQ(files.Count(), 4u);
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/", 200, "<!doctype html>"},
      {"GET", "", 200, "<!doctype html>"},
      {"GET", "/INDEX.HTML", 200, "<!doctype html>"},
      {"GET", "/js/app.js", 200, "js"},
      {"GET", "/js%2Fapp.js", 200, "js"},  // an escaped slash routes by the decoded path
      {"GET", "/settings/profile", 200, "<!doctype html>"},  // a page address
      {"GET", "/missing.css", 404, nullptr},
      {"GET", "/../index.html", 404, nullptr},
      {"GET", "/%2e%2e/%2e%2e/etc/passwd", 404, nullptr},
      {"GET", "/js/../index.html", 404, nullptr},
      {"GET", "//etc/passwd", 200, "<!doctype html>"},  // no dot: a page address, never a file read
      {"GET", "/favicon.ico", 204, ""},
      {"POST", "/", 405, nullptr},
      {"DELETE", "/js/app.js", 405, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpResponse r = files.Serve(Req(c.method, c.target));
    EXPECT_EQ(r.Status, c.status);
    if (c.body) {
      EXPECT_EQ(r.Body, c.body);
    }
    // Refusals and the icon's empty answer too: every answer of a static path is the page's.
    EXPECT_TRUE(HeaderOf(r, StaticFiles::kSecurityHeaderName).has_value());
  }
  EXPECT_EQ(files.Serve(Req("HEAD", "/js/app.js")).Status, 200);
  // The icon's 204 carries no body and so no type: it is no JSON.
  EXPECT_EQ(
      WebServer::FormatResponse(files.Serve(Req("GET", "/favicon.ico"))).find("\r\nContent-Type:"),
      std::string::npos);

  StaticFiles empty;
  EXPECT_EQ(empty.Serve(Req("GET", "/page")).Status, 404);
}

// The page reads the token from its own address; no answer sets a cookie that a browser would
// send to every loopback port.
TEST(StaticFiles, NoTokenCookie) {
  StaticFiles files = Bundle();
  for (const std::string& target :
       std::vector<std::string>{"/?token=" + kToken, "/", "/?token=x"}) {
    SCOPED_TRACE(target);
    auto r = files.Serve(Req("GET", target));
    EXPECT_EQ(r.Status, 200);
    EXPECT_FALSE(HeaderOf(r, "Set-Cookie"));
  }
}

TEST(StaticFiles, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/a/B.JS", "text/javascript; charset=utf-8"},
      {"/x.mjs", "text/javascript; charset=utf-8"},
      {"/s.css", "text/css; charset=utf-8"},
      {"/d.json", "application/json; charset=utf-8"},
      {"/d.js.map", "application/json; charset=utf-8"},
      {"/p.jpg", "image/jpeg"},
      {"/p.JPEG", "image/jpeg"},
      {"/p.png", "image/png"},
      {"/p.gif", "image/gif"},
      {"/p.webp", "image/webp"},
      {"/p.svg", "image/svg+xml"},
      {"/f.ico", "image/x-icon"},
      {"/f.woff2", "font/woff2"},
      {"/t.txt", "text/plain; charset=utf-8"},
      {"/p.bmp", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(StaticFiles::MimeOf(c.path), c.type) << c.path;
  StaticFiles files = Bundle();
  EXPECT_EQ(files.Serve(Req("GET", "/icon.bmp")).ContentType, "application/octet-stream");
}

// The content-type table here and the build's packer must agree, or a file would change type
// between the packed list and the answer.
TEST(StaticFiles, ServesEveryPackedPageFileAsPacked) {
  StaticFiles files = StaticFiles::FromPageAssets();
  ASSERT_FALSE(EngramPageAssets().empty());
  EXPECT_EQ(files.Count(), EngramPageAssets().size());
  for (const StaticAsset& asset : EngramPageAssets()) {
    SCOPED_TRACE(std::string(asset.path));
    EXPECT_EQ(StaticFiles::MimeOf(asset.path), asset.content_type);
    HttpResponse r = files.Serve(Req("GET", std::string(asset.path)));
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.ContentType, asset.content_type);
    EXPECT_TRUE(r.Body == asset.bytes);
  }
}

class Attachments : public ::testing::Test {
 protected:
  void SetUp() override {
    uploads_ = dir_.path() / "uploads";
    EnsurePrivateDirectory(uploads_);
    WriteFileAtomic(uploads_ / "rec1.png", "PNGDATA");
    WriteFileAtomic(uploads_ / "notes.txt", "text");
    WriteFileAtomic(dir_.path() / "secret.txt", "SECRET");
    std::filesystem::create_directory(uploads_ / "sub");
  }
  testing::TempDir dir_;
  std::filesystem::path uploads_;
};

TEST_F(Attachments, ServesOnlyRegularFilesInsideTheUploadsFolder) {
  std::filesystem::create_symlink(dir_.path() / "secret.txt", uploads_ / "out.png");
  std::filesystem::create_symlink(uploads_ / "rec1.png", uploads_ / "alias.png");
  std::filesystem::create_symlink(dir_.path(), uploads_ / "parent");
  ASSERT_EQ(::mkfifo((uploads_ / "pipe.png").c_str(), 0600), 0);

  struct Case {
    const char* stored_name;
    int status;
    const char* body;
  } cases[] = {
      {"rec1.png", 200, "PNGDATA"},
      {"REC1.PNG", 404, nullptr},     // names are compared exactly
      {"alias.png", 200, "PNGDATA"},  // a link that stays inside is fine
      {"out.png", 404, nullptr},      // a link that leads out is not
      {"parent", 404, nullptr},
      {"sub", 404, nullptr},       // a folder
      {"pipe.png", 404, nullptr},  // not a regular file
      {"..", 404, nullptr},
      {"../secret.txt", 404, nullptr},  // only the last component counts: uploads/secret.txt
      {"%2e%2e/secret.txt", 404, nullptr},
      {"parent/secret.txt", 404, nullptr},
      {"/etc/passwd", 404, nullptr},
      {"missing.png", 404, nullptr},
      {"", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored_name);
    HttpResponse r = ServeAttachment(uploads_, c.stored_name, "image/png");
    EXPECT_EQ(r.Status, c.status);
    if (c.body) {
      EXPECT_EQ(r.Body, c.body);
    }
  }
  EXPECT_EQ(ServeAttachment(uploads_, "", "image/png").Body,
            R"({"error":"This record has no stored file."})");
  EXPECT_EQ(ServeAttachment(uploads_, "missing.png", "image/png").Body,
            R"({"error":"Stored file not found."})");
}

TEST_F(Attachments, TypesAndDisposition) {
  struct Case {
    std::optional<std::string_view> mime;
    const char* sent_type;
    bool download;
  } cases[] = {
      {"image/png", "image/png", false},
      {"IMAGE/JPEG", "IMAGE/JPEG", false},
      {std::nullopt, "application/octet-stream", true},
      {"", "", true},
      {"text/html", "text/html", true},
      {"image/svg+xml", "image/svg+xml", true},  // can carry script
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent_type);
    HttpResponse r = ServeAttachment(uploads_, "notes.txt", c.mime);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.ContentType, c.sent_type);
    EXPECT_EQ(HeaderOf(r, "Content-Disposition") == "attachment", c.download);
    EXPECT_FALSE(HeaderOf(r, StaticFiles::kSecurityHeaderName));
    EXPECT_FALSE(HeaderOf(r, "Set-Cookie"));
  }
}

}  // namespace
}  // namespace engram
