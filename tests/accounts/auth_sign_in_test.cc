// Sign-in, registration, codes and the account lifecycle against the real engram-server, and
// against a scripted double for what the real server never does (wrong JSON types, bodies that
// are not JSON, slow or dropped replies, a refusal that arrives after the session changed).

#include <atomic>
#include <cctype>
#include <thread>
#include <vector>

#include "accounts/auth_service.h"
#include "accounts/device_proofs.h"
#include "accounts_fixture.h"
#include "doubles/http_double.h"
#include "settings/app_config.h"
#include "storage/db.h"
#include "support/engram_server_process.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/text.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;

// Base for all the sign-in tests. It starts no server by itself: a test calls StartServer for the
// real one or UseServer for another address. The clock is not replaced here, so expiry times are
// judged against real time unless a derived fixture sets its own clock.
class SignInTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    StartAuthOnDatabase();
    config_ = std::make_shared<AppConfig>();
    App::SetConfig(config_);
    AuthService::Initialize(data_dir_);
    // Added after Initialize, so events_ counts only the changes that the test itself causes.
    AuthService::AddSessionChanged([this] { ++events_; });
  }
  void TearDown() override {
    // Refreshes and server-side sign-outs run in the background and may still be using the
    // session, the database or the server. They have to finish before these are taken down below.
    AuthService::WaitForBackgroundWork();
    AuthService::ResetForTesting();
    Db::ResetForTesting();
    server_.reset();
    AccountsTest::TearDown();
  }

  // The address can be changed in the middle of a test and holds for the calls that follow. An
  // empty one means that there is no account server.
  void UseServer(const std::string& url) {
    config_->Update([&](Settings& s) { s.AuthServerUrl = url; });
  }
  // Starts the real account server and points the settings at it.
  void StartServer(std::vector<std::string> args = {}) {
    server_ = std::make_unique<EngramServerProcess>((root_.path() / "server").string(),
                                                    EngramServerProcess::Env{}, std::move(args));
    std::string url = server_->WaitForUrl();
    // No URL means the server did not come up, and its own error output then explains the failure.
    ASSERT_FALSE(url.empty()) << server_->Stderr();
    UseServer(url);
  }
  // Asks the server for a code and reads it from the server's output.
  std::string CodeFor(const std::string& email) {
    auto sent = AuthService::SendVerificationCodeAsync(email);
    EXPECT_TRUE(sent.ok) << sent.message;
    // The code is looked up under the trimmed, lower-case form of the address, although the
    // request above went out with the address as typed.
    return server_->WaitForCode(ToLowerInvariant(Trim(email)));
  }
  // The code is requested and read while the arguments are being evaluated, so it is at hand
  // before the registration is sent. Each call therefore costs two requests to the server.
  AuthService::SignInResult RegisterOnServer(const std::string& email, const std::string& name,
                                             const std::string& password) {
    return AuthService::RegisterWithEmail(email, name, password, CodeFor(email), true);
  }
  // Asks the server directly with a client of its own, going past AuthService. That way a token
  // can still be tried after the app has dropped it: 200 for a live session, 401 for one that has
  // ended.
  int SessionStatus(const std::string& token) {
    HttpClientRequest r;
    r.url = server_->Url() + "/api/auth/session";
    r.headers.emplace_back("Authorization", "Bearer " + token);
    return HttpClient(10s).Send(r).status;
  }
  std::string SessionFile() {
    return (fs::path(data_dir_) / AuthService::kSessionFileName).string();
  }
  Json ReadSession() { return Json::parse(ReadText(SessionFile())); }

  std::shared_ptr<AppConfig> config_;
  std::unique_ptr<EngramServerProcess> server_;
  std::atomic<int> events_{0};
};

// --- against the real server ---

TEST_F(SignInTest, RegisterSignOutSignInAndRefreshOnTheRealServer) {
  StartServer();
  // The spaces and capitals in the address are deliberate: the user that comes back must carry the
  // trimmed, lower-case form.
  auto registered = RegisterOnServer("  Ana@Example.org ", "ana", "correct horse");
  ASSERT_TRUE(registered.ok) << registered.message;
  EXPECT_EQ(registered.message, AuthService::kRegisterSuccess);
  ASSERT_TRUE(registered.user);
  EXPECT_FALSE(registered.user->Id.empty());
  EXPECT_EQ(registered.user->Email, "ana@example.org");
  EXPECT_TRUE(AuthService::IsAuthenticated());
  EXPECT_EQ(AuthService::CurrentUserId(), registered.user->Id);
  ASSERT_TRUE(AuthService::SessionExpiresAt());
  // Only a lower bound, 29 days or 696 hours from now, because the server sets the expiry by real
  // time and an exact value cannot be known here.
  EXPECT_GT(*AuthService::SessionExpiresAt(), NowUtc() + std::chrono::hours(24 * 29));
  EXPECT_EQ(events_.load(), 1);
  // The session file holds the token sealed, never in clear.
  std::string first_token = *AuthService::SyncToken();
  EXPECT_EQ(ReadText(SessionFile()).find(first_token), std::string::npos);
  EXPECT_EQ(ReadSession()["UserId"], registered.user->Id);

  // The refresh keeps the session and moves its expiry on.
  Instant before = *AuthService::SessionExpiresAt();
  AuthService::RefreshSessionInBackground();
  // The refresh returns before its answer is in, so without this wait the checks below could look
  // at the state from before it.
  AuthService::WaitForBackgroundWork();
  EXPECT_TRUE(AuthService::IsAuthenticated());
  // An equal expiry is accepted too; the refresh must only never shorten the session.
  EXPECT_GE(*AuthService::SessionExpiresAt(), before);
  EXPECT_EQ(events_.load(), 1) << "a new expiry raises nothing";

  // Sign-out ends the server's session too.
  AuthService::Logout();
  // These checks come before the wait on purpose: the local sign-out must not depend on the
  // server's answer. Only the server's own state, checked further down, needs the background
  // request to be finished.
  EXPECT_FALSE(AuthService::CurrentUserId());
  EXPECT_EQ(events_.load(), 2);
  AuthService::WaitForBackgroundWork();
  EXPECT_EQ(SessionStatus(first_token), 401);

  // By user name and by e-mail in another case; the account is sent as typed.
  for (const char* account : {"ana", " ANA@example.org "}) {
    // The second round signs in over the first one's session without a sign-out in between.
    auto signed_in = AuthService::Login(account, "correct horse", true);
    ASSERT_TRUE(signed_in.ok) << account << ": " << signed_in.message;
    EXPECT_EQ(signed_in.message, AuthService::kSignInSuccess);
    EXPECT_EQ(signed_in.user->Id, registered.user->Id);
    EXPECT_EQ(signed_in.user->Username, "ana");
    EXPECT_EQ(signed_in.user->Email, "ana@example.org");
    EXPECT_EQ(SessionStatus(*AuthService::SyncToken()), 200);
  }
  // The second sign-in was typed as an e-mail address, which must not replace the stored user
  // name.
  EXPECT_EQ(AuthService::Users().GetById(registered.user->Id)->Username, "ana");
}

