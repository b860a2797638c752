// The real engram-server process: the account requests, the pass-through routes, the mail
// prefix, the AI proxy and the rate limits, over HTTP on 127.0.0.1.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "doubles/fake_ai_server.h"
#include "doubles/http_double.h"
#include "server_fixture.h"
#include "storage/sqlite.h"
#include "support/nested_json.h"
#include "support/wait_until.h"
#include "util/http_client.h"
#include "util/instant.h"
#include "util/json.h"
#include "util/text.h"

namespace engram {
namespace {

using testing::Answer;
using testing::EngramServerProcess;
using testing::FakeAiServer;
using testing::NestedArrays;
using testing::RawExchange;
using testing::ServerFixture;
using testing::TempDir;
using testing::WaitUntil;

// Each signal gets a server run of its own, started and stopped inside the loop, so exit code 0 is
// checked for SIGTERM and SIGINT separately.
TEST_F(ServerFixture, FirstLineNamesTheAddressAndStopSignalsEndCleanly) {
  for (int signal : {SIGTERM, SIGINT}) {
    Start();
    EXPECT_EQ(url_.rfind("http://127.0.0.1:", 0), 0u) << url_;
    EXPECT_NE(url_.substr(17), "0");
    // Only the text up to the first newline is compared, because codes may follow on standard
    // output later. SendCode depends on that same stream when no mail key is set.
    EXPECT_EQ(server_->Stdout().substr(0, server_->Stdout().find('\n')), "listening on " + url_);
    EXPECT_NE(server_->Stderr().find("standard output"), std::string::npos)
        << "says where codes go";
    EXPECT_EQ(Send("GET", "/api/server/info").status, 200);
    EXPECT_EQ(server_->Stop(signal), 0) << server_->Stderr();
  }
}

// Two cases are wrong on the command line and two in the environment; both kinds must end the same
// way, with no address announced, exit code 2 and a message that carries the program's name.
TEST_F(ServerFixture, BadOptionsAndSettingsAreRefusedWithAMessage) {
  struct Case {
    EngramServerProcess::Env env;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{}, {"--bogus"}},
      {{}, {"--session-lifetime", "soon"}},
      {{{"ENGRAM_SERVER_REGISTRATION", "maybe"}}, {}},
      {{{"ENGRAM_SERVER_AI_BASE_URL", "ftp://x/v1"}}, {}},
  };
  for (const auto& c : cases) {
    // The process is built directly and not through Start(), since here it has to fail before it
    // serves anything.
    EngramServerProcess p(DataDir(), c.env, c.args);
    EXPECT_TRUE(p.WaitForUrl().empty());
    EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 2);
    EXPECT_NE(p.Stderr().find("engram-server: "), std::string::npos);
  }
}

// One account goes through its whole life here, so the order of the steps matters: the counts near
// the end depend on how many sessions the earlier steps opened and closed.
TEST_F(ServerFixture, HappyPathsOfTheAccountRequests) {
  Start();
  // Registration with the code read from the server's output; the e-mail is normalised.
  Answer reg = Register("Ann@Example.com ", "ann.b", "correct horse");
  ASSERT_EQ(reg.status, 200) << reg.text;
  EXPECT_EQ(GetBool(reg.body, "success"), true);
  EXPECT_EQ(GetString(reg.body, "username"), "ann.b");
  EXPECT_EQ(GetString(reg.body, "email"), "ann@example.com");
  std::string id = GetString(reg.body, "id").value_or("");
  EXPECT_FALSE(id.empty());
  std::string token1 = GetString(reg.body, "token").value_or("");
  // 32 bytes are 256 bits, and base64url carries 6 bits a character: 256 / 6 rounds up to 43
  // characters when no padding is added.
  EXPECT_EQ(token1.size(), 43u) << "32 bytes in base64url";
  auto expires = ParseIsoToUtc(GetString(reg.body, "expires_at").value_or(""));
  ASSERT_TRUE(expires.has_value());
  // This is a lower bound and not the exact lifetime: a session that lasts more than 29 days
  // passes.
  EXPECT_GT(*expires, NowUtc() + std::chrono::hours(24 * 29));

  // Only the token's hash is kept.
  EXPECT_EQ(StoredState().find(token1), std::string::npos);

  // Sign-in by user name (ignoring case) and by e-mail (ignoring case).
  for (const char* account : {"ann.b", "ANN.B", "ANN@example.COM"}) {
    Answer a = Login(account, "correct horse");
    EXPECT_EQ(a.status, 200) << account << a.text;
    EXPECT_EQ(GetString(a.body, "id"), id);
    EXPECT_EQ(GetString(a.body, "email"), "ann@example.com");
  }
  Answer wrong = Login("ann.b", "wrong horse");
  Answer nobody = Login("nobody", "correct horse");
  ExpectJsonError(wrong, 401);
  ExpectJsonError(nobody, 401);
  // The two replies are compared as whole texts, because any difference would tell a caller which
  // user names exist.
  EXPECT_EQ(wrong.text, nobody.text) << "a wrong account and a wrong password answer alike";

  // Profile with a token.
  Answer profile = Send("GET", "/api/account/profile", "", token1);
  ASSERT_EQ(profile.status, 200) << profile.text;
  EXPECT_EQ(GetString(profile.body, "id"), id);
  EXPECT_EQ(GetString(profile.body, "username"), "ann.b");
  EXPECT_TRUE(ParseIsoToUtc(GetString(profile.body, "created_at").value_or("")).has_value());

  // Refresh moves the expiry on.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Answer refreshed = Send("GET", "/api/auth/session", "", token1);
  ASSERT_EQ(refreshed.status, 200) << refreshed.text;
  auto renewed = ParseIsoToUtc(GetString(refreshed.body, "expires_at").value_or(""));
  ASSERT_TRUE(renewed.has_value());
  // The comparison is strict, so an expiry that is merely sent back unchanged fails. The short
  // sleep before the refresh keeps the two times from falling into the same millisecond.
  EXPECT_GT(*renewed, *expires);

  // Sign-out ends exactly that token.
  std::string token2 = GetString(Login("ann.b", "correct horse").body, "token").value_or("");
  EXPECT_EQ(Send("POST", "/api/auth/logout", "", token1).status, 200);
  ExpectJsonError(Send("GET", "/api/auth/session", "", token1), 401);
  // A second sign-out with the same token is a 401 and not a quiet success, since the first one
  // ended the session that the token stood for.
  ExpectJsonError(Send("POST", "/api/auth/logout", "", token1), 401);
  EXPECT_EQ(Send("GET", "/api/auth/session", "", token2).status, 200);

  // Deletion needs the password; a wrong one leaves everything.
  std::string before = StoredState();
  // The token is good here and only the password is wrong, hence 403. A 401 on this path would
  // mean that the session itself was refused.
  ExpectJsonError(Post("/api/auth/delete", {{"password", "wrong horse"}}, token2), 403);
  EXPECT_EQ(StoredState(), before);
  Answer deleted = Post("/api/auth/delete", {{"password", "correct horse"}}, token2);
  EXPECT_EQ(deleted.status, 200) << deleted.text;
  EXPECT_EQ(Count("users"), 0);
  EXPECT_EQ(Count("sessions"), 0);
  // The deleted account's sessions are told apart from unknown ones, by a record that keeps
  // nothing of the account but its id and the tokens' hashes.
  ExpectJsonError(Send("GET", "/api/auth/session", "", token2), 410);
  // Five sessions were opened: one by registration, three by the sign-in loop and one for token2.
  // Signing out token1 ended the first, which leaves four to be recorded at the deletion.
  EXPECT_EQ(Count("deleted_sessions"), 4) << "the four sessions that were live";
  // The made-up token has the length of a real one, so it is refused for being unknown and not for
  // its shape. It must get 401, while a deleted account's token gets 410.
  ExpectJsonError(Send("GET", "/api/auth/session", "", std::string(43, 'A')), 401);
  ExpectJsonError(Login("ann.b", "correct horse"), 401);
}

