#include "web/request_gate.h"

#include <gtest/gtest.h>

namespace engram {
namespace {

const std::string kToken(64, 'a');
constexpr int kPort = 5174;

HttpRequest Request(std::string method, std::initializer_list<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.Method = std::move(method);
  r.Path = "/api/records";
  for (const auto& [k, v] : headers) r.Headers.emplace(k, v);
  return r;
}

TEST(RequestGate, LocalTokenInHeaderOrCookie) {
  struct Case {
    const char* name;
    std::initializer_list<std::pair<std::string, std::string>> headers;
    bool ok;
  };
  const std::string other(64, 'b');
  Case cases[] = {
      {"header", {{"x-engram-token", kToken}}, true},
      {"header wrong", {{"X-Engram-Token", other}}, false},
      {"header in other case of value", {{"X-Engram-Token", std::string(64, 'A')}}, false},
      {"header prefix only", {{"X-Engram-Token", kToken.substr(0, 63)}}, false},
      {"cookie among others", {{"Cookie", "a=1;; engram_token = " + kToken + " ;b=2"}}, true},
      {"cookie after a wrong one", {{"Cookie", "engram_token=" + other + "; engram_token=" + kToken}}, true},
      {"cookie of another name", {{"Cookie", "engram_tokenx=" + kToken}}, false},
      {"cookie name in other case", {{"Cookie", "Engram_Token=" + kToken}}, false},
      {"cookie without equals", {{"Cookie", "engram_token"}}, false},
      {"wrong header, right cookie", {{"X-Engram-Token", other}, {"Cookie", "engram_token=" + kToken}}, true},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasLocalToken(Request("GET", c.headers), kToken), c.ok);
  }
  // A token in the query is not an API credential.
  HttpRequest query_only = Request("GET", {});
  query_only.Query.emplace("token", kToken);
  EXPECT_FALSE(HasLocalToken(query_only, kToken));
  // An empty expected token matches nothing, not even an empty header.
  EXPECT_FALSE(HasLocalToken(Request("GET", {{"X-Engram-Token", ""}}), ""));
}

TEST(RequestGate, LoopbackHost) {
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"127.0.0.1:5174", true},
      {"LOCALHOST:5174", true},
      {"[::1]:5174", true},
      {" localhost:5174 ", true},
      {"localhost", false},           // no port means port 80
      {"127.0.0.1:5175", false},      // another port
      {"127.0.0.1:05174x", false},
      {"0.0.0.0:5174", false},
      {"127.0.0.2:5174", false},
      {"localhost.attacker.example:5174", false},  // DNS rebinding
      {"attacker.example:5174", false},
      {"localhost:5174@evil", false},
      {"::1:5174", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHost(std::string_view(c.host), kPort), c.ok);
  }
  EXPECT_FALSE(IsLoopbackHost(std::nullopt, kPort));
}

TEST(RequestGate, LoopbackOrigin) {
  struct Case {
    const char* origin;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:5174", true},
      {"http://LOCALHOST:5174", true},
      {"http://[::1]:5174", true},
      {"http://127.0.0.1:3000", true},   // another loopback port
      {"https://localhost", true},
      {"http://localhost/path?q", true},
      {"null", false},                   // sandboxed frames
      {"http://attacker.example", false},
      {"http://localhost.attacker.example:5174", false},
      {"http://127.0.0.1.attacker.example", false},
      {"http://localhost@attacker.example", false},
      {"http://0.0.0.0:5174", false},
      {"127.0.0.1:5174", false},         // not an absolute URI
      {"//127.0.0.1:5174", false},
      {"http://127.0.0.1:abc", false},
      {"http://[::1", false},
      {"http://evil@127.0.0.1:5174", false},    // userinfo, whichever side names us
      {"http://@localhost", false},
      {"http://user:pw@[::1]", false},
      {"http://127.0.0.1:65535", true},
      {"http://127.0.0.1:65536", false},        // not a TCP port
      {"http://127.0.0.1:99999", false},
      {"http://[::1]:70000", false},
      {"http://127.0.0.1:", true},              // an empty port is allowed by the URI grammar
      {"http://127.0.0.1:-1", false},
      {"http://[0:0:0:0:0:0:0:1]:5174", true},  // the loopback address spelled out
      {"http://[::2]", false},
      {"http://[::1]x", false},
      {"http://[::ffff:127.0.0.1]", false},     // an IPv4-mapped address is not the IPv6 loopback
      {"  http://localhost:5174  ", true},
      {"http:///localhost", false},             // empty authority
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(IsLoopbackOrigin(c.origin), c.ok);
  }
}

TEST(RequestGate, ChecksInOrder) {
  const std::string host = "127.0.0.1:5174";
  struct Case {
    const char* name;
    std::string method;
    std::initializer_list<std::pair<std::string, std::string>> headers;
    bool exempt;
    int status;  // 0: passes
  } cases[] = {
      {"no token before anything", "POST", {{"Host", "evil"}}, false, 401},
      {"foreign host", "GET", {{"X-Engram-Token", kToken}, {"Host", "evil:5174"}}, false, 403},
      {"missing host", "GET", {{"X-Engram-Token", kToken}}, false, 403},
      {"null origin", "GET", {{"X-Engram-Token", kToken}, {"Host", host}, {"Origin", "null"}}, false, 403},
      {"empty origin", "GET", {{"X-Engram-Token", kToken}, {"Host", host}, {"Origin", ""}}, false, 0},
      {"own origin", "GET", {{"X-Engram-Token", kToken}, {"Host", host}, {"Origin", "http://127.0.0.1:5174"}}, false, 0},
      {"post json any case", "POST", {{"X-Engram-Token", kToken}, {"Host", host}, {"Content-Type", "Application/JSON; charset=utf-8"}}, false, 0},
      {"post without type", "POST", {{"X-Engram-Token", kToken}, {"Host", host}}, false, 415},
      {"patch form", "PATCH", {{"X-Engram-Token", kToken}, {"Host", host}, {"Content-Type", "text/plain"}}, false, 415},
      {"multipart to capture", "POST", {{"X-Engram-Token", kToken}, {"Host", host}, {"Content-Type", "multipart/form-data; boundary=x"}}, true, 0},
      {"delete without type", "DELETE", {{"X-Engram-Token", kToken}, {"Host", host}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = CheckRequestGate(Request(c.method, c.headers), kToken, kPort, c.exempt);
    if (c.status == 0) {
      EXPECT_FALSE(answer.has_value());
    } else {
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->Status, c.status);
      EXPECT_EQ(answer->Body.rfind(R"({"error":)", 0), 0u);
    }
  }
}

TEST(RequestGate, RoutingPathDropsTrailingSlashes) {
  EXPECT_EQ(RoutingPath("/api/records//"), "/api/records");
  EXPECT_EQ(RoutingPath("/api/records"), "/api/records");
  EXPECT_EQ(RoutingPath("/"), "");
}

TEST(RequestGate, CookieValue) {
  EXPECT_EQ(LocalTokenCookieValue("abc"), "engram_token=abc; Path=/; HttpOnly; SameSite=Strict");
}

}  // namespace
}  // namespace engram