TEST_F(SignInTest, RefusalsOfTheRealServerComeBackAsItsMessages) {
  StartServer();
  ASSERT_TRUE(RegisterOnServer("bo@example.org", "bo", "password-1").ok);
  AuthService::Logout();
  // Taken after the registration and the sign-out, so that the final check counts only what
  // follows.
  int events = events_.load();

  auto wrong = AuthService::Login("bo", "password-2", true);
  EXPECT_FALSE(wrong.ok);
  EXPECT_FALSE(wrong.message.empty());
  // The prefix marks failures of the connection or of reading the reply. A refusal by the server
  // must reach the user in the server's own words, without it.
  EXPECT_EQ(wrong.message.find(AuthService::kNetworkPrefix), std::string::npos) << wrong.message;
  EXPECT_FALSE(wrong.user);
  // The same answer for an unknown account.
  EXPECT_EQ(AuthService::Login("nobody", "password-2", true).message, wrong.message);

  // A taken name: the server's 409 text.
  auto taken = RegisterOnServer("bo2@example.org", "bo", "password-1");
  EXPECT_FALSE(taken.ok);
  EXPECT_FALSE(taken.message.empty());
  // A wrong code.
  auto sent = AuthService::SendVerificationCodeAsync("cy@example.org");
  ASSERT_TRUE(sent.ok) << sent.message;
  std::string code = server_->WaitForCode("cy@example.org");
  // Picks a code that cannot be the right one: six zeros, or six ones in the rare case that the
  // server drew six zeros.
  std::string wrong_code = code == "000000" ? "111111" : "000000";
  auto bad = AuthService::VerifyCode("cy@example.org", wrong_code);
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(bad.message.empty());
  // Checking does not use the code up.
  EXPECT_TRUE(AuthService::VerifyCode("cy@example.org", code).ok);
  EXPECT_TRUE(AuthService::VerifyCode("cy@example.org", code).ok);
  // The third use of the same code, after two successful checks; only the registration may use it
  // up.
  EXPECT_TRUE(AuthService::RegisterWithEmail("cy@example.org", "cy", "password-3", code, true).ok);
  EXPECT_FALSE(AuthService::IsAuthenticated() == false);
  EXPECT_EQ(events_.load(), events + 1) << "only the registration changed the session";
}

TEST_F(SignInTest, ATokenTheServerNoLongerKnowsEndsTheSessionAtTheRefresh) {
  StartServer();
  // Puts a session in place locally without asking the server, which therefore has never heard of
  // this token and refuses it at the refresh.
  AuthService::AcceptCloudSession("not-a-token-of-this-server", "u-1", "ann", std::nullopt,
                                  std::nullopt);
  ASSERT_TRUE(AuthService::IsAuthenticated());
  int events = events_.load();
  AuthService::RefreshSessionInBackground();
  AuthService::WaitForBackgroundWork();
  EXPECT_FALSE(AuthService::CurrentUserId());
  EXPECT_FALSE(AuthService::SyncToken());
  EXPECT_EQ(events_.load(), events + 1);
  // The file has to be cleared as well, or the next start would restore the session that was just
  // ended.
  EXPECT_TRUE(ReadSession()["UserId"].is_null());
  EXPECT_EQ(AuthService::SignedOutReason(), std::string(AuthService::kSessionRefused));
}

TEST_F(SignInTest, AccountDeletionOnTheRealServer) {
  StartServer();
  ASSERT_TRUE(RegisterOnServer("dee@example.org", "dee", "password-4").ok);
  int events = events_.load();
  // The password is judged by the server. A refusal must leave the account there, which the
  // sign-in below proves.
  auto refused = AuthService::DeleteAccount("not-the-password");
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.message.empty());
  EXPECT_TRUE(AuthService::Login("dee", "password-4", true).ok) << "the account stays";
  // Counted again because the sign-in just above raised an event of its own.
  events = events_.load();

  auto deleted = AuthService::DeleteAccount("password-4");
  EXPECT_TRUE(deleted.ok) << deleted.message;
  EXPECT_EQ(deleted.message, AuthService::kDeleteSuccess);
  // Nothing local changes: the caller erases and signs out.
  EXPECT_TRUE(AuthService::IsAuthenticated());
  EXPECT_EQ(events_.load(), events);
  // The local session still stands at this point, so the failure can only come from the server,
  // where the account is gone.
  EXPECT_FALSE(AuthService::Login("dee", "password-4", true).ok);
}