TEST_F(ServerFixture, CodesVerifyWithoutUseAndAreUsedUpOnce) {
  Start();
  std::string code = SendCode("bo@example.com");
  ASSERT_EQ(code.size(), 6u);
  // Verify does not use the code up.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Post("/api/auth/verify-code", {{"email", "bo@example.com"}, {"code", code}}).status,
              200);
  // A taken user name leaves the code usable.
  ASSERT_EQ(Register("cy@example.com", "bo", "password one").status, 200);
  // "BO" clashes with the "bo" just registered, because user names are compared without regard to
  // case. After the 409 the same form is sent again with only the name changed, which works only
  // if the refusal left the code alone.
  Json form = {{"email", "bo@example.com"},
               {"username", "BO"},
               {"password", "password two"},
               {"code", code}};
  ExpectJsonError(Post("/api/auth/register", form), 409);
  form["username"] = "bo2";
  Answer reg = Post("/api/auth/register", form);
  ASSERT_EQ(reg.status, 200) << reg.text;
  // Replayed: used up by the registration, which took the e-mail.
  std::string before = StoredState();
  form["username"] = "bo3";
  // One spent code draws two different answers: registration meets the taken e-mail and says 409,
  // while verify-code finds no usable code and says 400.
  ExpectJsonError(Post("/api/auth/register", form), 409);
  ExpectJsonError(Post("/api/auth/verify-code", {{"email", "bo@example.com"}, {"code", code}}),
                  400);
  EXPECT_EQ(StoredState(), before);
  // The e-mail is taken now.
  std::string again = SendCode("bo@example.com");
  // The code is fresh and the name "bo3" is free, so the taken e-mail is the only ground left for
  // the 409.
  form["code"] = again;
  ExpectJsonError(Post("/api/auth/register", form), 409);
}

// Each racer has its own e-mail and its own valid code, so the user name is the only thing they
// can clash on. The codes are all fetched before the first thread starts, which lets the threads
// read the vector without a lock.
TEST_F(ServerFixture, RacingRegistrationsOfOneNameLeaveOneAccount) {
  Start();
  constexpr int kRacers = 4;
  std::vector<std::string> codes;
  for (int i = 0; i < kRacers; ++i)
    codes.push_back(SendCode("racer" + std::to_string(i) + "@example.com"));
  std::vector<std::future<int>> racers;
  for (int i = 0; i < kRacers; ++i) {
    // The index is captured by value because the loop goes on changing i while the racers run; the
    // rest is captured by reference and outlives them, as get() is called on each future below.
    racers.push_back(std::async(std::launch::async, [&, i] {
      // Every racer uses a client of its own, so the requests can overlap and do not share the
      // fixture's client across threads.
      HttpClient own(std::chrono::seconds(60));
      Json form = {{"email", "racer" + std::to_string(i) + "@example.com"},
                   {"username", "Racer"},
                   {"password", "password one"},
                   {"code", codes[i]}};
      return own
          .Send({"POST",
                 url_ + "/api/auth/register",
                 {{"Content-Type", "application/json"}},
                 DumpJson(form)})
          .status;
    }));
  }
  std::vector<int> statuses;
  for (auto& r : racers) statuses.push_back(r.get());
  // One 200 and three 409s add up to all four racers, so no request may end in another status such
  // as a 500 from a database conflict.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), kRacers - 1);
  // The losers must leave nothing behind: neither a user row nor a session.
  EXPECT_EQ(Count("users"), 1);
  EXPECT_EQ(Count("sessions"), 1);
}

