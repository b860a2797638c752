/*
 * Tests the checks that a request must pass before the API handles it: the token header, a
 * loopback Host, the page's own Origin and the content type of a body. HasLocalToken,
 * IsLoopbackHost and IsOwnOrigin are each tried with tables of single values. ChecksInOrder then
 * runs CheckRequestGate over whole requests made by Request and compares the refusal's status, or
 * expects no answer when the request may pass. The tests share one token, origin and port as
 * constants.
 */
#include "web/request_gate.h"

#include <gtest/gtest.h>

namespace engram {
namespace {

const std::string kToken(64, 'a');
constexpr int kPort = 5174;
// Ends in a slash, while the Origin header a browser sends has none; IsOwnOrigin has to match the
// two all the same.
constexpr std::string_view kOwnOrigin = "http://127.0.0.1:5174/";
// Must stay below kToken: variables in one file are initialised in the order of their definition,
// and kToken is built at run time.
const GateExpectation kExpected{kToken, kOwnOrigin, kPort};

HttpRequest Request(std::string method,
                    std::initializer_list<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.Method = std::move(method);
  r.Path = "/api/records";
  for (const auto& [k, v] : headers) r.Headers.emplace(k, v);
  return r;
}

// Only the header carries the token: a cookie reaches every loopback port (any local server
// could replay it), and the query is how the page learns it, not an API credential.
TEST(RequestGate, LocalTokenOnlyInTheHeader) {
  // The initializer_list only points at its elements. They live as long as the cases array because
  // each list is written in place inside its braces.
  struct Case {
    const char* name;
    std::initializer_list<std::pair<std::string, std::string>> headers;
    bool ok;
  };
  // As long as kToken, so its refusal must come from comparing the characters and not the length.
  const std::string other(64, 'b');
  Case cases[] = {
      {"header", {{"x-engram-token", kToken}}, true},
      {"header wrong", {{"X-Engram-Token", other}}, false},
      {"header in other case of value", {{"X-Engram-Token", std::string(64, 'A')}}, false},
      {"header prefix only", {{"X-Engram-Token", kToken.substr(0, 63)}}, false},
      {"cookie only", {{"Cookie", "engram_token=" + kToken}}, false},
      {"cookie among others", {{"Cookie", "a=1;; engram_token = " + kToken + " ;b=2"}}, false},
      {"wrong header, right cookie",
       {{"X-Engram-Token", other}, {"Cookie", "engram_token=" + kToken}},
       false},
      {"right header beside a cookie",
       {{"X-Engram-Token", kToken}, {"Cookie", "engram_token=" + other}},
       true},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasLocalToken(Request("GET", c.headers), kToken), c.ok);
  }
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
      {"localhost", false},       // no port means port 80
      {"127.0.0.1:5175", false},  // another port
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
  // A request without a Host field is refused just like one with an empty Host.
  EXPECT_FALSE(IsLoopbackHost(std::nullopt, kPort));
}

// A page on any other origin is refused, other loopback ports and names included: a form it
// posts needs no preflight, so the Origin is all that tells its request from the page's.
TEST(RequestGate, OriginMustBeOurOwn) {
  // The comparison takes the whole text and minds letter case. The ports 51740 and 517 guard
  // against a prefix match in either direction.
  struct Case {
    const char* origin;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:5174", true},
      {"http://127.0.0.1:3000", false},  // another loopback port
      {"http://127.0.0.1:8123", false},
      {"https://127.0.0.1:5174", false},  // another scheme
      {"http://localhost:5174", false},   // another name for the host is another origin
      {"http://[::1]:5174", false},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1:5174/", false},  // not an origin's serialisation
      {"http://127.0.0.1:51740", false},
      {"http://127.0.0.1:517", false},
      {"HTTP://127.0.0.1:5174", false},
      {"null", false},  // sandboxed frames
      {"http://attacker.example", false},
      {"http://127.0.0.1:5174.attacker.example", false},
      {"http://evil@127.0.0.1:5174", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(IsOwnOrigin(c.origin, kOwnOrigin), c.ok);
  }
  // The expected origin may be given with or without its trailing slash.
  EXPECT_TRUE(IsOwnOrigin("http://127.0.0.1:5174", "http://127.0.0.1:5174"));
  // Once its slash is dropped, "/" is empty as well. Two empty texts are equal but must not count
  // as a match.
  EXPECT_FALSE(IsOwnOrigin("", ""));
  EXPECT_FALSE(IsOwnOrigin("/", "/"));
}

// A missing token answers 401 even when the Host or the Origin is wrong too. An absent or empty
// Origin passes the gate, although IsOwnOrigin refuses the empty text, so the gate has to skip
// that check for it.
TEST(RequestGate, ChecksInOrder) {
  const std::string host = "127.0.0.1:5174";
  struct Case {
    const char* name;
    std::string method;
    std::initializer_list<std::pair<std::string, std::string>> headers;
    // True lets a body through that is not JSON: the multipart POST passes with it, while the
    // text/plain PATCH without it gets 415. DELETE needs no content type either way.
    bool exempt;
    int status;  // 0: passes
  } cases[] = {
      {"no token before anything", "POST", {{"Host", "evil"}}, false, 401},
      {"foreign host", "GET", {{"X-Engram-Token", kToken}, {"Host", "evil:5174"}}, false, 403},
      {"missing host", "GET", {{"X-Engram-Token", kToken}}, false, 403},
      {"null origin",
       "GET",
       {{"X-Engram-Token", kToken}, {"Host", host}, {"Origin", "null"}},
       false,
       403},
      {"empty origin",
       "GET",
       {{"X-Engram-Token", kToken}, {"Host", host}, {"Origin", ""}},
       false,
       0},
      {"own origin",
       "GET",
       {{"X-Engram-Token", kToken}, {"Host", host}, {"Origin", "http://127.0.0.1:5174"}},
       false,
       0},
      {"other loopback port",
       "GET",
       {{"X-Engram-Token", kToken}, {"Host", host}, {"Origin", "http://127.0.0.1:8123"}},
       false,
       403},
      {"form from another port with the cookie",
       "POST",
       {{"Cookie", "engram_token=" + kToken},
        {"Host", host},
        {"Origin", "http://127.0.0.1:8123"},
        {"Content-Type", "multipart/form-data; boundary=x"}},
       true,
       401},
      {"post json any case",
       "POST",
       {{"X-Engram-Token", kToken},
        {"Host", host},
        {"Content-Type", "Application/JSON; charset=utf-8"}},
       false,
       0},
      {"post without type", "POST", {{"X-Engram-Token", kToken}, {"Host", host}}, false, 415},
      {"patch form",
       "PATCH",
       {{"X-Engram-Token", kToken}, {"Host", host}, {"Content-Type", "text/plain"}},
       false,
       415},
      {"multipart to capture",
       "POST",
       {{"X-Engram-Token", kToken},
        {"Host", host},
        {"Content-Type", "multipart/form-data; boundary=x"}},
       true,
       0},
      {"delete without type", "DELETE", {{"X-Engram-Token", kToken}, {"Host", host}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = CheckRequestGate(Request(c.method, c.headers), kExpected, c.exempt);
    if (c.status == 0) {
      EXPECT_FALSE(answer.has_value());
    } else {
      // ASSERT leaves the test on failure, so the lines below never read an empty answer.
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->Status, c.status);
      // Searching backwards from position 0 can only match at the start, so 0 means that the body
      // begins with the JSON error field.
      EXPECT_EQ(answer->Body.rfind(R"({"error":)", 0), 0u);
    }
  }
}

// All trailing slashes go, including the root's only one, so code that matches the root must
// compare with the empty text.
TEST(RequestGate, RoutingPathDropsTrailingSlashes) {
  EXPECT_EQ(RoutingPath("/api/records//"), "/api/records");
  EXPECT_EQ(RoutingPath("/api/records"), "/api/records");
  EXPECT_EQ(RoutingPath("/"), "");
}

}  // namespace
}  // namespace engram
