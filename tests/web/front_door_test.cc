// The server, the gate and the static files together over real sockets, wired the way the
// API front door wires them: the page's first load carries the token in its query and gets no
// cookie, and API calls pass the gate with the token header only.

#include <gtest/gtest.h>

#include "util/json.h"
#include "web/request_gate.h"
#include "web/socket_client.h"
#include "web/static_files.h"
#include "web/web_server.h"

namespace engram {
namespace {

// The gate's expected token and the ones the requests send both come from this value, so a 401
// below is about where the token was put, never about a wrong one.
const std::string kToken(64, 'e');

class FrontDoor : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so the code reads the real one back through
  // server_.Port().
  FrontDoor()
      : files_(std::vector<PackedWebFile>{{"index.html", "<!doctype html>"}}),
        server_(0, [this](const HttpRequest& r) { return Handle(r); }) {}

  // Paths outside /api/ are served before the gate is asked, which is why the page loads without a
  // token header.
  HttpResponse Handle(const HttpRequest& r) {
    if (!r.Path.starts_with("/api/")) return files_.Serve(r);
    const std::string origin = server_.Origin();
    // The flag is true for /api/capture alone, the path where ContentTypeRule expects a multipart
    // body to be let in.
    if (auto refused = CheckRequestGate(r, {kToken, origin, server_.Port()},
                                        RoutingPath(r.Path) == "/api/capture")) {
      return *refused;
    }
    // Reached only when the gate returned no refusal. Every API path gets this answer, so a 200
    // below means the gate let the request pass.
    return HttpResponse::Json(Json{{"path", RoutingPath(r.Path)}});
  }

  // Each line in headers must bring its own CRLF, since only the blank line that ends the head is
  // added here.
  std::string Get(const std::string& target, const std::string& headers) {
    return testing::Exchange(server_.Port(), "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n");
  }
  std::string Host() const { return "Host: 127.0.0.1:" + std::to_string(server_.Port()) + "\r\n"; }

  // Declared before server_, so it is destroyed after the server whose handler reads it.
  StaticFiles files_;
  WebServer server_;
};

std::string StatusLine(const std::string& wire) { return wire.substr(0, wire.find("\r\n")); }

TEST_F(FrontDoor, PageGetsNoCookieAndOnlyTheHeaderOpensTheApi) {
  std::string page = Get("/?token=" + kToken, Host());
  EXPECT_EQ(StatusLine(page), "HTTP/1.1 200 OK");
  EXPECT_EQ(page.find("Set-Cookie"), std::string::npos);
  EXPECT_NE(page.find("\r\nContent-Security-Policy: "), std::string::npos);

  std::string header = "X-Engram-Token: " + kToken + "\r\n";
  std::string cookie = "Cookie: engram_token=" + kToken + "\r\n";
  EXPECT_EQ(StatusLine(Get("/api/health/", Host() + header)), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(Get("/api/health", Host() + cookie)), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(StatusLine(Get("/api/health", Host())), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(StatusLine(Get("/api/health?token=" + kToken, Host())), "HTTP/1.1 401 Unauthorized");
  // Token and port are right here and in the next check only Origin is added, so the 403 comes
  // from the host name, then from the origin.
  EXPECT_EQ(StatusLine(Get("/api/health", "Host: rebound.example:" +
                                              std::to_string(server_.Port()) + "\r\n" + header)),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(StatusLine(Get("/api/health", Host() + header + "Origin: null\r\n")),
            "HTTP/1.1 403 Forbidden");
}

TEST_F(FrontDoor, ContentTypeRule) {
  // type is a whole header line or empty. Content-Length is fixed at 2, the size of "{}", and must
  // change with the body.
  auto post = [&](const std::string& path, const std::string& type) {
    std::string body = "{}";
    return StatusLine(testing::Exchange(
        server_.Port(), "POST " + path + " HTTP/1.1\r\n" + Host() + "X-Engram-Token: " + kToken +
                            "\r\n" + type + "Content-Length: 2\r\n\r\n" + body));
  };
  EXPECT_EQ(post("/api/search", "Content-Type: application/json; charset=UTF-8\r\n"),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(post("/api/search", ""), "HTTP/1.1 415 Unsupported Media Type");
  // The body is still "{}" and no boundary appears in it: the header alone decides.
  EXPECT_EQ(post("/api/capture", "Content-Type: multipart/form-data; boundary=b\r\n"),
            "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace engram