TEST_F(ServerFixture, FiveWrongCodesEndTheCode) {
  Start();
  std::string fresh = SendCode("dee@example.com");
  // The guess must differ from the real code, whatever that is: for "000000" it becomes "000001",
  // for any other code it is "000000".
  std::string wrong = fresh == "000000" ? "000001" : "000000";
  for (int i = 0; i < 5; ++i)
    ExpectJsonError(Post("/api/auth/verify-code", {{"email", "dee@example.com"}, {"code", wrong}}),
                    400);
  // The right code comes sixth, after five wrong ones, and is refused too. Six checks stay under
  // the limit of ten a minute per address, so the answer is a 400 about the code and not a 429.
  Answer late = Post("/api/auth/verify-code", {{"email", "dee@example.com"}, {"code", fresh}});
  ExpectJsonError(late, 400);
  EXPECT_NE(GetString(late.body, "error").value_or("").find("send a new one"), std::string::npos);
}

TEST_F(ServerFixture, CodeLoginAndPasswordResetAnswerSessionReplies) {
  Start();
  ASSERT_EQ(Register("eve@example.com", "eve", "first password").status, 200);
  // Two more sessions are opened so that the reset further down has several to end, besides the
  // one from registration and the one from the code sign-in.
  std::string old1 = GetString(Login("eve", "first password").body, "token").value_or("");
  std::string old2 = GetString(Login("eve", "first password").body, "token").value_or("");

  std::string code = SendCode("eve@example.com");
  Answer login = Post("/api/auth/code-login", {{"email", "EVE@example.com"}, {"code", code}});
  ASSERT_EQ(login.status, 200) << login.text;
  EXPECT_EQ(GetString(login.body, "status"), "ok");
  EXPECT_EQ(GetString(login.body, "username"), "eve");
  std::string by_code = GetString(login.body, "token").value_or("");
  EXPECT_EQ(Send("GET", "/api/auth/session", "", by_code).status, 200);
  // Replayed code.
  Answer replay = Post("/api/auth/code-login", {{"email", "eve@example.com"}, {"code", code}});
  ExpectJsonError(replay, 400);
  EXPECT_EQ(GetString(replay.body, "status"), "error");

  // Reset: the new session works, every other one ends, only the new password signs in.
  std::string reset_code = SendCode("eve@example.com");
  Answer reset =
      Post("/api/auth/reset-password",
           {{"email", "eve@example.com"}, {"code", reset_code}, {"password", "second password"}});
  ASSERT_EQ(reset.status, 200) << reset.text;
  EXPECT_EQ(GetString(reset.body, "status"), "ok");
  std::string fresh = GetString(reset.body, "token").value_or("");
  EXPECT_EQ(Send("GET", "/api/auth/session", "", fresh).status, 200);
  for (const std::string& t : {old1, old2, by_code})
    ExpectJsonError(Send("GET", "/api/auth/session", "", t), 401);
  // Counting also covers the registration's session, whose token was not kept: four older sessions
  // are gone and the reset's own remains. The count has to come before the last sign-in, which
  // opens another.
  EXPECT_EQ(Count("sessions"), 1);
  ExpectJsonError(Login("eve", "first password"), 401);
  EXPECT_EQ(Login("eve", "second password").status, 200);

  // A code for an e-mail without an account signs nobody in.
  std::string stranger = SendCode("zed@example.com");
  // The code itself is right, so this is a 401 for the missing account, unlike the 400 that a
  // replayed code gets.
  Answer none = Post("/api/auth/code-login", {{"email", "zed@example.com"}, {"code", stranger}});
  ExpectJsonError(none, 401);
  EXPECT_EQ(GetString(none.body, "status"), "error");
}

