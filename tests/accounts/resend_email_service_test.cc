/*
 * Checks the mail client against a local HTTP double: what it puts into the request, and which
 * text each kind of failure gives the user. A send returns a flag and a reason, and the reason is
 * empty on success. For an error reply the reason comes from the body if it holds a usable
 * message, otherwise from the status. Time-outs and cancellation share one text, and a failed
 * connection has its own. The two static helpers that translate and extract messages are also
 * tested directly.
 */
#include "util/resend_email_service.h"

#include <thread>

#include "accounts_fixture.h"
#include "doubles/http_double.h"
#include "settings/app_config.h"
#include "util/json.h"
#include "util/log.h"

namespace engram::testing {
namespace {

using ResendTest = AccountsTest;

TEST_F(ResendTest, BlankKeySendsNothing) {
  HttpDouble server;
  // An empty key and one of only blanks are both treated as no key, and the request count below
  // shows that the refusal comes before any network traffic.
  for (const char* key : {"", "   "}) {
    ResendEmailService mail(key, "a@b.example", server.BaseUrl());
    EXPECT_FALSE(mail.Enabled());
    auto [ok, reason] = mail.SendAsync("to@x.example", "s", "<p>h</p>");
    EXPECT_FALSE(ok);
    EXPECT_EQ(reason, ResendEmailService::kNotConfigured);
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(ResendTest, SendsOnePostWithBearerKeyAndOrderedBody) {
  HttpDouble server;
  server.Enqueue(Reply(200, R"({"id":"m1"})"));
  // Each argument needs tidying: the key is trimmed, the blank sender falls back to the default
  // one, and the extra slash must not turn the path into "//emails".
  ResendEmailService mail("  re_secret_key  ", "   ", server.BaseUrl() + "/");
  auto [ok, reason] = mail.SendAsync("  to@x.example ", "Subject", "<b>code</b>");
  EXPECT_TRUE(ok);
  EXPECT_EQ(reason, "");
  ASSERT_EQ(server.RequestCount(), 1u);
  auto req = server.Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.Path(), "/emails");
  EXPECT_EQ(req.Header("authorization"), "Bearer re_secret_key");
  EXPECT_NE(req.Header("content-type").find("application/json"), std::string::npos);
  auto body = Json::parse(req.body);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  // The order is part of the check. A JSON type that sorts its keys would give from, html,
  // subject, to and fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"from", "to", "subject", "html"}));
  EXPECT_EQ(body["from"], Settings::kDefaultResendFrom);
  EXPECT_EQ(body["to"], Json::array({"to@x.example"}));
  EXPECT_EQ(body["html"], "<b>code</b>");
}

// A non-blank "message" is preferred, then "error". A text that Localize knows is replaced by its
// translation; another one gets the prefix "E-mail service: " and is cut after 120 characters, so
// of the 300 letters 120 and an ellipsis remain. Without any text the status picks the reason,
// with 401 and 403 sharing one.
TEST_F(ResendTest, FailureReasons) {
  std::string long_message(300, 'q');
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {"422 with a message", 422, R"({"statusCode":422,"message":"Bad thing happened","name":"x"})",
       "E-mail service: Bad thing happened"},
      {"message under error only", 400, R"({"error":"Something odd"})",
       "E-mail service: Something odd"},
      {"blank message falls back to error", 400, R"({"message":"  ","error":"Other"})",
       "E-mail service: Other"},
      {"known message is localized", 403, R"({"message":"API key is invalid"})",
       *ResendEmailService::Localize("API key is invalid")},
      {"empty body 429", 429, "", "Too many e-mails were sent; please try again later."},
      {"empty body 401", 401, "", "The e-mail service rejected the API key."},
      {"empty body 403", 403, "", "The e-mail service rejected the API key."},
      {"empty body 422", 422, "", "The e-mail service rejected the request."},
      {"empty body 500", 500, "", "The e-mail service answered with status 500."},
      {"long message cut", 400, "{\"message\":\"" + long_message + "\"}",
       "E-mail service: " + long_message.substr(0, 120) + "…"},
      {"escaped quote ends nowhere early", 400, R"({"message":"say \"hi\" now","x":"y"})",
       "E-mail service: say \"hi\" now"},
  };
  for (const auto& c : cases) {
    // A new double per case, so a queued reply cannot carry over into the next one.
    HttpDouble server;
    server.Enqueue(Reply(c.status, c.body));
    ResendEmailService mail("re_k", "a@b.example", server.BaseUrl());
    auto [ok, reason] = mail.SendAsync("to@x.example", "s", "h");
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(reason, c.expected) << c.name;
  }
}

