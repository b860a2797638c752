// Every API request passes the gate before a route runs: the local token (header only), a
// loopback Host with exactly our port, our own origin when an Origin is sent, a JSON body for
// POST and PATCH (the capture route excepted) and a signed-in user (health excepted). Then
// the route table: exact paths, trailing slashes ignored, a wrong method ends at 404.

#include <gtest/gtest.h>

#include "accounts/auth_service.h"
#include "ai/ai_service.h"
#include "memory/memory_service.h"
#include "settings/app_config.h"
#include "web/api_fixture.h"
#include "web/local_api.h"
#include "web/request_gate.h"
#include "web/socket_client.h"

namespace engram::testing {
namespace {

class GateTest : public ApiTest {};

TEST_F(GateTest, TokenHostAndOrigin) {
  const std::string port = std::to_string(Port());
  const std::string token = "X-Engram-Token: " + Token() + "\r\n";
  const std::string host = HostHeader();
  std::string upper_token = Token();
  for (char& c : upper_token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::string target;
    std::string headers;
    int status;
  } cases[] = {
      {"token header", "/api/health", host + token, 200},
      {"token only in a cookie", "/api/health",
       host + "Cookie: theme=dark; ;  engram_token = " + Token() + " ; other=1\r\n", 401},
      {"token only in the query", "/api/health?token=" + Token(), host, 401},
      {"no token", "/api/health", host, 401},
      {"wrong token", "/api/health", host + "X-Engram-Token: " + std::string(64, 'a') + "\r\n",
       401},
      {"token in other letter case", "/api/health",
       host + "X-Engram-Token: " + upper_token + "\r\n", 401},
      {"cookie of another name", "/api/health", host + "Cookie: token=" + Token() + "\r\n", 401},
      {"token checked before Host", "/api/health", "Host: evil.example\r\n", 401},
      {"localhost in capitals", "/api/health", "Host: LOCALHOST:" + port + "\r\n" + token, 200},
      {"IPv6 loopback", "/api/health", "Host: [::1]:" + port + "\r\n" + token, 200},
      {"Host without port", "/api/health", "Host: 127.0.0.1\r\n" + token, 403},
      {"Host with another port", "/api/health",
       "Host: 127.0.0.1:" + std::to_string(Port() + 1) + "\r\n" + token, 403},
      {"foreign Host (DNS rebinding)", "/api/health", "Host: evil.example:" + port + "\r\n" + token,
       403},
      {"any-address Host", "/api/health", "Host: 0.0.0.0:" + port + "\r\n" + token, 403},
      {"no Host", "/api/health", token, 403},
      {"empty Origin", "/api/health", host + token + "Origin: \r\n", 200},
      {"page Origin", "/api/health", host + token + "Origin: http://127.0.0.1:" + port + "\r\n",
       200},
      {"loopback Origin on another port", "/api/health",
       host + token + "Origin: http://127.0.0.1:9\r\n", 403},
      {"another loopback name for our port", "/api/health",
       host + token + "Origin: http://localhost:" + port + "\r\n", 403},
      {"Origin null", "/api/health", host + token + "Origin: null\r\n", 403},
      {"foreign Origin", "/api/health", host + token + "Origin: https://evil.example\r\n", 403},
      {"foreign Origin naming loopback in its path", "/api/health",
       host + token + "Origin: https://evil.example/127.0.0.1\r\n", 403},
  };
  for (const auto& c : cases) {
    ApiReply reply = Send("GET", c.target, c.headers, "", true);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (c.status == 401) {
      EXPECT_EQ(reply.json().value("error", ""), kMissingTokenMessage) << c.name;
    }
    if (c.status == 403) {
      EXPECT_TRUE(reply.json().contains("error")) << c.name;
    }
  }
}

TEST_F(GateTest, HealthReply) {
  ApiReply reply = Get("/api/health");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(
      reply.body,
      R"({"status":"ok","ai_enabled":true,"ai_mode":"direct","ai_off_reason":null,"speech_to_text":true,)"
      R"("app":"engram"})");
  EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8");

  // Proxy mode counts as AI on even without a key.
  config_->Update([](Settings& s) {
    s.ApiKey = "";
    s.AiUseProxy = true;
  });
  EXPECT_TRUE(Get("/api/health").json()["ai_enabled"].get<bool>());
  config_->Update([](Settings& s) { s.AiUseProxy = false; });
  EXPECT_FALSE(Get("/api/health").json()["ai_enabled"].get<bool>());
}

// ai_mode says what processing will really use: ai_enabled alone reads "on" in proxy mode
// even when nobody is signed in, no key is set or the account server has no AI; the reason
// says why it is off, speech_to_text whether a recording can be transcribed.
TEST_F(GateTest, HealthSaysWhichAiProcessingUses) {
  struct Case {
    std::string name;
    bool proxy;
    std::string key;
    std::optional<std::string> session_token;
    AccountServerOffers offers;
    std::string mode;
    Json reason;
    bool speech;
  } cases[] = {
      {"key, direct", false, "sk-test", std::nullopt, {false, false}, "direct", nullptr, true},
      {"no key, direct", false, " ", "session", {}, "rules", "no_key", true},
      {"proxy, signed in", true, "", "session", {}, "proxy", nullptr, true},
      {"proxy, key but nobody signed in",
       true,
       "sk-test",
       std::nullopt,
       {},
       "rules",
       "signed_out",
       true},
      {"proxy, blank session token", true, "", "", {}, "rules", "signed_out", true},
      {"proxy, server without AI",
       true,
       "sk-test",
       "session",
       {false, false},
       "rules",
       "server_without_ai",
       false},
      {"proxy, server with AI only", true, "", "session", {true, false}, "proxy", nullptr, false},
  };
  for (const auto& c : cases) {
    config_->Update([&](Settings& s) {
      s.AiUseProxy = c.proxy;
      s.ApiKey = c.key;
    });
    AiService::SetProxyTokenProvider([t = c.session_token] { return t; });
    memory_->Ai().SetAccountServerOffers(c.offers);
    Json health = Get("/api/health").json();
    EXPECT_EQ(health.value("ai_mode", ""), c.mode) << c.name;
    EXPECT_EQ(health["ai_off_reason"], c.reason) << c.name;
    EXPECT_EQ(health["speech_to_text"], c.speech) << c.name;
  }
  AiService::SetProxyTokenProvider(nullptr);
  memory_->Ai().SetAccountServerOffers({});
}

TEST_F(GateTest, ContentTypes) {
  struct Case {
    std::string method;
    std::string target;
    std::string type;
    std::string body;
    int status;
  } cases[] = {
      {"POST", "/api/search", "application/json", R"({"query":" "})", 400},
      {"POST", "/api/search", "application/json; charset=utf-8", R"({"query":" "})", 400},
      {"POST", "/api/search", "APPLICATION/JSON; Charset=UTF-8", R"({"query":" "})", 400},
      {"POST", "/api/search", "", R"({"query":" "})", 415},
      {"POST", "/api/search", "text/plain", R"({"query":" "})", 415},
      {"POST", "/api/merge", "multipart/form-data; boundary=x", "", 415},
      {"PATCH", "/api/records/none", "", "{}", 415},
      {"POST", "/api/capture", std::string("multipart/form-data; boundary=") + kBoundary,
       CaptureBody("hello"), 202},
      {"POST", "/api/capture/", std::string("multipart/form-data; boundary=") + kBoundary,
       CaptureBody("again"), 202},
      // DELETE and GET never need a content type.
      {"DELETE", "/api/records/none", "", "", 404},
  };
  for (const auto& c : cases) {
    std::string headers = c.type.empty() ? "" : "Content-Type: " + c.type + "\r\n";
    ApiReply reply = Send(c.method, c.target, headers, c.body);
    EXPECT_EQ(reply.status, c.status)
        << c.method << " " << c.target << " " << c.type << ": " << reply.body;
    if (c.status == 415) {
      EXPECT_EQ(reply.json().value("error", ""), kJsonRequiredMessage);
    }
  }
}

TEST_F(GateTest, NobodySignedIn) {
  AuthService::ClearLocalAccountData();
  ASSERT_FALSE(AuthService::IsAuthenticated());
  EXPECT_EQ(Get("/api/health").status, 200);
  for (const char* target :
       {"/api/records", "/api/tags", "/api/export", "/api/records/x", "/api/relations/meta"}) {
    ApiReply reply = Get(target);
    EXPECT_EQ(reply.status, 401) << target;
    EXPECT_EQ(reply.json().value("error", ""), LocalApi::kNotSignedInMessage) << target;
  }
  EXPECT_EQ(Capture(CaptureBody("not stored")).status, 401);
  // The account prefix skips the sign-in check; the mail prefix does not.
  EXPECT_EQ(Get("/api/auth/me").status, 200);
  EXPECT_EQ(Get("/api/auth/me").json().value("logged_in", true), false);
  EXPECT_EQ(Get("/api/mail/inbox").status, 401);
  EXPECT_EQ(Get("/api/auth/no-such-route").json().value("error", ""), LocalApi::kNotFoundMessage);
  // The wrong token still comes first.
  EXPECT_EQ(Send("GET", "/api/records", HostHeader(), "", true).status, 401);
}

TEST_F(GateTest, RouteTable) {
  struct Case {
    std::string method;
    std::string target;
    int status;
  } cases[] = {
      {"GET", "/api/health/", 200},
      {"GET", "/api/health//", 200},
      {"GET", "/api/records/", 200},
      {"GET", "/api/tags/", 200},
      {"GET", "/api/relations/meta/", 200},
      {"GET", "/api/export/", 200},
      {"GET", "/api/HEALTH", 404},  // paths compare with case
      {"GET", "/api/search", 404},  // a POST route
      {"GET", "/api/merge", 404},
      {"GET", "/api/capture", 404},
      {"POST", "/api/health", 404},
      {"DELETE", "/api/records", 404},  // the list path is not a record path
      {"PUT", "/api/records/x", 404},   // no such record comes before the method
      {"GET", "/api/settings/", 200},
      {"PUT", "/api/settings", 404},  // a known path with another method
      {"GET", "/api/sync/now", 404},  // a POST route
      {"GET", "/api/chat/history/", 200},
      {"GET", "/api/chat", 404},  // a POST route
      {"GET", "/api/search/feedback/summary/", 200},
      {"GET", "/api/search/feedback", 404},  // a POST route
      {"GET", "/api/reminders/", 200},
      {"GET", "/api/reminders/done", 404},  // a POST route
      {"GET", "/api/kadrix/health/", 200},  // the sidecar is off: answered without it
      {"GET", "/api/kadrix/run", 404},      // a POST route
      {"GET", "/api/", 404},
      {"GET", "/api/nothing/here", 404},
      {"POST", "/api/relations/abc", 405},
      {"GET", "/api/relations/abc", 405},
  };
  for (const auto& c : cases) {
    std::string headers = c.method == "POST" ? "Content-Type: application/json\r\n" : "";
    ApiReply reply = Send(c.method, c.target, headers, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << ": " << reply.body;
  }
  EXPECT_EQ(Get("/api/search").json().value("error", ""), LocalApi::kNotFoundMessage);
}

TEST_F(GateTest, StaticFilesNeedNoGateAndHandOutNoCookie) {
  ApiReply page = Send("GET", "/?token=" + Token(), "", "", true);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html>");
  EXPECT_FALSE(page.Header("Set-Cookie"));
  EXPECT_EQ(Send("GET", "/app/some/page", "", "", true).body, "<!doctype html>");
  EXPECT_EQ(Send("POST", "/index.html", "", "", true).status, 405);
}

// What a page on another loopback port can send: a form post to the capture route (no
// preflight), with whatever cookie the browser adds. None of it is stored.
TEST_F(GateTest, CrossSiteWritesAreRefused) {
  const std::string form =
      std::string("Content-Type: multipart/form-data; boundary=") + kBoundary + "\r\n";
  const std::string cookie = "Cookie: engram_token=" + Token() + "\r\n";
  const std::string other_port = "Origin: http://127.0.0.1:8123\r\n";
  struct Case {
    std::string name;
    std::string target;
    std::string headers;
    int status;
  } cases[] = {
      {"form with the cookie, from another port", "/api/capture",
       HostHeader() + cookie + other_port + form, 401},
      {"form with the cookie, no Origin", "/api/capture", HostHeader() + cookie + form, 401},
      {"form with the token header, from another port", "/api/capture",
       HostHeader() + TokenHeader() + other_port + form, 403},
      {"form with the token in the query", "/api/capture?token=" + Token(),
       HostHeader() + other_port + form, 401},
  };
  for (const auto& c : cases) {
    ApiReply reply =
        Send("POST", c.target, c.headers, CaptureBody("planted by another site"), true);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
  }
  ASSERT_TRUE(WaitForBackground());
  EXPECT_EQ(Get("/api/records").body.find("planted"), std::string::npos);
}

// The gate answers from the request head: a refused upload is answered at once, without the
// server waiting for (or holding) its body.
TEST_F(GateTest, RefusedBeforeTheBodyIsRead) {
  const std::string head_lines =
      "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 16777216\r\n\r\n";
  struct Case {
    std::string name;
    std::string target;
    std::string headers;
    int status;
  } cases[] = {
      {"no token", "/api/capture", HostHeader(), 401},
      {"foreign Host", "/api/capture",
       "Host: evil.example:" + std::to_string(Port()) + "\r\n" + TokenHeader(), 403},
      {"other origin", "/api/capture",
       HostHeader() + TokenHeader() + "Origin: http://127.0.0.1:8123\r\n", 403},
      {"not JSON", "/api/search", HostHeader() + TokenHeader(), 415},
      {"static path", "/index.html", "", 405},
      {"relay without its token", "/kadrix-ai/chat/completions", HostHeader(), 401},
  };
  for (const auto& c : cases) {
    SocketClient client(Port());
    client.Send("POST " + c.target + " HTTP/1.1\r\n" + c.headers + head_lines);
    // The body never comes; the answer must not wait for it.
    ApiReply reply = ParseReply(client.ReadAll(std::chrono::seconds(20)));
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
  }
}

TEST_F(GateTest, FailingRouteIsLoggedAndAnswered500) {
  std::string id = CaptureText("a note to edit");
  // A JSON body that is not an object, a value of the wrong kind: the route fails.
  for (const char* body : {"[1,2]", R"({"title":5})", R"({"tags":["ok",7]})"}) {
    ApiReply reply = PatchJson("/api/records/" + id + "?token=" + Token(), body);
    EXPECT_EQ(reply.status, 500) << body;
    EXPECT_EQ(reply.json().value("error", ""), kServerFailureMessage);
  }
  std::string log = LogText();
  EXPECT_NE(log.find("API request failed: PATCH /api/records/" + id + ": engram::BodyShapeError"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(Token()), std::string::npos) << "the local token reached the log";
  // Nothing was written and the server goes on.
  ApiReply record = Get("/api/records/" + id);
  ASSERT_EQ(record.status, 200);
  EXPECT_NE(record.json()["title"], "5");
  EXPECT_EQ(Get("/api/health").status, 200);
}

}  // namespace
}  // namespace engram::testing