TEST_F(ServerFixture, BadInputGetsAJsonErrorAndChangesNothingStored) {
  Start();
  Answer reg = Register("fay@example.com", "fay", "password one");
  ASSERT_EQ(reg.status, 200);
  std::string token = GetString(reg.body, "token").value_or("");
  std::string pending = SendCode("gus@example.com");
  std::string forged(43, 'A');
  // The snapshot is taken once the account, its session and a pending code exist, so the
  // comparison at the end would show damage to any of them. Anything that is meant to change
  // stored data belongs above this line.
  std::string before = StoredState();

  struct Case {
    const char* what;
    const char* method;
    const char* path;
    std::string body;
    std::string token;
    int status;
  };
  // The object is left open on purpose: each row adds a second copy of one key with a bad value
  // and then the closing brace. This relies on the later duplicate winning. If the first one won,
  // the body would be a valid registration with a live code and would not get the expected 400.
  const std::string valid_register =
      R"({"email":"gus@example.com","username":"gus","password":"password one","code":")" +
      pending + "\"";
  // The rows also fix the order of the checks. A forged token with a sound body is 401, while a
  // good token with no body is 400. The AI rows without a valid token expect 401 although this
  // server has no AI service, so the token is looked at before the 503 for a missing service.
  const Case cases[] = {
      {"not JSON", "POST", "/api/auth/login", "account=fay&password=x", "", 400},
      {"JSON but not an object", "POST", "/api/auth/login", "[\"fay\",\"password one\"]", "", 400},
      {"empty body", "POST", "/api/auth/register", "", "", 400},
      {"number for a text", "POST", "/api/auth/login", R"({"account":5,"password":"password one"})",
       "", 400},
      {"object for a text", "POST", "/api/auth/send-code", R"({"email":{"a":1}})", "", 400},
      {"nested past the limit", "POST", "/api/auth/login",
       R"({"account":"fay","password":"password one","x":)" + NestedArrays(100) + "}", "", 400},
      {"blank account", "POST", "/api/auth/login", R"({"account":"  ","password":"password one"})",
       "", 400},
      {"bad e-mail", "POST", "/api/auth/register", valid_register + R"(,"email":"gus@x"})", "",
       400},
      {"user name of one letter", "POST", "/api/auth/register",
       valid_register + R"(,"username":"g"})", "", 400},
      {"user name with a space", "POST", "/api/auth/register",
       valid_register + R"(,"username":"g s"})", "", 400},
      {"user name of 33", "POST", "/api/auth/register",
       valid_register + R"(,"username":")" + std::string(33, 'g') + "\"}", "", 400},
      {"password of 7", "POST", "/api/auth/register", valid_register + R"(,"password":"1234567"})",
       "", 400},
      {"password of blanks", "POST", "/api/auth/register",
       valid_register + R"(,"password":"         "})", "", 400},
      {"password of 129", "POST", "/api/auth/register",
       valid_register + R"(,"password":")" + std::string(129, 'p') + "\"}", "", 400},
      {"code of 5 digits", "POST", "/api/auth/verify-code",
       R"({"email":"gus@example.com","code":"12345"})", "", 400},
      {"code with letters", "POST", "/api/auth/code-login",
       R"({"email":"gus@example.com","code":"12a456"})", "", 400},
      {"reset with a short password", "POST", "/api/auth/reset-password",
       R"({"email":"fay@example.com","code":"123456","password":"short"})", "", 400},
      {"unknown path", "GET", "/api/nothing", "", "", 404},
      {"unknown auth path", "POST", "/api/auth/unknown", "{}", "", 404},
      {"GET on a POST path", "GET", "/api/auth/login", "", "", 405},
      {"POST on a GET path", "POST", "/api/auth/session", "{}", token, 405},
      {"AI path with GET", "GET", "/api/ai/v1/embeddings", "", token, 405},
      {"refresh without token", "GET", "/api/auth/session", "", "", 401},
      {"refresh with a forged token", "GET", "/api/auth/session", "", forged, 401},
      {"sign-out with a forged token", "POST", "/api/auth/logout", "", forged, 401},
      {"deletion with a forged token", "POST", "/api/auth/delete", R"({"password":"password one"})",
       forged, 401},
      {"deletion without a body", "POST", "/api/auth/delete", "", token, 400},
      {"profile without a token", "GET", "/api/account/profile", "", "", 401},
      {"AI without a token", "POST", "/api/ai/v1/chat/completions", R"({"model":"m"})", "", 401},
      {"AI with a forged token", "POST", "/api/ai/v1/embeddings", R"({"input":["x"]})", forged,
       401},
  };
  for (const Case& c : cases) {
    // All rows fail at the same source line, so the trace is what names the row in a failure
    // message.
    SCOPED_TRACE(c.what);
    ExpectJsonError(Send(c.method, c.path, c.body, c.token), c.status);
  }
  // Oversized: a body over 8 KiB, and a head over 16 KiB.
  ExpectJsonError(Send("POST", "/api/auth/login", std::string(8 * 1024 + 1, ' ')), 413);
  // This body is well-formed JSON and far over 8 KiB, so size alone is the ground for the 413. The
  // body of blanks before it is one byte over the limit and no JSON at all, and it must get 413
  // and not 400.
  std::string big_json = R"({"account":"fay","password":")" + std::string(70 * 1024, 'x') + "\"}";
  ExpectJsonError(Send("POST", "/api/auth/login", big_json), 413);
  Answer head =
      Send("GET", "/api/server/info", "", "", {{"X-Filler", std::string(17 * 1024, 'h')}});
  EXPECT_EQ(head.status, 431);
  EXPECT_EQ(StoredState(), before);
  // The session and the pending code still work.
  EXPECT_EQ(Send("GET", "/api/account/profile", "", token).status, 200);
  EXPECT_EQ(Post("/api/auth/verify-code", {{"email", "gus@example.com"}, {"code", pending}}).status,
            200);
}

