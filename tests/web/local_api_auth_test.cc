// The account routes, the account server's pass-through routes and the mail proxy, through
// the real loopback server: against the real engram-server for the flows, against a scripted
// double for replies the real server never gives.

#include <filesystem>
#include <map>

#include "accounts/auth_service.h"
#include "doubles/http_double.h"
#include "memory/memory_service.h"
#include "platform/external_opener.h"
#include "settings/app_config.h"
#include "settings/credential_store.h"
#include "storage/collected_files.h"
#include "storage/db.h"
#include "storage/item_repository.h"
#include "support/engram_server_process.h"
#include "support/nested_json.h"
#include "support/user_rows.h"
#include "util/text.h"
#include "web/api_fixture.h"
#include "web/local_api.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;

// Fixture for the account and mail routes. Each test starts with the app pointed at the scripted
// double, and a test that needs real account behaviour calls StartAccountServer, which points the
// setting at a separate server process instead. Requests go through the loopback helpers inherited
// from ApiTest, so a reply has passed through the app's own routing before it is checked. The
// tests then compare three places: the reply, the state held by AuthService, and what the double
// or the link opener recorded.
class AuthRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    opener_ = std::make_shared<HeadlessExternalOpener>();
    ExternalOpener::SetCurrent(opener_);
    // The double is the default target, so a test that scripts replies with Enqueue or SetHandler
    // needs no set-up of its own.
    UseServer(double_.BaseUrl());
  }
  void TearDown() override {
    // Background work is waited for first, so that none of it is still running when the opener is
    // taken away and the base fixture is torn down. The account server object goes last and
    // therefore outlives both steps.
    AuthService::WaitForBackgroundWork();
    ExternalOpener::SetCurrent(nullptr);
    ApiTest::TearDown();
    account_server_.reset();
  }
  // Changes the address in the live settings, so a test can switch servers midway. An empty string
  // means that no account server is configured, which the route table test relies on.
  void UseServer(const std::string& url) {
    config_->Update([&](Settings& s) { s.AuthServerUrl = url; });
  }
  // Keeps the server's data under the test's own directory, so accounts do not carry over between
  // tests. The fatal assertion ends just this helper and not the calling test; the setting then
  // still names the double.
  void StartAccountServer(EngramServerProcess::Env env = {}) {
    account_server_ =
        std::make_unique<EngramServerProcess>((dir_.path() / "account-server").string(), env);
    std::string url = account_server_->WaitForUrl();
    ASSERT_FALSE(url.empty()) << account_server_->Stderr();
    UseServer(url);
  }
  ApiReply Post(const std::string& target, const Json& body) {
    return PostJson(target, DumpJson(body));
  }
  std::string CodeFor(const std::string& email) {
    ApiReply sent = Post("/api/auth/send-code", {{"email", email}});
    EXPECT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(sent.json().value("ok", false), true) << sent.body;
    return account_server_->WaitForCode(ToLowerInvariant(Trim(email)));
  }

  HttpDouble double_;
  // Null until StartAccountServer runs; the tests that use the double leave it so.
  std::unique_ptr<EngramServerProcess> account_server_;
  // Shared with ExternalOpener, which lets a test read what was opened through the same object the
  // app calls.
  std::shared_ptr<HeadlessExternalOpener> opener_;
};