TEST_F(SignInTest, ThisDeviceKeepsItsProofSealedAndSignsInWhileStrangersGuessesHoldTheAccount) {
  // Strangers' requests come through a proxy the server trusts, each from an address of its own.
  StartServer({"--trusted-proxy", "127.0.0.1"});
  // The registration reply is where this device gets its proof. Signing out next ends the session
  // but must keep the proof, which the following lines look up.
  ASSERT_TRUE(RegisterOnServer("eve@example.org", "eve", "password-5").ok);
  AuthService::Logout();
  // The proof the registration gave is kept sealed, and nowhere in clear.
  const std::string proofs = (fs::path(data_dir_) / DeviceProofs::kFileName).string();
  // A proof is looked up by server and account without regard to case. It is found under the user
  // name as well as under the e-mail address, since either may be typed at the next sign-in.
  auto kept = DeviceProofs::For(data_dir_, server_->Url(), "EVE");
  ASSERT_TRUE(kept);
  EXPECT_EQ(DeviceProofs::For(data_dir_, server_->Url(), "eve@EXAMPLE.org"), kept);
  EXPECT_FALSE(DeviceProofs::For(data_dir_, server_->Url(), "someone"));
  EXPECT_EQ(ReadText(proofs).find(*kept), std::string::npos);
  // Strangers guess from many addresses until the server holds the account back.
  int guesses = 0;
  // The break skips the counting step, so guesses holds the number of tries not answered with 429.
  // A refusal at the 11th try leaves 10; if none comes, the loop runs out at 50 and the check
  // after it fails.
  for (int a = 1; a <= 50; ++a, ++guesses) {
    HttpClientRequest r;
    r.method = "POST";
    r.url = server_->Url() + "/api/auth/login";
    // Each try names a different client address in the header, which the server accepts from a
    // trusted proxy. The 429 then points to the guesses at this account, not to one address asking
    // too often.
    r.headers = {{"Content-Type", "application/json"},
                 {"X-Forwarded-For", "203.0.113." + std::to_string(a)}};
    r.body = DumpJson(Json{{"account", "eve"}, {"password", "guess " + std::to_string(a)}});
    if (HttpClient(10s).Send(r).status == 429) break;
  }
  ASSERT_LT(guesses, 50);
  // Without its proof (a new device) the right password is refused with the server's sentence.
  fs::rename(proofs, proofs + ".away");
  // The proof file was only renamed, not deleted, so that the same proof can be put back for the
  // next try.
  auto refused = AuthService::Login("eve", "password-5", true);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.message.find("code sent by e-mail"), std::string::npos) << refused.message;
  // With it, this device signs in, and keeps the proof for the next time.
  fs::rename(proofs + ".away", proofs);
  // Nothing but the return of the proof file separates this try from the refused one: the account,
  // the password and the server's count of guesses are the same.
  auto signed_in = AuthService::Login("eve", "password-5", true);
  ASSERT_TRUE(signed_in.ok) << signed_in.message;
  EXPECT_EQ(DeviceProofs::For(data_dir_, server_->Url(), "eve"), kept);
  for (const std::string& file : {LogText(), ReadText(SessionFile()), ReadText(proofs)})
    EXPECT_EQ(file.find(*kept), std::string::npos);
  // Deleting the account forgets the proof.
  ASSERT_TRUE(AuthService::DeleteAccount("password-5").ok);
  // Deleting on the server changes nothing on this device, so the local erasing is a separate
  // call, and it is this one that has to remove the proof.
  AuthService::EraseSignedInAccount(nullptr, std::nullopt);
  EXPECT_FALSE(DeviceProofs::For(data_dir_, server_->Url(), "eve"));
}

// --- input rules (checked before anything is sent) ---

TEST_F(SignInTest, RegistrationInputRules) {
  // No server and no e-mail sender: input that passes every rule stops at the sender check.
  UseServer("");
  // The shortest name and the shortest password that pass. Each case below varies one field and
  // takes the others from valid values, so the message can be traced to that field.
  const std::string ok_name = "ab";
  const std::string ok_password = "12345678";
  struct Case {
    // An expected kEmailNotConfigured means that the input passed every rule, as the missing
    // sender is noticed only after them.
    std::string email, username, password, expected;
  };
  // The cases sit on the limits. Names are trimmed and then need 2 to 32 characters, so 32 pass
  // and 33 fail. Passwords need 8 to 128 and are not trimmed: two spaces and six digits make eight
  // and pass, while eight spaces alone count as too short. Letters of other scripts are allowed in
  // names; spaces, slashes and emoji are not.
  const Case cases[] = {
      {"not-an-address", ok_name, ok_password, AuthService::kInvalidEmail},
      {"  A@Example.ORG ", ok_name, ok_password, AuthService::kEmailNotConfigured},
      {"a@example.org", "a", ok_password, AuthService::kInvalidUsername},
      {"a@example.org", "  ab  ", ok_password, AuthService::kEmailNotConfigured},
      {"a@example.org", std::string(32, 'x'), ok_password, AuthService::kEmailNotConfigured},
      {"a@example.org", std::string(33, 'x'), ok_password, AuthService::kInvalidUsername},
      {"a@example.org", "a b", ok_password, AuthService::kInvalidUsername},
      {"a@example.org", "a/b", ok_password, AuthService::kInvalidUsername},
      {"a@example.org", "a-b.c_d", ok_password, AuthService::kEmailNotConfigured},
      {"a@example.org", "Ирина", ok_password, AuthService::kEmailNotConfigured},
      {"a@example.org", "李明", ok_password, AuthService::kEmailNotConfigured},
      {"a@example.org", "ab\xF0\x9F\x98\x80", ok_password,
       AuthService::kInvalidUsername},  // astral
      {"a@example.org", ok_name, "", AuthService::kPasswordTooShort},
      {"a@example.org", ok_name, "        ", AuthService::kPasswordTooShort},
      {"a@example.org", ok_name, "1234567", AuthService::kPasswordTooShort},
      {"a@example.org", ok_name, "  345678", AuthService::kEmailNotConfigured},
      {"a@example.org", ok_name, std::string(128, 'p'), AuthService::kEmailNotConfigured},
      {"a@example.org", ok_name, std::string(129, 'p'), AuthService::kPasswordTooLong},
  };
  for (const auto& c : cases) {
    // Set to true again for each case, so that the false found afterwards must come from this
    // call's last argument.
    AuthService::SetKeepLoggedIn(true);
    auto r = AuthService::RegisterWithEmail(c.email, c.username, c.password, "123456", false);
    // Every case fails, even with faultless input, because there is neither a server nor a sender
    // to go on with.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, c.expected)
        << c.email << " / " << c.username << " / " << c.password.size();
    EXPECT_FALSE(AuthService::KeepLoggedIn()) << "set before any check";
  }
  EXPECT_EQ(events_.load(), 0);
  EXPECT_FALSE(AuthService::IsValidUsername("   "));
}