// Three requests are sent in one piece over one connection. Only the last carries "Connection:
// close", so the first two must leave the connection open for what follows.
TEST_F(ServerFixture, PipelinedRequestsAreAnsweredInOrderAndGarbageGets400) {
  Start();
  std::string replies =
      RawExchange(url_,
                  "GET /api/server/info HTTP/1.1\r\nHost: a\r\n\r\n"
                  "POST /api/server/link HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                  "Content-Length: 2\r\n\r\n{}"
                  "GET /api/nothing HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  auto info = replies.find("HTTP/1.1 200");
  // The search starts one character past the first match, otherwise it would find the same status
  // line again. Should the first be missing, npos + 1 wraps to 0, and the first ASSERT below
  // reports it.
  auto link = replies.find("HTTP/1.1 200", info + 1);
  auto missing = replies.find("HTTP/1.1 404");
  ASSERT_NE(info, std::string::npos) << replies;
  ASSERT_NE(link, std::string::npos) << replies;
  ASSERT_NE(missing, std::string::npos) << replies;
  // Matching each body against the second status line ties it to its own reply: the info body must
  // come before that line and the link body after it.
  EXPECT_LT(replies.find("registration_open"), link);
  EXPECT_GT(replies.find("\"link\""), link);
  EXPECT_GT(missing, link);

  // The three inputs break at different stages of reading: the request line, the Content-Length
  // value, and the size of the first chunk in a body that has already begun.
  for (const char* garbage :
       {"BLAH\r\n\r\n", "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
        "POST /api/auth/login HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: "
        "chunked\r\n\r\nzz\r\n"}) {
    std::string reply = RawExchange(url_, garbage);
    EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << garbage << reply;
    EXPECT_NE(reply.find("\"success\":false"), std::string::npos) << reply;
  }
  // The broken connections must not have harmed the process, so an ordinary request has to work
  // afterwards.
  EXPECT_EQ(Send("GET", "/api/server/info").status, 200);
}

TEST_F(ServerFixture, MailPrefixAnswers404WhateverTheMethod) {
  Start();
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    for (const char* path : {"/api/mail", "/api/mail/inbox", "/api/mail/send?x=1"}) {
      // GET goes out without a body and the other methods with "{}". The paths cover the bare
      // prefix, something below it and a query string, so the answer cannot hang on an exact path.
      Answer a = Send(method, path, std::string(method) == "GET" ? "" : "{}");
      ExpectJsonError(a, 404);
      EXPECT_EQ(GetString(a.body, "error"), "This server has no mail API.")
          << method << " " << path;
    }
  }
}

TEST_F(ServerFixture, PassThroughRoutesDescribeTheServer) {
  struct Case {
    EngramServerProcess::Env env;
    bool open;
    std::string link;
    bool ai;
    bool speech_to_text;
  };
  // The second case only names addresses and the test starts no service there. The flags are still
  // expected to be true, since they tell what is configured and not what can be reached.
  const Case cases[] = {
      {{}, true, "", false, false},
      {{{"ENGRAM_SERVER_REGISTRATION", "closed"},
        {"ENGRAM_SERVER_PUBLIC_URL", "https://accounts.example.org"},
        {"ENGRAM_SERVER_AI_BASE_URL", "http://127.0.0.1:9/v1"},
        {"ENGRAM_SERVER_ASR_URL", "ws://127.0.0.1:9/asr"}},
       false,
       "https://accounts.example.org",
       true,
       true},
  };
  for (const Case& c : cases) {
    Start(c.env);
    Answer info = Send("GET", "/api/server/info");
    ASSERT_EQ(info.status, 200) << info.text;
    EXPECT_EQ(GetBool(info.body, "success"), true);
    EXPECT_EQ(GetBool(info.body, "registration_open"), c.open);
    // Neither case sets a mail key, so this is false for both; the test with RESEND_API_KEY covers
    // the true side.
    EXPECT_EQ(GetBool(info.body, "email_codes"), false);
    EXPECT_EQ(GetBool(info.body, "ai"), c.ai);
    EXPECT_EQ(GetBool(info.body, "speech_to_text"), c.speech_to_text);
    Answer link = Send("POST", "/api/server/link", "{}");
    ASSERT_EQ(link.status, 200);
    EXPECT_EQ(GetString(link.body, "link"), c.link);
    if (c.open) {
      // Without an e-mail key the code only goes to the output, and the answer says so.
      Answer code = Post("/api/auth/send-code", {{"email", "new@example.com"}});
      // The status is 200 although the text stands in the "error" field: on this route the field
      // also carries notices about success, so the status is what decides.
      ASSERT_EQ(code.status, 200) << code.text;
      EXPECT_EQ(GetString(code.body, "error"),
                "This server sends no e-mail: the code for new@example.com is in its output.");
    } else {
      // Closed: no code for a stranger, no registration.
      ExpectJsonError(Post("/api/auth/send-code", {{"email", "new@example.com"}}), 403);
      ExpectJsonError(Post("/api/auth/register", {{"email", "new@example.com"},
                                                  {"username", "newbie"},
                                                  {"password", "password one"},
                                                  {"code", "123456"}}),
                      403);
      EXPECT_EQ(Count("users"), 0);
    }
    server_->Stop(SIGTERM);
  }
}

TEST_F(ServerFixture, ShortLifetimesLetSessionsAndCodesExpire) {
  // One lifetime shortened at a time. Each session or code holds at first; the test then waits
  // until the expiry the server stored has passed (the server's clock is the test's) and sees
  // it refused.
  auto stored_expiry = [this](const char* sql) {
    // The expiry is read from the server's own database file while the server runs. The queries
    // give Unix milliseconds, the unit that the helper below compares with the clock.
    Connection c((dir_.path() / "data" / "server.db").string(), true);
    return c.QueryInt64(sql);
  };
  auto passed = [](std::int64_t unix_ms) {
    return WaitUntil([&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count() > unix_ms;
    });
  };

  Start({}, {"--session-lifetime", "2"});
  Answer reg = Register("hal@example.com", "hal", "password one");
  ASSERT_EQ(reg.status, 200) << reg.text;
  std::string token = GetString(reg.body, "token").value_or("");
  Answer profile = Send("GET", "/api/account/profile", "", token);  // reads without renewing
  ASSERT_EQ(profile.status, 200) << profile.text;
  ASSERT_TRUE(passed(stored_expiry("SELECT MAX(expires_at) FROM sessions")));
  ExpectJsonError(Send("GET", "/api/auth/session", "", token), 401);
  ExpectJsonError(Send("GET", "/api/account/profile", "", token), 401);
  // The first server is stopped before the next one starts, and the short session lifetime goes
  // with it. The account stays in the data directory, so the code requested next belongs to an
  // e-mail that has an account.
  ASSERT_EQ(server_->Stop(SIGTERM), 0);

  Start({}, {"--code-lifetime", "2"});
  std::string late_code = SendCode("hal@example.com");
  Answer checked =
      Post("/api/auth/verify-code", {{"email", "hal@example.com"}, {"code", late_code}});
  ASSERT_EQ(checked.status, 200) << checked.text;  // a check does not use the code up
  ASSERT_TRUE(
      passed(stored_expiry("SELECT expires_at FROM codes WHERE email = 'hal@example.com'")));
  // Since hal has an account and the code was good a moment ago, expiry is what makes this a 400;
  // an e-mail without an account would get 401.
  Answer expired =
      Post("/api/auth/code-login", {{"email", "hal@example.com"}, {"code", late_code}});
  ExpectJsonError(expired, 400);
  EXPECT_EQ(GetString(expired.body, "status"), "error");
}