// One long flow, because each step builds on the state the previous one left: the remembered
// login, the account id and the session.
TEST_F(AuthRoutesTest, SignUpSignInAndOutThroughTheRoutesOnTheRealServer) {
  StartAccountServer();
  // The session seen here was put in place by the base fixture and did not come from the server
  // just started. Changing the server address does not end it.
  Json me = Get("/api/auth/me").json();
  EXPECT_EQ(me["logged_in"], true);
  EXPECT_EQ(me["id"], kApiUser);
  EXPECT_EQ(me["is_local"], false);
  EXPECT_EQ(me["email_enabled"], true);
  EXPECT_EQ(Post("/api/auth/logout", Json::object()).body, R"({"ok":true})");
  me = Get("/api/auth/me").json();
  // Compared as parsed JSON, so the order of keys is free, but a signed-out reply must still carry
  // each key, with null where there is no value.
  EXPECT_EQ(me, Json::parse(
                    R"({"logged_in":false,"id":null,"username":null,"email":null,"is_local":false,)"
                    R"("expires_at":null,"email_enabled":true,"signed_out_reason":null})"));

  // Registration with remember: signed in, the login remembered under the e-mail.
  std::string code = CodeFor("gil@example.org");
  // Checking a code does not use it up: the registration that follows sends the same code and
  // succeeds.
  ApiReply verified = Post("/api/auth/verify-code", {{"email", "gil@example.org"}, {"code", code}});
  EXPECT_EQ(verified.status, 200);
  EXPECT_EQ(verified.json()["valid"], true);
  ApiReply registered = Post("/api/auth/register", {{"email", "gil@example.org"},
                                                    {"username", "gil"},
                                                    {"password", "password-1"},
                                                    {"code", code},
                                                    {"remember", true}});
  ASSERT_EQ(registered.status, 200) << registered.body;
  Json reply = registered.json();
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["message"], AuthService::kRegisterSuccess);
  EXPECT_EQ(reply["me"]["logged_in"], true);
  EXPECT_EQ(reply["me"]["username"], "gil");
  EXPECT_EQ(reply["me"]["email"], "gil@example.org");
  EXPECT_TRUE(reply["me"]["expires_at"].is_string());
  // Kept to show that the later password sign-in and code sign-in both lead back to the same
  // account.
  const std::string gil = reply["me"]["id"];
  // The login is remembered under the e-mail address although a user name was registered too.
  EXPECT_EQ(Get("/api/auth/saved-login").body, R"({"remember":true,"account":"gil@example.org"})");

  // A refused sign-in: 400 with the server's text, the remembered login untouched.
  ApiReply wrong = Post("/api/auth/login",
                        {{"account", "gil"}, {"password", "password-2"}, {"remember", false}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.json()["ok"], false);
  EXPECT_FALSE(wrong.json()["message"].get<std::string>().empty());
  EXPECT_TRUE(wrong.json()["me"].is_null());
  // The refused request itself carried remember as false. That it is still true shows the choice
  // is applied only once a sign-in succeeds.
  EXPECT_EQ(Get("/api/auth/saved-login").json()["remember"], true);
  EXPECT_NE(LogText().find("Sign-in failed for account \"gil\""), std::string::npos);

  // A successful one without remember forgets it.
  ApiReply signed_in =
      Post("/api/auth/login",
           {{"account", "gil"}, {"password", "password-1"}, {"keep_logged_in", "false"}});
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  EXPECT_EQ(signed_in.json()["me"]["id"], gil);
  // The request sent keep_logged_in as the string "false" and not as a JSON boolean; it is read as
  // false all the same.
  EXPECT_FALSE(AuthService::KeepLoggedIn());
  // The successful request left remember out, which counts as false and clears the saved account
  // name.
  EXPECT_EQ(Get("/api/auth/saved-login").body, R"({"remember":false,"account":""})");
  // Searches the log after a registration and a sign-in that both carried this password.
  EXPECT_EQ(LogText().find("password-1"), std::string::npos);

  // Pass-throughs: read routes come back as the server gave them, without our token.
  ApiReply info = Get("/api/auth/server-info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.json()["registration_open"], true);
  // The app is signed in at this point, so the 401 comes from the account server, which got a
  // request without a token.
  EXPECT_EQ(Get("/api/auth/profile").status, 401);
  // The mail prefix: the server's 404 reaches the page as it is.
  ApiReply mail = Get("/api/mail/inbox?limit=5");
  EXPECT_EQ(mail.status, 404);
  EXPECT_EQ(mail.json()["success"], false);

  // Sign-in with a code adopts the server's session.
  Post("/api/auth/logout", Json::object());
  std::string login_code = CodeFor("gil@example.org");
  ApiReply code_login =
      Post("/api/auth/code-login", {{"email", "gil@example.org"}, {"code", login_code}});
  EXPECT_EQ(code_login.status, 200) << code_login.body;
  EXPECT_EQ(code_login.json()["status"], "ok");
  EXPECT_EQ(AuthService::CurrentUserId(), gil);
  // The token the page receives is the very one the app now holds for its own requests, so both
  // share one session.
  EXPECT_EQ(AuthService::SyncToken(), code_login.json()["token"].get<std::string>());
  EXPECT_EQ(Get("/api/auth/me").json()["logged_in"], true);
}

// The rows of one user in every table that has a user column, and the cached account.
std::map<std::string, std::int64_t> UserRows(const std::string& uid) {
  // The users table identifies a person by its id column, so it is counted by a query of its own
  // and added to the map under its table name.
  auto rows = RowsInUserTables(uid);
  auto c = Db::Open();
  auto st = c.Prepare("SELECT COUNT(*) FROM users WHERE id = :uid");
  st.Bind(":uid", uid);
  rows["users"] = st.Step() ? st.Int64(0) : 0;
  return rows;
}

// The account is first given data in each user table, then a refused deletion must leave it alone,
// and an accepted one must remove the rows, the vector file, the session and the remembered login.
TEST_F(AuthRoutesTest, DeletionOnTheRealServerErasesTheAccountOnlyWhenTheServerAgrees) {
  StartAccountServer();
  std::string code = CodeFor("hal@example.org");
  ApiReply registered = Post("/api/auth/register", {{"email", "hal@example.org"},
                                                    {"username", "hal"},
                                                    {"password", "password-1"},
                                                    {"code", code},
                                                    {"remember", true}});
  ASSERT_EQ(registered.status, 200) << registered.body;
  // Registration has signed the new user in, so the optional holds a value here.
  const std::string hal = *AuthService::CurrentUserId();
  // The fixture's repository is moved to the new account by hand, so that the count read through
  // it after the deletion concerns this account's records.
  memory_->Repo().SetScopeUserId(hal);
  std::string id = CaptureText("hal's note");
  ASSERT_FALSE(id.empty());
  // Something of the account in every table that has a user column.
  std::string other = CaptureText("hal's second note");
  // A relation needs two records, which is why a second note was captured.
  ASSERT_EQ(Post("/api/records/" + id + "/relations",
                 {{"to_record_id", other}, {"relation_type", "related"}})
                .status,
            200);
  ASSERT_EQ(Post("/api/chat",
                 {{"messages", Json::array({{{"role", "user"}, {"content", "what did I note?"}}})}})
                .status,
            200);
  ASSERT_EQ(Post("/api/search/feedback", {{"query", "note"}, {"verdict", "good"}}).status, 200);
  ASSERT_EQ(Delete("/api/records/" + CaptureText("hal's third note")).status, 200);  // a tombstone
  CollectedFiles::Record("meeting:/notes", "/notes/one.txt",
                         {hal, 1, 1, "f", CollectedFile::State::kStored});
  // Processing has to finish before the counts, since the rows and the vector file it writes are
  // part of what must later disappear.
  ASSERT_TRUE(WaitForBackground());
  // Proves that the later check for zero means something: a table that was empty from the start
  // would pass it without any erasing. A new table with a user column therefore needs a row
  // created above, or this loop fails.
  for (const auto& [table, n] : UserRows(hal)) EXPECT_GT(n, 0) << table;
  // The vector index lies outside the database in a file named after the user id, so erasing rows
  // alone would leave it behind.
  const auto vectors = dir_.path() / "vectors" / (hal + ".vectors.bin");
  EXPECT_TRUE(std::filesystem::exists(vectors));

  ApiReply refused = Post("/api/auth/delete", {{"password", "wrong-password"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_FALSE(refused.json().value("error", "").empty());
  // Three notes were captured and one of them was deleted, which leaves two rows in items. The
  // wrong password must not change that number.
  EXPECT_EQ(UserRows(hal).at("items"), 2);
  EXPECT_TRUE(AuthService::IsAuthenticated());

  ApiReply deleted = Post("/api/auth/delete", {{"password", "password-1"}});
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"ok":true})");
  EXPECT_EQ(memory_->Repo().Count(), 0);
  EXPECT_FALSE(AuthService::CurrentUserId());
  // Waits again, so that background work still under way cannot add or remove rows while they are
  // counted.
  ASSERT_TRUE(WaitForBackground());
  for (const auto& [table, n] : UserRows(hal)) EXPECT_EQ(n, 0) << table;
  EXPECT_FALSE(std::filesystem::exists(vectors));
  // The account was registered with remember set, so the deletion has to clear the saved login as
  // well as the session.
  EXPECT_EQ(Get("/api/auth/saved-login").body, R"({"remember":false,"account":""})");
  // The right password is refused now, which shows the account is gone on the server too and not
  // just on this machine.
  EXPECT_EQ(Post("/api/auth/login", {{"account", "hal"}, {"password", "password-1"}}).status, 400);
}

TEST_F(AuthRoutesTest, LinkRouteOpensTheRealServersPublicAddress) {
  // The public address is given to the server through its environment. It differs from the
  // loopback address the app talks to, so the link checked below can only have come from the
  // server's answer.
  StartAccountServer({{"ENGRAM_SERVER_PUBLIC_URL", "https://accounts.engram.example/"}});
  ApiReply reply = PostJson("/api/auth/open-link", "{}");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["link"], "https://accounts.engram.example/");
  // The headless opener just records the address, and exactly one entry means the link was opened
  // once.
  EXPECT_EQ(opener_->Opened(), std::vector<std::string>{"https://accounts.engram.example/"});
}

TEST_F(AuthRoutesTest, DeletionSignsOutEvenWhenTheLocalEraseFails) {
  CaptureText("a note");
  // The records table is gone, so erasing fails; the account is already gone on the server.
  Db::Open().Exec("ALTER TABLE items RENAME TO items_elsewhere");
  // The server's consent comes first; the local erase runs into the renamed table only after it.
  double_.Enqueue(Reply(200, R"({"success": true})"));
  ApiReply deleted = Post("/api/auth/delete", {{"password", "pw"}});
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  // The page is still told the deletion succeeded, because the account no longer exists on the
  // server. The local failure shows up in the log instead.
  EXPECT_EQ(deleted.body, R"({"ok":true})");
  EXPECT_FALSE(AuthService::CurrentUserId());
  EXPECT_NE(LogText().find("Erasing the deleted account's records failed"), std::string::npos);
  // The table gets its name back so that tear-down runs against the usual schema.
  Db::Open().Exec("ALTER TABLE items_elsewhere RENAME TO items");
}

TEST_F(AuthRoutesTest, RouteTableAndMissingFields) {
  // With no server and no session, the replies in the table are made by the app alone.
  UseServer("");
  AuthService::ClearLocalAccountData();
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;  // "" when the reply has no error key
  };
  // Paths match by exact case, and a known path with the wrong method is a plain 404. A body that
  // cannot be parsed, including one nested 100000 arrays deep, counts as having no fields and gets
  // the same message as an empty one. A body that parses but has the wrong shape, such as an array
  // or a numeric account, answers 500. A blank e-mail or account is missing, while a password of
  // spaces counts as given.
  const Case cases[] = {
      {"GET", "/api/auth/login", "", 404, "Not found."},
      {"GET", "/api/auth", "", 404, "Not found."},
      {"GET", "/api/auth/", "", 404, "Not found."},
      {"GET", "/api/auth/Me", "", 404, "Not found."},
      {"POST", "/api/auth/me", "{}", 404, "Not found."},
      {"DELETE", "/api/auth/logout", "", 404, "Not found."},
      {"POST", "/api/auth/login-local", R"({"account":"a","password":"b"})", 403,
       AuthService::kLocalLoginRefused},
      {"POST", "/api/auth/reset-password", "{}", 400,
       "Password reset is done with an e-mailed code: use code-reset-password."},
      {"POST", "/api/auth/send-code", "", 400, "Enter your e-mail address."},
      {"POST", "/api/auth/send-code", R"({"email":"  "})", 400, "Enter your e-mail address."},
      {"POST", "/api/auth/send-code", "not json", 400, "Enter your e-mail address."},
      {"POST", "/api/auth/send-code", R"({"email":"a@b.org","x":)" + NestedArrays(100000) + "}",
       400, "Enter your e-mail address."},
      {"POST", "/api/auth/verify-code", R"({"email":"a@b.org"})", 400,
       "Enter your e-mail address and the code."},
      {"POST", "/api/auth/register", R"({"email":"a@b.org","username":"ab","code":"1"})", 400,
       "Fill in e-mail, user name, password and code."},
      {"POST", "/api/auth/register",
       R"({"email":"a@b.org","username":"ab","password":"","code":"1"})", 400,
       "Fill in e-mail, user name, password and code."},
      {"POST", "/api/auth/login", R"({"account":" ","password":"x"})", 400,
       "Enter your account and password."},
      {"POST", "/api/auth/login", R"({"account":"ann"})", 400, "Enter your account and password."},
      {"POST", "/api/auth/login", R"(["ann"])", 500, "Internal server error."},
      {"POST", "/api/auth/login", R"({"account":5,"password":"x"})", 500, "Internal server error."},
      // Verdicts of the account service come back in the route's own shape.
      {"POST", "/api/auth/register",
       R"({"email":"a@b.org","username":"ab","password":"   ","code":"1"})", 400, ""},
      {"POST", "/api/auth/login", R"({"account":"ann","password":"x"})", 400, ""},
      {"POST", "/api/auth/delete", "{}", 400, AuthService::kNoSession},
      {"POST", "/api/auth/logout", "", 200, ""},
  };
  for (const auto& c : cases) {
    ApiReply reply = Send(c.method, c.target, "Content-Type: application/json\r\n", c.body);
    EXPECT_EQ(reply.status, c.status)
        << c.method << " " << c.target << " " << c.body.substr(0, 80) << ": " << reply.body;
    // An empty expected error means that only the status is compared. The two account-service
    // verdicts among those cases have their text checked after the loop, under the message key.
    if (!c.error.empty()) {
      EXPECT_EQ(reply.json().value("error", ""), c.error)
          << c.target << " " << c.body.substr(0, 80);
    }
  }
  // Three spaces reach the account rules, which judge them.
  Json weak = Post("/api/auth/register",
                   {{"email", "a@b.org"}, {"username", "ab"}, {"password", "   "}, {"code", "1"}})
                  .json();
  EXPECT_EQ(weak["message"], AuthService::kPasswordTooShort);
  EXPECT_EQ(Post("/api/auth/login", {{"account", "ann"}, {"password", "x"}}).json()["message"],
            AuthService::kNoServer);
  // None of the requests above signed anyone in, so no login may have been remembered.
  EXPECT_EQ(Get("/api/auth/saved-login").body, R"({"remember":false,"account":""})");
  // Without a server the pass-throughs fail with 502 and the mail proxy with 500.
  ApiReply info = Get("/api/auth/server-info");
  EXPECT_EQ(info.status, 502);
  EXPECT_EQ(info.json().value("error", ""),
            "Account server request failed: No account server is configured.");
  // A session is put in place by hand because the mail route answers 401 without one; the missing
  // server would then never be reached.
  AuthService::AcceptCloudSession("tk", "u1", "ann", std::nullopt, std::nullopt);
  EXPECT_EQ(Get("/api/mail/inbox").status, 500);
}