TEST_F(SignInTest, SignInInputRules) {
  struct Case {
    std::string server, account, password, expected;
    // Tells whether the sign-in got far enough to store its keep argument.
    bool keep_set;
  };
  // The table fixes the order of the checks. A blank account or password is refused before the
  // keep argument is stored, so the old setting stays. A missing server is noticed after that, so
  // the setting has already changed. Registration differs: it stores the argument before any
  // check.
  const Case cases[] = {
      {"http://127.0.0.1:9", "   ", "pw", AuthService::kBlankAccount, false},
      {"http://127.0.0.1:9", "", "pw", AuthService::kBlankAccount, false},
      {"http://127.0.0.1:9", "ann", " \t", AuthService::kBlankPassword, false},
      {"   ", "ann", "pw", AuthService::kNoServer, true},
      {"", "ann", "pw", AuthService::kNoServer, true},
  };
  for (const auto& c : cases) {
    UseServer(c.server);
    AuthService::SetKeepLoggedIn(true);
    auto r = AuthService::Login(c.account, c.password, false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, c.expected) << "'" << c.account << "'";
    // The call passes false, so a stored argument reads false and an untouched setting still reads
    // true.
    EXPECT_EQ(AuthService::KeepLoggedIn(), !c.keep_set) << "'" << c.account << "'";
  }
  EXPECT_FALSE(AuthService::LoginLocal().ok);
  EXPECT_EQ(AuthService::LoginLocal().message, AuthService::kLocalLoginRefused);
  EXPECT_EQ(events_.load(), 0);
}

// --- replies the real server never gives ---

class ScriptedServerTest : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    // The extra slashes make each request in these tests check that the address is trimmed before
    // a path is added.
    UseServer(double_.BaseUrl() + "///");
  }
  // A fixture member is destroyed only after TearDown, which waits for background requests that
  // may still be on their way to it.
  HttpDouble double_;
};

// Each case signs in once against one queued reply and states the whole result: the flag, the
// message and the user.
TEST_F(ScriptedServerTest, SignInRepliesOfEveryShape) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string account;
    bool ok;
    std::string message;  // exact, or a prefix when it ends in ": "
    std::string username;
    std::optional<std::string> email;
  };
  // The token and expiry shared by most replies. Where a case carries them and still fails,
  // something else in the reply is the cause.
  const std::string t = R"("token": "tk", "expires_at": "2030-01-01T00:00:00Z")";
  // A success flag or an id of the wrong type makes the whole reply unreadable and gives the
  // network prefix, while an error text of the wrong type only falls back to the general message.
  // A status of 500 outweighs a success flag in the body. A missing e-mail may be filled in from
  // the account typed, but an explicit null may not. The oversized reply has 64 KiB of padding
  // alone, so with the JSON around it the limit is passed.
  const Case cases[] = {
      {"full", 200,
       R"({"success": true, "id": "u1", "username": "Ann", "email": "a@x.org", )" + t + "}", "ann",
       true, AuthService::kSignInSuccess, "Ann", "a@x.org"},
      {"no user name: the account", 200, R"({"success": true, "id": "u1", )" + t + "}", "ann", true,
       AuthService::kSignInSuccess, "ann", std::nullopt},
      {"no e-mail key, account with @", 200, R"({"success": true, "id": "u1", )" + t + "}",
       "a@x.org", true, AuthService::kSignInSuccess, "a@x.org", "a@x.org"},
      {"null e-mail wins over the account", 200,
       R"({"success": true, "id": "u1", "email": null, )" + t + "}", "a@x.org", true,
       AuthService::kSignInSuccess, "a@x.org", std::nullopt},
      {"blank user id", 200, R"({"success": true, "id": "  ", "username": "Ann", )" + t + "}",
       "ann", false, AuthService::kNoAccountInReply, "", std::nullopt},
      {"no user id", 200, R"({"success": true, "username": "Ann", )" + t + "}", "ann", false,
       AuthService::kNoAccountInReply, "", std::nullopt},
      {"flag as a string", 200, R"({"success": "true", "id": "u1", "error": "server text"})", "ann",
       false, AuthService::kNetworkPrefix, "", std::nullopt},
      {"id as a number", 200, R"({"success": true, "id": 7, )" + t + "}", "ann", false,
       AuthService::kNetworkPrefix, "", std::nullopt},
      {"not JSON", 200, "<html>proxy error</html>", "ann", false, AuthService::kNetworkPrefix, "",
       std::nullopt},
      {"JSON array", 200, "[true]", "ann", false, AuthService::kNetworkPrefix, "", std::nullopt},
      {"401 with a text", 401, R"({"success": false, "error": "Wrong account or password."})",
       "ann", false, "Wrong account or password.", "", std::nullopt},
      {"401 without a text", 401, R"({"success": false})", "ann", false, AuthService::kSignInFailed,
       "", std::nullopt},
      {"500 saying success", 500, R"({"success": true, "id": "u1", )" + t + "}", "ann", false,
       AuthService::kSignInFailed, "", std::nullopt},
      {"flag false on 200", 200, R"({"success": false, "error": 5})", "ann", false,
       AuthService::kSignInFailed, "", std::nullopt},
      {"an answer larger than a sign-in's can be", 200,
       R"({"success": true, "id": "u1", "pad": ")" + std::string(64 * 1024, 'p') + "\", " + t + "}",
       "ann", false,
       "The account server's answer was larger than 64 KiB, more than any answer to this "
       "request can be, so it was not read.",
       "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the session of the case before; otherwise a failed sign-in could still show a user
    // at the end.
    AuthService::ClearLocalAccountData();
    double_.Enqueue(Reply(c.status, c.body));
    auto r = AuthService::Login(c.account, "pw", true);
    EXPECT_EQ(r.ok, c.ok) << r.message;
    if (c.message.ends_with(": ")) {
      // rfind with position 0 can match only at the very start, so this means "begins with". The
      // rest of such a message is the error's own detail and is not compared.
      EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
    } else {
      EXPECT_EQ(r.message, c.message);
    }
    if (c.ok) {
      ASSERT_TRUE(r.user);
      EXPECT_EQ(r.user->Username, c.username);
      EXPECT_EQ(r.user->Email, c.email);
      EXPECT_EQ(AuthService::SyncToken(), "tk");
      EXPECT_EQ(AuthService::SessionExpiresAt(), ParseIsoToUtc("2030-01-01T00:00:00Z"));
    } else {
      EXPECT_FALSE(r.user);
      EXPECT_FALSE(AuthService::CurrentUserId()) << "no session, and none with an empty id";
    }
  }
  // Every request went to the login path, trailing slashes of the setting removed.
  for (const auto& request : double_.Requests()) {
    // Checked after the loop over all recorded requests, so the refused and unreadable cases are
    // covered as well.
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.Path(), "/api/auth/login");
    EXPECT_EQ(request.Header("authorization"), "");
    auto body = Json::parse(request.body);
    EXPECT_EQ(body.size(), 2u);
    EXPECT_EQ(body["password"], "pw");
  }
}