TEST_F(ServerFixture, WithAnEmailKeyCodesGoOutByMailAndNeverOnTheOutput) {
  testing::HttpDouble mail;
  auto reply = [](int status, std::string body) {
    testing::ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  };
  // The replies are served in the order in which they are queued: the first send-code request is
  // accepted, the second refused.
  mail.Enqueue(reply(200, R"({"id":"m1"})"));
  mail.Enqueue(
      reply(422, R"({"name":"validation_error","message":"The domain is not verified."})"));
  Start({{"RESEND_API_KEY", "re_secret_key"},
         {"ENGRAM_SERVER_MAIL_FROM", "Engram <codes@example.org>"},
         {"ENGRAM_SERVER_MAIL_BASE_URL", mail.BaseUrl()}});
  EXPECT_EQ(GetBool(Send("GET", "/api/server/info").body, "email_codes"), true);
  // This is the reverse of the first test: with a mail key, the notice that codes go to standard
  // output must be missing.
  EXPECT_EQ(server_->Stderr().find("standard output"), std::string::npos);

  Answer sent_code = Post("/api/auth/send-code", {{"email", "lu@example.com"}});
  ASSERT_EQ(sent_code.status, 200);
  EXPECT_EQ(GetString(sent_code.body, "error"), "A code was sent to lu@example.com.");
  ASSERT_EQ(mail.RequestCount(), 1u);
  auto sent = mail.Requests()[0];
  EXPECT_EQ(sent.Path(), "/emails");
  EXPECT_EQ(sent.Header("authorization"), "Bearer re_secret_key");
  auto message = TryParseJson(sent.body).value_or(Json());
  EXPECT_EQ(GetString(message, "from"), "Engram <codes@example.org>");
  EXPECT_EQ(message["to"], Json::array({"lu@example.com"}));
  // The code is in the mail and nowhere in the server's output.
  std::string html = GetString(message, "html").value_or("");
  // The code is taken as six characters from the first digit in the HTML. This holds only while
  // the mail has no digit before the code, such as one in a style or a heading; the verify-code
  // call below would then fail.
  auto digits = html.find_first_of("0123456789");
  ASSERT_NE(digits, std::string::npos);
  std::string code = html.substr(digits, 6);
  EXPECT_EQ(Post("/api/auth/verify-code", {{"email", "lu@example.com"}, {"code", code}}).status,
            200);
  EXPECT_EQ(server_->Stdout().find(code), std::string::npos);
  EXPECT_EQ(server_->Stderr().find(code), std::string::npos);
  EXPECT_EQ(server_->Stderr().find("re_secret_key"), std::string::npos);

  // A refusal of the e-mail service is told to the user.
  Answer refused = Post("/api/auth/send-code", {{"email", "lu@example.com"}});
  ExpectJsonError(refused, 502);
  // The service's 422 becomes a 502 here, and the word "domain" shows that its own explanation
  // reaches the user.
  EXPECT_NE(GetString(refused.body, "error").value_or("").find("domain"), std::string::npos)
      << refused.text;
}

class AiProxyTest : public ServerFixture {
 protected:
  // Works once per data directory, because the name and e-mail are taken afterwards. A test that
  // restarts the server has to sign in as "ivy" to get another token.
  std::string SignedInToken() {
    Answer reg = Register("ivy@example.com", "ivy", "password one");
    EXPECT_EQ(reg.status, 200) << reg.text;
    return GetString(reg.body, "token").value_or("");
  }
  FakeAiServer ai_;
};