// The server's reply is passed on unchanged in each case, and whether the link is opened is
// decided separately.
TEST_F(AuthRoutesTest, LinkRouteOpensOnlyAbsoluteWebLinks) {
  struct Case {
    int status;
    std::string body;
    bool opened;
  };
  const Case cases[] = {
      {200, R"({"success":true,"link":"https://engram.example/account?x=1"})", true},
      {200, R"({"success":true,"link":"HTTP://127.0.0.1:5180/"})", true},
      {200, R"({"success":true,"link":""})", false},
      {200, R"({"success":true,"link":"javascript:location=1"})", false},
      {200, R"({"success":true,"link":"file:///etc/passwd"})", false},
      {200, R"({"success":true,"link":"/relative/path"})", false},
      {200, R"({"success":true,"link":"https://"})", false},
      {200, R"({"success":true,"link":"https://a.example/x y"})", false},
      {200, R"({"success":true,"link":"-https://a.example/"})", false},
      {200, R"({"success":true,"link":5})", false},
      {200, "not json", false},
      {500, R"({"success":true,"link":"https://engram.example/"})", false},
  };
  for (const auto& c : cases) {
    double_.Enqueue(Reply(c.status, c.body));
    // The opener keeps its list across the cases, so each case is judged by the difference: the
    // count goes from 0 to 1, then to 2, and stays there.
    std::size_t before = opener_->Opened().size();
    ApiReply reply = PostJson("/api/auth/open-link", R"({"from":"page"})");
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.body) << "passed through unchanged";
    EXPECT_EQ(opener_->Opened().size(), before + (c.opened ? 1 : 0)) << c.body;
  }
  EXPECT_EQ(opener_->Opened().front(), "https://engram.example/account?x=1");
  RecordedRequest sent = double_.Requests().front();
  EXPECT_EQ(sent.method, "POST");
  // The app's route name differs from the server's path, while the page's body is forwarded as it
  // was sent.
  EXPECT_EQ(sent.Path(), "/api/server/link");
  EXPECT_EQ(sent.body, R"({"from":"page"})");
}

// A session is adopted when the answer is a success with status "ok" and a token, id and user name
// that are not blank. Answers that fall short of this are passed to the page without signing
// anyone in.
TEST_F(AuthRoutesTest, SessionRoutesAdoptOnlyACompleteSuccessfulSession) {
  AuthService::ClearLocalAccountData();
  struct Case {
    const char* target;
    int status;
    std::string body;
    int expected_status;
    bool adopted;
  };
  const std::string full =
      R"({"status":"ok","token":"tk-9","id":"u9","username":"ivy","email":"ivy@x.org"})";
  // The order matters: the one adopted case stands last, because nothing signs out between cases
  // and a session adopted earlier would make the later checks fail. A missing or blank field still
  // yields the server's own reply with 200, whereas a field of the wrong type, or a body that is
  // not JSON, becomes a 502.
  const Case cases[] = {
      {"/api/auth/code-login", 200, R"({"status":"error","error":"Wrong code."})", 200, false},
      {"/api/auth/code-login", 200, R"({"token":"tk-9","id":"u9","username":"ivy"})", 200, false},
      {"/api/auth/code-login", 200, R"({"status":"ok","token":" ","id":"u9","username":"ivy"})",
       200, false},
      {"/api/auth/code-login", 200, R"({"status":"ok","token":"tk-9","id":"","username":"ivy"})",
       200, false},
      {"/api/auth/code-login", 200, R"({"status":"ok","token":"tk-9","id":"u9"})", 200, false},
      {"/api/auth/code-login", 401, full, 401, false},
      {"/api/auth/code-login", 200, "<html>", 502, false},
      {"/api/auth/code-login", 200, R"({"status":"ok","token":7,"id":"u9","username":"ivy"})", 502,
       false},
      {"/api/auth/code-login", 200, R"({"status":1})", 502, false},
      {"/api/auth/code-reset-password", 200, full, 200, true},
  };
  for (const auto& c : cases) {
    double_.Enqueue(Reply(c.status, c.body));
    ApiReply reply = PostJson(c.target, R"({"email":"ivy@x.org","code":"123456"})");
    EXPECT_EQ(reply.status, c.expected_status) << c.body << ": " << reply.body;
    // A 502 carries the app's own error text, so the server's body is expected back in the other
    // cases only.
    if (c.expected_status != 502) {
      EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(AuthService::CurrentUserId().has_value(), c.adopted) << c.body;
  }
  EXPECT_EQ(AuthService::SyncToken(), "tk-9");
  EXPECT_EQ(AuthService::CurrentUser()->Email, "ivy@x.org");
  // The page's code-reset-password is sent to the server's reset-password path. The app's own
  // route of that name is refused with a 400, as the route table test shows.
  EXPECT_EQ(double_.Requests().back().Path(), "/api/auth/reset-password");

  // Signed in now: the pass-throughs still carry no token, and the server's statuses pass.
  double_.Enqueue(Reply(404, R"({"success":false,"error":"nope"})"));
  ApiReply profile = Get("/api/auth/profile");
  EXPECT_EQ(profile.status, 404);
  EXPECT_EQ(profile.body, R"({"success":false,"error":"nope"})");
  // Goes over the whole list of recorded requests, so the code sign-ins made before the session
  // existed are covered along with the profile request made after it.
  for (const auto& request : double_.Requests())
    EXPECT_EQ(request.Header("authorization"), "") << request.target;
  EXPECT_EQ(double_.Requests().back().Path(), "/api/account/profile");
  EXPECT_EQ(double_.Requests().back().method, "GET");

  // A dropped connection is a failed pass-through.
  double_.SetHandler([](const RecordedRequest&) {
    // The handler takes over from queued replies and closes the connection without answering.
    ScriptedReply r;
    r.close_without_reply = true;
    return r;
  });
  ApiReply lost = Get("/api/auth/server-info");
  EXPECT_EQ(lost.status, 502);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the transport's own wording free.
  EXPECT_EQ(lost.json().value("error", "").rfind("Account server request failed: ", 0), 0u);
}

TEST_F(AuthRoutesTest, MailProxyKeepsTheTokenUnderTheMailPrefix) {
  // The proxy attaches the token of the current session, so one with a recognisable token is
  // adopted first.
  AuthService::AcceptCloudSession("mail-token", "u1", "ann", std::nullopt, std::nullopt);
  double_.SetHandler(
      [](const RecordedRequest& r) { return Reply(200, R"({"path":")" + r.Path() + R"("})"); });
  struct Case {
    std::string method, target, body;
    int status;
    std::string forwarded;  // the path the server saw; "" when nothing was sent
  };
  // The path is judged after percent-decoding: "%2e%2e/auth/delete" turns into "../auth/delete",
  // which would leave the mail prefix, and gets a 400 before anything is sent. Single dots, empty
  // segments and backslashes are refused likewise. An encoded slash becomes a real one, so "a%2Fb"
  // arrives as "a/b", an encoded space stays encoded, and a trailing slash is dropped. The bare
  // prefix is a 404.
  const Case cases[] = {
      {"GET", "/api/mail/inbox?token=x&limit=5", "", 200, "/api/mail/inbox"},
      {"POST", "/api/mail/send", R"({"to":"a@b.org"})", 200, "/api/mail/send"},
      {"DELETE", "/api/mail/messages/42/", "", 200, "/api/mail/messages/42"},
      {"GET", "/api/mail/hello%20world", "", 200, "/api/mail/hello%20world"},
      {"GET", "/api/mail/a%2Fb", "", 200, "/api/mail/a/b"},
      {"GET", "/api/mail/%2e%2e/auth/delete", "", 400, ""},
      {"GET", "/api/mail/a/%2E%2E/%2e%2e/auth/session", "", 400, ""},
      {"GET", "/api/mail/a/./b", "", 400, ""},
      {"GET", "/api/mail/a/%2e", "", 400, ""},
      {"GET", "/api/mail/a//b", "", 400, ""},
      {"GET", "/api/mail/a%5C..%5Cb", "", 400, ""},
      {"GET", "/api/mail/", "", 404, ""},
      {"GET", "/api/mail", "", 404, ""},
  };
  for (const auto& c : cases) {
    // Clearing the list first lets each case expect exactly 0 or 1 requests.
    double_.ClearRequests();
    std::string extra = c.body.empty() ? "" : "Content-Type: application/json\r\n";
    ApiReply reply = Send(c.method, c.target, extra, c.body);
    EXPECT_EQ(reply.status, c.status) << c.target << ": " << reply.body;
    if (c.forwarded.empty()) {
      EXPECT_EQ(double_.RequestCount(), 0u) << c.target;
      continue;
    }
    ASSERT_EQ(double_.RequestCount(), 1u) << c.target;
    RecordedRequest sent = double_.Requests().front();
    // The raw target would include a query, so equality with the bare path shows that
    // "?token=x&limit=5" was dropped.
    EXPECT_EQ(sent.target, c.forwarded) << "no query forwarded";
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.Header("authorization"), "Bearer mail-token");
    EXPECT_EQ(sent.body, c.body);
  }
  // Signed out: the gate answers before anything is sent.
  AuthService::ClearLocalAccountData();
  double_.ClearRequests();
  ApiReply refused = Get("/api/mail/inbox");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.json().value("error", ""), LocalApi::kNotSignedInMessage);
  EXPECT_EQ(double_.RequestCount(), 0u);
}

// Answers of the account server are read only up to what they can be: a pass-through answer
// up to 64 KiB, a mail answer up to 1 MiB; a larger one is a failed request, said in words.
TEST_F(AuthRoutesTest, AnAnswerLargerThanItCanBeFailsUnread) {
  // The mail case needs a session to get past the sign-in check.
  AuthService::AcceptCloudSession("mail-token", "u1", "ann", std::nullopt, std::nullopt);
  // The sizes lie on both sides of the limits: 60 KiB passes and 65 KiB fails against 64 KiB, and
  // 900 KiB passes while 2 MiB fails against 1 MiB. The byte count is the filler alone; the
  // opening of the JSON adds a little more.
  struct Case {
    std::string target;
    std::size_t bytes;
    int status;
    std::string error;
  } cases[] = {
      {"/api/auth/server-info", 60 * 1024, 200, ""},
      {"/api/auth/server-info", 65 * 1024, 502,
       "Account server request failed: the answer is larger than 64 KiB, more than it can "
       "legitimately be, so it was not read"},
      {"/api/auth/profile", 100 * 1024 * 1024, 502, "larger than 64 KiB"},
      {"/api/mail/inbox", 900 * 1024, 200, ""},
      {"/api/mail/inbox", 2 * 1024 * 1024, 502,
       "Mail request failed: the answer is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.bytes));
    ScriptedReply big;
    big.body = R"({"success": true, "pad": ")";
    big.filler_bytes = c.bytes;
    double_.Enqueue(big);
    ApiReply reply = Get(c.target);
    EXPECT_EQ(reply.status, c.status);
    if (!c.error.empty()) {
      // Looks for the expected text anywhere in the error, so a case may give just the part that
      // matters.
      EXPECT_NE(reply.json().value("error", "").find(c.error), std::string::npos)
          << reply.json().value("error", "");
    }
  }
}

}  // namespace
}  // namespace engram::testing