// A redirect from the account server is not followed: the password goes nowhere else.
TEST_F(ScriptedServerTest, ARedirectIsNotFollowedWithThePassword) {
  HttpDouble elsewhere;
  // This server would answer with success, so a client that followed the redirect would find
  // nothing wrong. The request count at the end is what gives it away.
  elsewhere.SetHandler(
      [](const RecordedRequest&) { return Reply(200, R"({"success": true, "id": "u9"})"); });
  // A client that follows 307 or 308 repeats the POST with its body, which here holds the
  // password. A 302 is usually followed with a GET, and even that is not wanted.
  for (int status : {302, 307, 308}) {
    SCOPED_TRACE(status);
    ScriptedReply redirect = Reply(status, "");
    redirect.headers.push_back({"Location", elsewhere.BaseUrl() + "/api/auth/login"});
    double_.Enqueue(redirect);
    auto r = AuthService::Login("ann", "secret-password", true);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(AuthService::CurrentUserId());
  }
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

TEST_F(ScriptedServerTest, ConcurrentSignInsNeverMixTwoSessions) {
  // Each account gets its own id and token; whichever sign-in lands last, the session holds
  // one account's id with that same account's token, in memory and in the file.
  double_.SetHandler([](const RecordedRequest& r) {
    // The account name comes back as the id and inside the token, so "user3" may only ever be seen
    // together with "tk-user3".
    std::string account = Json::parse(r.body)["account"];
    return Reply(
        200, R"({"success": true, "id": ")" + account + R"(", "token": "tk-)" + account + R"("})");
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      for (int k = 0; k < 5; ++k)
        EXPECT_TRUE(AuthService::Login("user" + std::to_string(i), "pw", true).ok);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(AuthService::CurrentUserId());
  // Which of the eight accounts lands last is not fixed, so the token is compared with the current
  // id and not with a set name.
  EXPECT_EQ(AuthService::SyncToken(), "tk-" + *AuthService::CurrentUserId());
  EXPECT_EQ(AuthService::CurrentUser()->Id, *AuthService::CurrentUserId());
  EXPECT_EQ(ReadSession()["UserId"], *AuthService::CurrentUserId());
  // Eight threads with five sign-ins each make 40 events: one for every sign-in, even when the
  // same account signs in again.
  EXPECT_EQ(events_.load(), 40);
}

TEST_F(ScriptedServerTest, ASessionNotKeptWorksForTheRunOnly) {
  double_.Enqueue(Reply(
      200,
      R"({"success": true, "id": "u1", "token": "tk", "expires_at": "2030-01-01T00:00:00Z"})"));
  ASSERT_TRUE(AuthService::Login("ann", "pw", false).ok);
  // Not keeping the session affects only the file. In memory the user and the token are complete
  // until the service is reset below.
  EXPECT_TRUE(AuthService::IsAuthenticated());
  for (const char* key : {"UserId", "Token", "Username", "Email", "ExpiresAt"})
    EXPECT_TRUE(ReadSession()[key].is_null());
  AuthService::ResetForTesting();
  AuthService::Initialize(data_dir_);
  EXPECT_FALSE(AuthService::CurrentUserId());
}

TEST_F(ScriptedServerTest, RegistrationReplyWithoutUserIdSignsNobodyIn) {
  // The reply says success and carries a token but has an empty id. The token must not be stored
  // on its own, as that would leave half a session.
  double_.Enqueue(Reply(200, R"({"success": true, "id": "", "username": "ann", "token": "tk"})"));
  auto r = AuthService::RegisterWithEmail("a@x.org", "ann", "password", " 123456 ", true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, AuthService::kNoAccountInReply);
  EXPECT_FALSE(AuthService::CurrentUserId());
  EXPECT_FALSE(AuthService::SyncToken());
  EXPECT_EQ(events_.load(), 0);
  // The request was sent all the same: only the reply was unusable, so its body can be checked for
  // the trimmed code.
  auto body = Json::parse(double_.Requests().at(0).body);
  EXPECT_EQ(body["code"], "123456") << "trimmed";
  EXPECT_EQ(body["email"], "a@x.org");
}

TEST_F(ScriptedServerTest, CodeReplies) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool ok;
    std::string message;
  };
  auto slow = Reply(200, R"({"success": true})");
  // Six times the 500 ms limit set below, so this reply has to end as a network failure.
  slow.delay = 3s;
  auto dropped = Reply(200, "");
  // Not part of the table: a client may send a dropped request again, and a queued entry answers
  // only one request. It is given through a handler instead, which drops every try.
  dropped.close_without_reply = true;
  const Case cases[] = {
      {"success with a text", Reply(200, R"({"success": true, "error": "Check your inbox."})"),
       true, "Check your inbox."},
      {"success without a text", Reply(200, R"({"success": true})"), true,
       AuthService::kSendCodeSuccess},
      {"flag as a string is no success", Reply(200, R"({"success": "true"})"), false,
       AuthService::kSendCodeFailed},
      {"429 with a text", Reply(429, R"({"success": false, "error": "Too many."})"), false,
       "Too many."},
      {"not JSON", Reply(200, "ok"), false, AuthService::kNetworkPrefix},
      {"slow", slow, false, AuthService::kNetworkPrefix},
  };
  AuthService::SetRequestTimeout(500ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double_.Enqueue(c.reply);
    auto r = AuthService::SendVerificationCodeAsync(" A@x.org");
    EXPECT_EQ(r.ok, c.ok);
    if (c.message == AuthService::kNetworkPrefix) {
      EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
    } else {
      EXPECT_EQ(r.message, c.message);
    }
  }
  EXPECT_EQ(Json::parse(double_.Requests().at(0).body)["email"], " A@x.org") << "sent as given";
  // A dropped connection (every try of it).
  double_.SetHandler([dropped](const RecordedRequest&) { return dropped; });
  auto lost = AuthService::SendVerificationCodeAsync("a@x.org");
  EXPECT_FALSE(lost.ok);
  EXPECT_EQ(lost.message.rfind(AuthService::kNetworkPrefix, 0), 0u) << lost.message;
  // Takes the place of the dropping handler. The replies queued after this are used ahead of it,
  // since a 404 would make the next check fail.
  double_.SetHandler([](const RecordedRequest&) { return Reply(404, R"({"success": false})"); });
  // Verification through the server never looks at the local codes.
  double_.Enqueue(Reply(200, R"({"success": true})"));
  // No such code was ever sent out, so only the server's word can make this succeed.
  auto verified = AuthService::VerifyCode("a@x.org", "999999");
  EXPECT_TRUE(verified.ok);
  EXPECT_EQ(verified.message, AuthService::kVerifySuccess);
  double_.Enqueue(Reply(400, R"({"success": false})"));
  EXPECT_EQ(AuthService::VerifyAndConsumeCode("a@x.org", "999999").message,
            AuthService::kVerifyFailed);
  EXPECT_EQ(double_.Requests().back().Path(), "/api/auth/verify-code");
}

TEST_F(ScriptedServerTest, RefreshOutcomes) {
  // Starts each case from the same user, token and expiry, whether or not the case before ended
  // the session.
  auto sign_in = [] {
    AuthService::AcceptCloudSession("tk-1", "u1", "ann", std::nullopt,
                                    ParseIsoToUtc("2030-01-01T00:00:00Z"));
  };
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool signed_in_after;
    std::optional<Instant> expiry_after;
    bool account_gone = false;  // signed out with the reason the sign-in view shows
  };
  const auto old_expiry = ParseIsoToUtc("2030-01-01T00:00:00Z");
  const auto new_expiry = ParseIsoToUtc("2030-02-01T00:00:00Z");
  // Two answers end the session: a 401, and a 410 whose deleted_account is the id of the signed-in
  // user. All others keep it, and of those only a 200 with a readable expiry changes anything. The
  // 500 carries a valid new expiry to show that the body does not count under that status.
  const Case cases[] = {
      {"401", Reply(401, R"({"success": false, "error": "expired"})"), false, std::nullopt},
      {"410 naming this account",
       Reply(410, R"({"success": false, "error": "deleted", "deleted_account": "u1"})"), false,
       std::nullopt, true},
      // Anything else that answers 410 erases nothing: a proxy's page, JSON of its own, the
      // notice for another account.
      {"410 page", Reply(410, "<html>Gone</html>"), true, old_expiry},
      {"410 of its own", Reply(410, R"({"success": false, "error": "deleted"})"), true, old_expiry},
      {"410 naming another account",
       Reply(410, R"({"success": false, "error": "deleted", "deleted_account": "u2"})"), true,
       old_expiry},
      {"500", Reply(500, R"({"success": true, "expires_at": "2030-02-01T00:00:00Z"})"), true,
       old_expiry},
      {"new expiry", Reply(200, R"({"success": true, "expires_at": "2030-02-01T00:00:00Z"})"), true,
       new_expiry},
      {"unreadable expiry", Reply(200, R"({"success": true, "expires_at": 5})"), true, old_expiry},
      {"not JSON", Reply(200, "hello"), true, old_expiry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in();
    // Read after sign_in, which itself writes the file and raises an event, so that the
    // comparisons cover the refresh alone.
    std::string file_before = ReadText(SessionFile());
    std::string log_before = LogText();
    int events = events_.load();
    double_.Enqueue(c.reply);
    AuthService::RefreshSessionInBackground();
    AuthService::WaitForBackgroundWork();
    EXPECT_EQ(AuthService::IsAuthenticated(), c.signed_in_after);
    EXPECT_EQ(AuthService::SessionExpiresAt(), c.expiry_after);
    // Only a sign-out raises an event; a moved expiry does not.
    EXPECT_EQ(events_.load(), events + (c.signed_in_after ? 0 : 1));
    // Every sign-out here says why, for the sign-in view.
    std::optional<std::string> reason;
    if (c.account_gone)
      reason = AuthService::kAccountDeletedElsewhere;
    else if (!c.signed_in_after)
      reason = AuthService::kSessionRefused;
    // A session that is kept must show no reason. Since the page answering 410 follows a case that
    // set one, this also proves that a new sign-in clears the old reason.
    EXPECT_EQ(AuthService::SignedOutReason(), reason);
    // With a 500 the refresh has learned nothing about the session, so neither the log nor the
    // file may change.
    if (c.reply.status == 500) {
      EXPECT_EQ(LogText(), log_before) << "nothing logged";
      EXPECT_EQ(ReadText(SessionFile()), file_before);
    }
    const RecordedRequest request = double_.Requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.Path(), "/api/auth/session");
    EXPECT_EQ(request.Header("authorization"), "Bearer tk-1");
  }
  // The same expiry again writes nothing.
  sign_in();
  // Brings the session and the file to the expiry that the server is about to send, so that the
  // refresh has nothing new to store.
  AuthService::SetSessionExpiresAt(new_expiry);
  AuthService::SaveSession();
  std::string file_before = ReadText(SessionFile());
  std::string log_before = LogText();
  double_.Enqueue(Reply(200, R"({"success": true, "expires_at": "2030-02-01T00:00:00Z"})"));
  AuthService::RefreshSessionInBackground();
  AuthService::WaitForBackgroundWork();
  EXPECT_EQ(ReadText(SessionFile()), file_before);
  EXPECT_EQ(LogText(), log_before);
}