TEST_F(AiProxyTest, ForwardsWithTheServersKeyAndPassesTheAnswerBack) {
  // The extra slash at the end of the base URL is deliberate: the fake must still see
  // "/v1/embeddings" with no doubled slash.
  Start({{"ENGRAM_SERVER_AI_BASE_URL", ai_.BaseUrl() + "/"},
         {"ENGRAM_SERVER_AI_KEY", "server-key-123"}});
  std::string token = SignedInToken();

  // The body is later compared as text, so a proxy that parsed it and wrote it out again could
  // fail merely by changing the order of the keys.
  const std::string embed_body = R"({"model":"emb","input":["hello world","second"]})";
  Answer embedded = Send("POST", "/api/ai/v1/embeddings", embed_body, token);
  ASSERT_EQ(embedded.status, 200) << embedded.text;
  ASSERT_EQ(embedded.body["data"].size(), 2u);
  ai_.EnqueueChat(FakeAiServer::Chat("a reply"));
  const std::string chat_body =
      R"({"model":"m","temperature":0.2,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"stream":false})";
  Answer chat = Send("POST", "/api/ai/v1/chat/completions", chat_body, token);
  ASSERT_EQ(chat.status, 200) << chat.text;
  EXPECT_EQ(chat.body["choices"][0]["message"]["content"], "a reply");

  auto requests = ai_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Path(), "/v1/embeddings");
  EXPECT_EQ(requests[0].body, embed_body) << "forwarded as it came";
  EXPECT_EQ(requests[1].Path(), "/v1/chat/completions");
  EXPECT_EQ(requests[1].body, chat_body);
  // The caller's token is good for this server only. The proxy must put its own key in its place,
  // and no other header may carry the token onward either.
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("authorization"), "Bearer server-key-123");
    for (const auto& [name, value] : r.headers)
      EXPECT_EQ(value.find(token), std::string::npos) << name;
  }

  // Upstream failures come back unchanged; a streamed request is refused before forwarding.
  ai_.EnqueueChat(FakeAiServer::Raw(429, R"({"error":{"message":"slow down"}})"));
  // The upstream's body is compared whole, since wrapping it in the server's own error form would
  // hide the message from the client.
  Answer limited = Send("POST", "/api/ai/v1/chat/completions", chat_body, token);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.text, R"({"error":{"message":"slow down"}})");
  // With the list emptied here, the zero at the end proves that none of the five refused requests
  // below reached the AI service.
  ai_.ClearRequests();
  ExpectJsonError(
      Send("POST", "/api/ai/v1/chat/completions", R"({"model":"m","stream":true})", token), 400);
  ExpectJsonError(Send("POST", "/api/ai/v1/embeddings", R"({"model":"m",)", token), 400);
  ExpectJsonError(Send("POST", "/api/ai/v1/embeddings", "[1]", token), 400);
  // Arrays nested 100000 deep must be turned down with a 400 and not exhaust the stack; the
  // request after this one shows that the process is still there.
  ExpectJsonError(Send("POST", "/api/ai/v1/embeddings",
                       R"({"model":"m","input":)" + NestedArrays(100000) + "}", token),
                  400);
  ExpectJsonError(Send("POST", "/api/ai/v1/embeddings", R"({"input":["x"]})", ""), 401);
  EXPECT_EQ(ai_.Requests().size(), 0u);
}

TEST_F(AiProxyTest, LargeBodiesUpToTheLimitPassAndLargerOnesAre413) {
  Start({{"ENGRAM_SERVER_AI_BASE_URL", ai_.BaseUrl()}});
  std::string token = SignedInToken();
  const std::string prefix = R"({"model":"m","messages":[{"role":"user","content":")";
  const std::string suffix = R"("}]})";
  // The filler is sized so that the whole body is exactly 16 MiB: prefix and suffix take 51 + 4 =
  // 55 bytes, which leaves 16777161 letters out of 16777216.
  std::string fits =
      prefix + std::string(16 * 1024 * 1024 - prefix.size() - suffix.size(), 'a') + suffix;
  Answer ok = Send("POST", "/api/ai/v1/chat/completions", fits, token);
  EXPECT_EQ(ok.status, 200) << ok.text.substr(0, 200);
  ASSERT_EQ(ai_.ChatCount(), 1u);
  EXPECT_EQ(ai_.ChatRequests()[0].body.size(), fits.size());
  EXPECT_EQ(ai_.ChatRequests()[0].Header("authorization"), "") << "no key configured: none sent";
  // Here the filler alone is 16 MiB, so the body is 55 bytes over the limit. The chat count after
  // it must stay at 1, which means the refusal comes before any forwarding.
  std::string over = prefix + std::string(16 * 1024 * 1024, 'a') + suffix;
  ExpectJsonError(Send("POST", "/api/ai/v1/chat/completions", over, token), 413);
  EXPECT_EQ(ai_.ChatCount(), 1u);
}

TEST_F(AiProxyTest, WithoutAServiceAnswers503AndAnUnreachableOne502) {
  Start();
  std::string token = SignedInToken();
  Answer none = Send("POST", "/api/ai/v1/embeddings", R"({"input":["x"]})", token);
  ExpectJsonError(none, 503);
  EXPECT_EQ(GetString(none.body, "error"), "This server has no AI service.");
  server_->Stop(SIGTERM);

  // A port that nothing listens on: the fake's own, once it is gone.
  std::string gone;
  {
    // The inner block matters: the fake has to be destroyed before the server is started with its
    // address, or the call would find it still listening.
    FakeAiServer short_lived;
    gone = short_lived.BaseUrl();
  }
  Start({{"ENGRAM_SERVER_AI_BASE_URL", gone}});
  // The account outlives the restart, so a sign-in is enough to get a new token.
  token = GetString(Login("ivy", "password one").body, "token").value_or("");
  ExpectJsonError(Send("POST", "/api/ai/v1/embeddings", R"({"input":["x"]})", token), 502);
}