// Matching ignores case and does not need the words in one order: "Invalid API key provided" and
// "The API key is INVALID" both give rule 1. The text on the `from` field also mentions an email
// address, yet it must come out as rule 5 and not as the recipient rule 3.
TEST_F(ResendTest, LocalizeRules) {
  struct Case {
    const char* message;
    int rule;  // 0: none
  } cases[] = {
      {"Invalid API key provided", 1},
      {"The API key is INVALID", 1},
      {"The example.com domain is not verified. Please add and verify your domain.", 2},
      {"You need to verify a domain first", 2},
      {"You can only send testing emails to your own email address (me@x.io).", 3},
      {"Invalid `to` field.", 3},
      {"Rate limit exceeded", 4},
      {"Too many requests, slow down", 4},
      {"You have reached your daily quota", 4},
      {"Invalid `from` field. The email address needs to follow the `email@example.com` format.",
       5},
      {"Unknown sender", 5},
      {"Something else entirely", 0},
      {"", 0},
  };
  // The expected texts are fetched with one short trigger phrase per rule, so rewording a
  // translation does not break the test. Index 0 stays empty because rule 0 means no match.
  std::string texts[6];
  texts[1] = *ResendEmailService::Localize("invalid api key");
  texts[2] = *ResendEmailService::Localize("verify a domain");
  texts[3] = *ResendEmailService::Localize("recipient");
  texts[4] = *ResendEmailService::Localize("rate limit");
  texts[5] = *ResendEmailService::Localize("from");
  for (const auto& c : cases) {
    auto got = ResendEmailService::Localize(c.message);
    if (c.rule == 0) {
      EXPECT_FALSE(got.has_value()) << c.message;
    } else {
      EXPECT_EQ(got, std::optional<std::string>(texts[c.rule])) << c.message;
    }
  }
}

TEST_F(ResendTest, ExtractJsonString) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {"", std::nullopt},
      {R"({"message": "spaced"})", std::nullopt},  // no white space allowed after the colon
      {R"({"message":"a\nb\tc\/d\\e"})", "a\nb\tc/d\\e"},
      {R"({"message":"\u00e9"})", "u00e9"},
      {R"({"message":"no end)", "no end"},
      {R"({"outer":{"message":"nested"},"message":"later"})", "nested"},
      {"{\"message\":\"trailing\\", "trailing\\"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResendEmailService::ExtractJsonString(c.text, "message"), c.expected) << c.text;
}

TEST_F(ResendTest, SlowServiceEndsWithTheTimeOutText) {
  HttpDouble server;
  ScriptedReply slow = Reply(200, "{}");
  // The reply takes 1500 ms and the client waits 200 ms, a margin wide enough for a slow machine.
  slow.delay = std::chrono::milliseconds(1500);
  server.Enqueue(slow);
  ResendEmailService mail("re_k", "a@b.example", server.BaseUrl(), std::chrono::milliseconds(200));
  auto [ok, reason] = mail.SendAsync("to@x.example", "s", "h");
  EXPECT_FALSE(ok);
  EXPECT_EQ(reason, ResendEmailService::kTimedOut);
}

TEST_F(ResendTest, CancelledSendEndsWithTheTimeOutText) {
  HttpDouble server;
  ScriptedReply slow = Reply(200, "{}");
  slow.delay = std::chrono::milliseconds(1500);
  server.Enqueue(slow);
  ResendEmailService mail("re_k", "a@b.example", server.BaseUrl());
  // The token fires after 100 ms, long before the reply. The caller gets the same text as for a
  // time-out and cannot tell the two apart.
  CancellationSource source = CancellationSource::WithTimeout(std::chrono::milliseconds(100));
  auto [ok, reason] = mail.SendAsync("to@x.example", "s", "h", source.Token());
  EXPECT_FALSE(ok);
  EXPECT_EQ(reason, ResendEmailService::kTimedOut);
}

TEST_F(ResendTest, TransportFailureIsReportedAndLoggedWithoutTheKey) {
  int port;
  {
    // The double lives only inside this block. Its port is free again afterwards, so connecting to
    // it fails.
    HttpDouble closed;
    port = closed.Port();
  }
  ResendEmailService mail("re_very_secret", "a@b.example",
                          "http://127.0.0.1:" + std::to_string(port),
                          ResendEmailService::kDefaultTimeout, &LogInfo);
  auto [ok, reason] = mail.SendAsync("to@x.example", "s", "h");
  EXPECT_FALSE(ok);
  // Only the start is compared, because the part in parentheses depends on the error met.
  EXPECT_TRUE(reason.starts_with("Could not reach the e-mail service (")) << reason;
  std::string log = LogText();
  EXPECT_NE(log.find("Resend transport error"), std::string::npos);
  EXPECT_EQ(log.find("re_very_secret"), std::string::npos);
}

}  // namespace
}  // namespace engram::testing