TEST_F(ScriptedServerTest, ALateRefusalNeverEndsANewerSession) {
  // The refresh below is sent with this token. The result must be applied only while this token is
  // still the current one.
  AuthService::AcceptCloudSession("old-token", "u1", "ann", std::nullopt, std::nullopt);
  // While the refresh of the old token is in flight, another session is adopted; then the
  // server refuses the old token.
  double_.SetHandler([](const RecordedRequest&) {
    // The handler runs while the client is waiting for its reply, so the new session always
    // arrives between the request and the answer, with no need for timing.
    AuthService::AcceptCloudSession("new-token", "u2", "bo", std::nullopt, std::nullopt);
    return Reply(401, R"({"success": false})");
  });
  AuthService::RefreshSessionInBackground();
  AuthService::WaitForBackgroundWork();
  EXPECT_EQ(AuthService::CurrentUserId(), "u2");
  EXPECT_EQ(AuthService::SyncToken(), "new-token");
  EXPECT_TRUE(AuthService::IsAuthenticated());
  // The file must belong to the newer session too, or the refused one would have wiped it for the
  // next start.
  EXPECT_EQ(ReadSession()["UserId"], "u2");
  // A late expiry for the old token is not given to the new session either.
  double_.SetHandler([](const RecordedRequest&) {
    AuthService::AcceptCloudSession("newer-token", "u3", "cy", std::nullopt, std::nullopt);
    return Reply(200, R"({"success": true, "expires_at": "2031-01-01T00:00:00Z"})");
  });
  AuthService::RefreshSessionInBackground();
  AuthService::WaitForBackgroundWork();
  EXPECT_EQ(AuthService::CurrentUserId(), "u3");
  // This session was adopted without an expiry, so any value here could only have come from the
  // late reply to the old token.
  EXPECT_FALSE(AuthService::SessionExpiresAt());
}