TEST_F(AiProxyTest, ASlowUpstreamStallsNoOtherRequestAndStoppingCutsItShort) {
  Start({{"ENGRAM_SERVER_AI_BASE_URL", ai_.BaseUrl()}});
  std::string token = SignedInToken();
  ai_.EnqueueChat(FakeAiServer::Hang());
  auto slow = std::async(std::launch::async, [&] {
    HttpClient own(std::chrono::seconds(60));
    HttpClientRequest r{
        "POST",
        url_ + "/api/ai/v1/chat/completions",
        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
        R"({"model":"m","messages":[]})"};
    // When the server stops, the connection may simply be cut. The exception is turned into -1
    // here, as it would otherwise be thrown again by get() and fail the test.
    try {
      return own.Send(r).status;
    } catch (const HttpError&) {
      return -1;
    }
  });
  // The requests below prove something only once the slow call has really reached the upstream, so
  // the test waits for that first.
  ASSERT_TRUE(ai_.WaitForRequests(1));
  // Other requests are answered while the upstream call hangs.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Send("GET", "/api/server/info").status, 200);
  EXPECT_EQ(Send("GET", "/api/account/profile", "", token).status, 200);
  // A wait of zero only asks whether the call has ended. It has not, so the answers above did come
  // while it was hanging.
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Stopping does not wait for the hanging service.
  EXPECT_EQ(server_->Stop(SIGTERM, std::chrono::seconds(30)), 0) << server_->Stderr();
  // Both endings are allowed: the server may still get a 502 out before it exits, or the
  // connection may break first.
  int status = slow.get();
  EXPECT_TRUE(status == 502 || status == -1) << status;
}

TEST_F(ServerFixture, WrongPasswordsSlowTheirAddressDownButNotTheOwnerElsewhere) {
  // Behind a proxy the test names as trusted, each request says which client it is.
  Start({}, {"--trusted-proxy", "127.0.0.1"});
  ASSERT_EQ(Register("jo@example.com", "jo", "password one").status, 200);
  std::string token = GetString(Login("jo", "password one").body, "token").value_or("");
  auto from = [](const char* address) { return HttpHeaders{{"X-Forwarded-For", address}}; };
  auto login = [&](const char* account, const char* password, const char* address) {
    return Send("POST", "/api/auth/login",
                DumpJson(Json{{"account", account}, {"password", password}}), "", from(address));
  };
  // Five failures against the account from one address, by sign-in and by deletion, are answered
  // as such; after the fifth that address waits, even with the right password.
  for (int i = 0; i < 3; ++i) ExpectJsonError(login("jo", "wrong password", "203.0.113.7"), 401);
  for (int i = 0; i < 2; ++i)
    ExpectJsonError(
        Send("POST", "/api/auth/delete", R"({"password":"wrong"})", token, from("203.0.113.7")),
        403);
  // Three failed sign-ins and two failed deletions make five, so both ways share one count. "JO"
  // meets the same count as "jo", and the right password does not help. Only three sign-ins came
  // from this address before, so the limit of ten is not what answers.
  ExpectJsonError(login("JO", "password one", "203.0.113.7"), 429);
  ExpectJsonError(Send("POST", "/api/auth/delete", R"({"password":"password one"})", token,
                       from("203.0.113.7")),
                  429);
  EXPECT_EQ(Count("users"), 1);
  // The owner elsewhere signs in as ever.
  EXPECT_EQ(login("jo", "password one", "198.51.100.9").status, 200);
  // Ten sign-ins a minute per address, whatever the account.
  for (int i = 0; i < 10; ++i)
    ExpectJsonError(login(("other" + std::to_string(i)).c_str(), "password one", "192.0.2.1"), 401);
  // The ten failures were spread over ten different names, so no account came near five. The
  // eleventh sign-in is refused because of its address alone, and the next line shows that another
  // address is free.
  ExpectJsonError(login("other-x", "password one", "192.0.2.1"), 429);
  EXPECT_EQ(login("jo", "password one", "192.0.2.2").status, 200);
}

TEST_F(ServerFixture, CodesAreLimitedPerEmailAndPerAddress) {
  Start();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Post("/api/auth/send-code", {{"email", "kim@example.com"}}).status, 200);
  // The different case must not open a fresh allowance: this counts as the sixth code for the same
  // e-mail.
  Answer sixth = Post("/api/auth/send-code", {{"email", "KIM@example.com"}});
  ExpectJsonError(sixth, 429);
  std::vector<std::string> codes;
  for (int i = 0; i < 15; ++i) {
    std::string email = "k" + std::to_string(i) + "@example.com";
    codes.push_back(SendCode(email));
  }
  // Gives a well-formed code that is sure to be wrong for the e-mail numbered i, so that each
  // check fails on its value and not on its shape.
  auto wrong = [&](int i) { return codes[i] == "000000" ? "111111" : "000000"; };
  // This e-mail has had no code yet, so its own limit cannot be the ground. Five codes for kim and
  // fifteen for the others make twenty from this address, and the next is refused.
  ExpectJsonError(Post("/api/auth/send-code", {{"email", "fresh@example.com"}}), 429);
  EXPECT_EQ(Count("codes"), 16) << "one code per e-mail";

  // Checks: ten a minute per address across verify, code sign-in and reset.
  for (int i = 0; i < 4; ++i)
    ExpectJsonError(
        Post("/api/auth/verify-code", {{"email", "k1@example.com"}, {"code", wrong(1)}}), 400);
  // The wrong checks are spread over several e-mails, four for k1 and three each for k2 and k3, so
  // no code reaches its own end at five.
  for (int i = 0; i < 3; ++i)
    ExpectJsonError(Post("/api/auth/code-login", {{"email", "k2@example.com"}, {"code", wrong(2)}}),
                    400);
  for (int i = 0; i < 3; ++i)
    ExpectJsonError(
        Post("/api/auth/reset-password",
             {{"email", "k3@example.com"}, {"code", wrong(3)}, {"password", "password one"}}),
        400);
  // 4 + 3 + 3 checks make ten, so this is the eleventh and gets 429. The code for k4 is untouched
  // until now, which shows that the count goes by address across all three routes.
  ExpectJsonError(Post("/api/auth/verify-code", {{"email", "k4@example.com"}, {"code", wrong(4)}}),
                  429);
}

}  // namespace
}  // namespace engram