TEST_F(ScriptedServerTest, SignOutAndDeletionWithoutAUsableServer) {
  CredentialStore::Save("ann");
  // No token: no request, still signed out and the remembered login forgotten.
  AuthService::AcceptCloudSession("tk", "u1", "ann", std::nullopt, std::nullopt);
  // Takes away the token but leaves the user signed in, so Logout still has a session to end and
  // raises its one event.
  AuthService::SetSyncToken(std::nullopt);
  int events = events_.load();
  AuthService::Logout();
  // Without the wait, a count of zero could simply mean that the request had not been sent yet.
  AuthService::WaitForBackgroundWork();
  EXPECT_EQ(double_.RequestCount(), 0u);
  EXPECT_FALSE(AuthService::CurrentUserId());
  EXPECT_FALSE(CredentialStore::Load());
  EXPECT_EQ(events_.load(), events + 1);

  // An unreachable server: signed out at once, file of nulls, no error.
  CredentialStore::Save("ann");
  AuthService::AcceptCloudSession("tk", "u1", "ann", std::nullopt, std::nullopt);
  UseServer("http://127.0.0.1:1");
  AuthService::Logout();
  // Checked before the background work is waited for: the user is signed out without learning
  // whether the server could be reached.
  EXPECT_FALSE(AuthService::CurrentUserId());
  EXPECT_FALSE(CredentialStore::Load());
  for (const char* key : {"UserId", "Token", "Username", "Email", "ExpiresAt"})
    EXPECT_TRUE(ReadSession()[key].is_null());
  AuthService::WaitForBackgroundWork();

  // Deletion needs a token and a server.
  UseServer("///");
  AuthService::AcceptCloudSession("tk", "u1", "ann", std::nullopt, std::nullopt);
  // An address of slashes alone is trimmed to nothing, so here there is a token but no server. The
  // next try has a server but no token. Both end with the same message and without a request.
  EXPECT_EQ(AuthService::DeleteAccount("pw").message, AuthService::kNoSession);
  UseServer(double_.BaseUrl());
  AuthService::SetSyncToken(std::nullopt);
  EXPECT_EQ(AuthService::DeleteAccount("pw").message, AuthService::kNoSession);
  EXPECT_EQ(double_.RequestCount(), 0u);

  struct Case {
    ScriptedReply reply;
    bool ok;
    std::string message;
  };
  auto dropped = Reply(200, "");
  dropped.close_without_reply = true;
  // Deletion judges replies differently from sign-in. A success flag counts even under a status of
  // 500, and a flag of the wrong type is an ordinary failure instead of an unreadable reply. Only
  // a body that is not JSON gives the prefix with a detail after it.
  const Case cases[] = {
      {Reply(500, R"({"success": true})"), true, AuthService::kDeleteSuccess},
      {Reply(200, R"({"success": "true"})"), false, AuthService::kDeleteFailed},
      {Reply(403, R"({"success": false, "error": "Wrong password."})"), false, "Wrong password."},
      {Reply(200, "not json"), false, AuthService::kDeletePrefix},
  };
  // One session serves all the cases, as none of the outcomes may touch it, not even a successful
  // deletion.
  AuthService::AcceptCloudSession("tk", "u1", "ann", std::nullopt, std::nullopt);
  for (const auto& c : cases) {
    double_.Enqueue(c.reply);
    auto r = AuthService::DeleteAccount("pw");
    EXPECT_EQ(r.ok, c.ok) << r.message;
    // Comparing only the start suits both kinds of row: the full texts, and the prefix that is
    // followed by an error detail.
    EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
    EXPECT_EQ(AuthService::CurrentUserId(), "u1") << "nothing local changes";
  }
  // Copied before the dropping handler is set, so that the tries which follow cannot take the
  // place of the last answered request.
  const RecordedRequest request = double_.Requests().back();
  EXPECT_EQ(request.Path(), "/api/auth/delete");
  double_.SetHandler([dropped](const RecordedRequest&) { return dropped; });
  auto lost = AuthService::DeleteAccount("pw");
  EXPECT_FALSE(lost.ok);
  EXPECT_EQ(lost.message.rfind(AuthService::kDeletePrefix, 0), 0u) << lost.message;
  EXPECT_EQ(request.Header("authorization"), "Bearer tk");
  EXPECT_EQ(Json::parse(request.body)["password"], "pw");
  EXPECT_EQ(LogText().find("secret-password"), std::string::npos);
}

// --- local registration (no account server: codes mailed through the app's own sender) ---

class LocalRegistrationTest : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    // Without a server address the service makes, mails and checks the codes itself.
    UseServer("");
    clock_ = std::make_shared<ManualClock>(FromCivilUtc(CivilTime{2024, 5, 1, 9, 0, 0}));
    // Replaces the clock after the base has started the service, so that time between codes passes
    // only when a test advances it.
    AuthService::SetClock(clock_);
    // Accepts each mail. The tests read the codes from the requests recorded here, just as a user
    // would read them from the message.
    mail_.SetHandler([](const RecordedRequest&) {
      ScriptedReply r;
      r.body = R"({"id":"m"})";
      return r;
    });
  }
  // The six-digit code of the last mail.
  std::string LastCode() {
    // Looks only at the newest mail, so it has to be called before another one is sent.
    return SixDigitCode(Json::parse(mail_.Requests().back().body)["html"].get<std::string>());
  }
  std::string MailCode(const std::string& email) {
    auto sent = AuthService::SendVerificationCodeAsync(email);
    EXPECT_TRUE(sent.ok) << sent.message;
    return LastCode();
  }
  std::shared_ptr<ManualClock> clock_;
  HttpDouble mail_;
};

TEST_F(LocalRegistrationTest, RegistersWithAMailedCodeAndKeepsTheCodeAfterARefusal) {
  EXPECT_FALSE(AuthService::EmailConfigured());
  // With neither a server nor a sender there is no way to deliver a code, so the request is
  // refused.
  EXPECT_EQ(AuthService::SendVerificationCodeAsync("eve@example.org").ok, false);
  AuthService::ConfigureEmail("re_key", "Engram <a@b.example>", mail_.BaseUrl());
  EXPECT_TRUE(AuthService::EmailConfigured());

  // A cloud session's token does not carry over to the new local account.
  AuthService::AcceptCloudSession("cloud-token", "cloud-user", "cloud", std::nullopt, std::nullopt);
  std::string eve_code = MailCode("eve@example.org");
  ASSERT_EQ(eve_code.size(), 6u);
  // Follows one code through its life: a check leaves it valid, a registration with a wrong code
  // does too, and the successful registration uses it up.
  EXPECT_TRUE(AuthService::VerifyCode("eve@example.org", eve_code).ok);
  std::string wrong_code = eve_code == "000000" ? "111111" : "000000";
  auto wrong =
      AuthService::RegisterWithEmail("eve@example.org", "eve", "password-1", wrong_code, true);
  EXPECT_FALSE(wrong.ok);
  EXPECT_FALSE(wrong.message.empty());
  auto eve =
      AuthService::RegisterWithEmail(" EVE@example.org", "eve", "password-1", eve_code, true);
  ASSERT_TRUE(eve.ok) << eve.message;
  EXPECT_EQ(eve.message, AuthService::kRegisterSuccess);
  EXPECT_EQ(AuthService::CurrentUserId(), eve.user->Id);
  // The cloud session had a token and the new local account has none. The user is therefore signed
  // in, as the id above shows, but not authenticated.
  EXPECT_FALSE(AuthService::SyncToken());
  EXPECT_FALSE(AuthService::IsAuthenticated());
  EXPECT_EQ(AuthService::Users().GetByEmail(std::string("eve@example.org"))->Username, "eve");
  EXPECT_FALSE(AuthService::VerifyCode("eve@example.org", eve_code).ok) << "used up";

  // A taken user name leaves the code usable.
  std::string fay_code = MailCode("fay@example.org");
  auto taken =
      AuthService::RegisterWithEmail("fay@example.org", "eve", "password-2", fay_code, true);
  EXPECT_FALSE(taken.ok);
  EXPECT_EQ(taken.message, AuthService::kUsernameTaken);
  // The refused registration must leave the earlier user signed in.
  EXPECT_EQ(AuthService::CurrentUserId(), eve.user->Id);
  EXPECT_TRUE(
      AuthService::RegisterWithEmail("fay@example.org", "fay", "password-2", fay_code, true).ok);

  // A taken address, with a valid new code for it.
  clock_->Advance(std::chrono::minutes(2));
  // The first code for this address was used up by its registration, so a second one is mailed,
  // two minutes later by the manual clock.
  std::string again = MailCode("eve@example.org");
  auto twice = AuthService::RegisterWithEmail("eve@example.org", "eve2", "password-3", again, true);
  EXPECT_EQ(twice.message, AuthService::kEmailTaken);
  // A refusal for a taken address leaves the code valid, just as the refusal for a taken name did.
  EXPECT_TRUE(AuthService::VerifyCode("eve@example.org", again).ok);
  // Nothing secret in the log.
  EXPECT_EQ(LogText().find("password-"), std::string::npos);
}

}  // namespace
}  // namespace engram::testing
