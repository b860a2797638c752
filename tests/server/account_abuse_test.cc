// The account server as a stranger on the network would try it: guessing codes across re-sent
// ones, listing user names through registration, user names that differ only in case, a copy of
// its files, its AI key spent at machine speed, its limits behind a proxy, and the tokens of
// deleted accounts.

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>

#include "doubles/fake_ai_server.h"
#include "server_fixture.h"
#include "util/crypto.h"
#include "util/files.h"

namespace engram {
namespace {

using testing::Answer;
using testing::EngramServerProcess;
using testing::FakeAiServer;
using testing::ServerFixture;

HttpHeaders From(const std::string& address) { return {{"X-Forwarded-For", address}}; }

// Every request from an address of its own, through a proxy the server trusts, so that the
// per-address limits stay out of the way of what a test counts.
class AbuseFixture : public ServerFixture {
 protected:
  void StartBehindProxy(EngramServerProcess::Env env = {}, std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--trusted-proxy", "127.0.0.1"});
    Start(std::move(env), std::move(args));
  }
  Answer PostFresh(const std::string& path, const Json& body, const std::string& token = "") {
    return Send("POST", path, DumpJson(body), token,
                From("198.51.100." + std::to_string(++address_ % 250 + 1)));
  }
  // CPU time the server spent so far, in clock ticks.
  long CpuTicks() {
    std::ifstream stat("/proc/" + std::to_string(server_->Pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    long user = 0, system = 0;
    for (int i = 3; i < 14; ++i) fields >> skip;
    fields >> user >> system;
    return user + system;
  }
  static std::string WrongCode(const std::string& code) {
    return code == "000000" ? "111111" : "000000";
  }

  int address_ = 0;
};

TEST_F(AbuseFixture, AStrangersWrongCodesSpendOnlyTheirCodeAndNeverLockTheOwnerOut) {
  StartBehindProxy();
  ASSERT_EQ(Register("owner@example.com", "owner", "password one").status, 200);
  // A stranger has two codes sent to the owner and guesses ten times, from many addresses: five
  // wrong tries spend a code, and a code spent answers as such.
  for (int round = 0; round < 2; ++round) {
    std::string sent = SendCode("owner@example.com");
    for (int i = 0; i < 5; ++i)
      ExpectJsonError(PostFresh("/api/auth/verify-code",
                                {{"email", "owner@example.com"}, {"code", WrongCode(sent)}}),
                      400);
    Answer spent =
        PostFresh("/api/auth/code-login", {{"email", "owner@example.com"}, {"code", sent}});
    ExpectJsonError(spent, 400);
    EXPECT_NE(GetString(spent.body, "error").value_or("").find("send a new one"), std::string::npos)
        << spent.text;
  }
  // The owner's fresh code works, for a password reset and for signing in with it.
  std::string fresh = SendCode("OWNER@example.com");
  Answer reset =
      PostFresh("/api/auth/reset-password",
                {{"email", "owner@example.com"}, {"code", fresh}, {"password", "new password"}});
  EXPECT_EQ(reset.status, 200) << reset.text;
  std::string another = SendCode("owner@example.com");
  EXPECT_EQ(
      PostFresh("/api/auth/code-login", {{"email", "owner@example.com"}, {"code", another}}).status,
      200);
  // What bounds guessing is the codes an e-mail is sent, from any address: five an hour (the
  // registration's among them here).
  ExpectJsonError(PostFresh("/api/auth/send-code", {{"email", "owner@example.com"}}), 429);
}

TEST_F(AbuseFixture, GuessesFromManyAddressesShareASmallBudgetWhileTheOwnersDeviceSignsIn) {
  StartBehindProxy();
  // The owner's device got a proof with its sign-in (registration signs in too).
  Answer owner = Register("owner@example.com", "owner", "password one");
  ASSERT_EQ(owner.status, 200) << owner.text;
  std::string proof = GetString(owner.body, "device_proof").value_or("");
  ASSERT_FALSE(proof.empty()) << owner.text;
  Answer other = Register("other@example.com", "other", "password one");
  std::string others_proof = GetString(other.body, "device_proof").value_or("");
  ASSERT_FALSE(others_proof.empty());
  // 100 addresses guess at once, twice each: only the account's small budget is checked, the
  // rest are refused before any password is hashed. A name of no account is answered alike.
  for (const char* account : {"owner", "nobody"}) {
    std::vector<std::future<std::vector<int>>> addresses;
    for (int a = 1; a <= 100; ++a) {
      addresses.push_back(std::async(std::launch::async, [this, account, a] {
        HttpClient own(std::chrono::seconds(60));
        std::vector<int> statuses;
        for (int round = 0; round < 2; ++round) {
          HttpClientResponse r = own.Send(
              {"POST",
               url_ + "/api/auth/login",
               {{"Content-Type", "application/json"},
                {"X-Forwarded-For", "203.0.113." + std::to_string(a)}},
               DumpJson(Json{{"account", account}, {"password", "guess " + std::to_string(a)}})});
          statuses.push_back(r.status);
        }
        return statuses;
      }));
    }
    int checked = 0;
    for (auto& address : addresses) {
      for (int status : address.get()) {
        if (status == 401)
          ++checked;
        else
          EXPECT_EQ(status, 429);
      }
    }
    EXPECT_LE(checked, 10) << account;
    EXPECT_GE(checked, 1) << account;
    std::printf("[ figures ] 100 addresses, 200 guesses at \"%s\" at once: %d checked\n", account,
                checked);
  }
  auto sign_in = [&](const std::string& password, const std::string& device_proof,
                     const std::string& address) {
    HttpHeaders headers = From(address);
    if (!device_proof.empty()) headers.emplace_back("X-Engram-Device-Proof", device_proof);
    return Send("POST", "/api/auth/login",
                DumpJson(Json{{"account", "Owner"}, {"password", password}}), "", headers);
  };
  // The owner's device signs in at once, from any address, and keeps its proof.
  auto started = std::chrono::steady_clock::now();
  Answer known = sign_in("password one", proof, "192.0.2.1");
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  ASSERT_EQ(known.status, 200) << known.text;
  EXPECT_EQ(GetString(known.body, "device_proof"), proof);
  std::printf("[ figures ] the owner's known device signed in meanwhile in %lld ms\n",
              static_cast<long long>(took.count()));
  // Its own wrong password is answered as such, not held by the strangers' budget.
  ExpectJsonError(sign_in("password two", proof, "192.0.2.1"), 401);
  // A device without a proof of this account waits, even with the right password.
  for (const std::string& wrong_proof : {std::string(), others_proof, std::string(43, 'x')}) {
    Answer refused = sign_in("password one", wrong_proof, "192.0.2.2");
    ExpectJsonError(refused, 429);
    EXPECT_NE(GetString(refused.body, "error").value_or("").find("code sent by e-mail"),
              std::string::npos)
        << refused.text;
  }
  // ... and signs in with an e-mailed code instead.
  std::string code = SendCode("owner@example.com");
  EXPECT_EQ(
      PostFresh("/api/auth/code-login", {{"email", "owner@example.com"}, {"code", code}}).status,
      200);
  // A password reset drops every proof of the account.
  std::string reset = SendCode("other@example.com");
  ASSERT_EQ(
      PostFresh("/api/auth/reset-password",
                {{"email", "other@example.com"}, {"code", reset}, {"password", "password two"}})
          .status,
      200);
  Answer after_reset = Send(
      "POST", "/api/auth/login", DumpJson(Json{{"account", "other"}, {"password", "password two"}}),
      "", {{"X-Engram-Device-Proof", others_proof}, {"X-Forwarded-For", "192.0.2.3"}});
  ASSERT_EQ(after_reset.status, 200) << after_reset.text;
  EXPECT_NE(GetString(after_reset.body, "device_proof"), others_proof);
}

TEST_F(AbuseFixture, RegistrationCountsTakenNamesAgainstTheCodeBeforeAnyPasswordIsHashed) {
  StartBehindProxy();
  ASSERT_EQ(Register("first@example.com", "taken", "password one").status, 200);
  std::string code = SendCode("new@example.com");
  Json form = {{"email", "new@example.com"},
               {"username", "TAKEN"},
               {"password", "password two"},
               {"code", code}};
  // A registration hashes its password once, and only when everything else holds.
  long before = CpuTicks();
  for (int i = 0; i < 5; ++i) {
    Answer a = PostFresh("/api/auth/register", form);
    ExpectJsonError(a, 409);
    EXPECT_EQ(GetString(a.body, "error"), "This user name is taken.");
  }
  long five_taken = CpuTicks() - before;
  // Each taken name cost the code a try: after five it is gone.
  form["username"] = "free";
  Answer gone = PostFresh("/api/auth/register", form);
  ExpectJsonError(gone, 400);
  EXPECT_NE(GetString(gone.body, "error").value_or("").find("send a new one"), std::string::npos)
      << gone.text;
  form["code"] = SendCode("new@example.com");
  before = CpuTicks();
  ASSERT_EQ(PostFresh("/api/auth/register", form).status, 200);
  long one_hash = CpuTicks() - before;
  EXPECT_LT(five_taken, one_hash)
      << "five refused registrations took more CPU than one that hashed";
  EXPECT_EQ(Count("users"), 2);

  // Registrations are limited per address like sign-ins: ten a minute.
  Json stranger = {{"email", "x@example.com"},
                   {"username", "x1"},
                   {"password", "password one"},
                   {"code", "123456"}};
  for (int i = 0; i < 10; ++i)
    ExpectJsonError(
        Send("POST", "/api/auth/register", DumpJson(stranger), "", From("203.0.113.50")), 400);
  ExpectJsonError(Send("POST", "/api/auth/register", DumpJson(stranger), "", From("203.0.113.50")),
                  429);
}

TEST_F(AbuseFixture, NamesThatDifferOnlyByCaseFoldingAreOneName) {
  StartBehindProxy();
  struct Case {
    const char* registered;
    const char* other;
  };
  const Case cases[] = {{"ΣΑΣ", "σας"}, {"SA", "ſa"}, {"STRASSE", "straße"}, {"ǅemal", "ǆEMAL"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registered);
    ++n;
    Answer first = Register("a" + std::to_string(n) + "@example.com", c.registered, "password one");
    ASSERT_EQ(first.status, 200) << first.text;
    Answer second = Register("b" + std::to_string(n) + "@example.com", c.other, "password one");
    ExpectJsonError(second, 409);
    // The owner who types the other form signs in to the one account.
    Answer signed_in = Send("POST", "/api/auth/login",
                            DumpJson(Json{{"account", c.other}, {"password", "password one"}}), "",
                            From("192.0.2." + std::to_string(n)));
    ASSERT_EQ(signed_in.status, 200) << signed_in.text;
    EXPECT_EQ(GetString(signed_in.body, "id"), GetString(first.body, "id"));
  }
  EXPECT_EQ(Count("users"), 4);
}

TEST_F(AbuseFixture, NamesRegisteredBeforeTheFoldKeepSigningInWithTheirOwnForm) {
  StartBehindProxy();
  Answer upper = Register("upper@example.com", "ΣΑΣ", "password one");
  ASSERT_EQ(upper.status, 200);
  ASSERT_EQ(server_->Stop(SIGTERM), 0);
  // A second account whose name collides under the fold, as an older server let it in.
  {
    Connection c((dir_.path() / "data" / "server.db").string());
    c.Exec(
        "INSERT INTO users (id, username, username_key, email, password_hash, password_salt, "
        "password_iterations, "
        "created_at) SELECT 'older-id', 'σας', 'σας', 'lower@example.com', password_hash, "
        "password_salt, "
        "password_iterations, created_at FROM users");
    c.Exec("UPDATE users SET username_fold = NULL");
  }
  StartBehindProxy();
  struct Case {
    const char* typed;
    std::string id;
  };
  const Case cases[] = {{"ΣΑΣ", GetString(upper.body, "id").value_or("")},
                        {"σας", "older-id"},
                        {"σαΣ", GetString(upper.body, "id").value_or("")}};
  for (const Case& c : cases) {
    Answer a = Send("POST", "/api/auth/login",
                    DumpJson(Json{{"account", c.typed}, {"password", "password one"}}), "",
                    From("192.0.2.77"));
    ASSERT_EQ(a.status, 200) << c.typed << a.text;
    EXPECT_EQ(GetString(a.body, "id"), c.id) << c.typed;
  }
  ExpectJsonError(Register("third@example.com", "Σας", "password one"), 409);
}

TEST_F(AbuseFixture, TheRegistrationThatLosesARaceForItsEmailIsToldItIsTaken) {
  StartBehindProxy();
  std::string code = SendCode("twice@example.com");
  constexpr int kDevices = 4;
  std::vector<std::future<Answer>> devices;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(std::async(std::launch::async, [&, i] {
      HttpClient own(std::chrono::seconds(60));
      Json form = {{"email", "twice@example.com"},
                   {"username", "device" + std::to_string(i)},
                   {"password", "password one"},
                   {"code", code}};
      HttpClientResponse r = own.Send({"POST",
                                       url_ + "/api/auth/register",
                                       {{"Content-Type", "application/json"},
                                        {"X-Forwarded-For", "10.1.0." + std::to_string(i)}},
                                       DumpJson(form)});
      return Answer{r.status, TryParseJson(r.body).value_or(Json()), r.body,
                    r.Header("Content-Type")};
    }));
  }
  int won = 0;
  for (auto& d : devices) {
    Answer a = d.get();
    if (a.status == 200) {
      ++won;
      continue;
    }
    ExpectJsonError(a, 409);
    EXPECT_EQ(GetString(a.body, "error"), "An account with this e-mail exists already.");
  }
  EXPECT_EQ(won, 1);
  // Holding no code, nobody learns that the e-mail has an account.
  Json guess = {{"email", "twice@example.com"},
                {"username", "guesser"},
                {"password", "password one"},
                {"code", "123456"}};
  if (code == "123456") guess["code"] = "654321";
  ExpectJsonError(PostFresh("/api/auth/register", guess), 400);
}

TEST_F(AbuseFixture, TheDataFolderBecomesPrivateAndCodesAreKeptUnderTheServersOwnKey) {
  namespace fs = std::filesystem;
  fs::path data = dir_.path() / "data";
  // A folder as a service manager makes it by default, with a database from a looser start.
  Start();
  ASSERT_EQ(server_->Stop(SIGTERM), 0);
  fs::permissions(data, fs::perms(0755));
  fs::permissions(data / "server.db", fs::perms(0644));
  fs::permissions(data / "code.key", fs::perms(0644));
  Start();
  std::string code = SendCode("kim@example.com");
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(data), 0700u);
  for (const char* name : {"server.db", "server.db-wal", "server.db-shm", "code.key"}) {
    if (!fs::exists(data / name)) continue;
    EXPECT_EQ(mode(data / name), 0600u) << name;
  }
  // A copy of the database alone does not give the code away: its hash is keyed.
  std::string key = ReadFileBytes(data / "code.key").value_or("");
  ASSERT_EQ(key.size(), 32u);
  Connection c((data / "server.db").string(), true);
  auto st = c.Prepare("SELECT code_hash FROM codes WHERE email = 'kim@example.com'");
  ASSERT_TRUE(st.Step());
  EXPECT_NE(st.Text(0), Sha256Hex("kim@example.com\n" + code));
  EXPECT_EQ(st.Text(0), ToHex(HmacSha256(key, "kim@example.com\n" + code)));
  EXPECT_EQ(Post("/api/auth/verify-code", {{"email", "kim@example.com"}, {"code", code}}).status,
            200);

  // A folder that cannot be made private is not served from at all (not even root may change
  // the mode of this one).
  EngramServerProcess refused("/proc/self/fdinfo");
  EXPECT_TRUE(refused.WaitForUrl().empty());
  EXPECT_EQ(refused.Wait(std::chrono::seconds(10)), 1);
  EXPECT_NE(refused.Stderr().find("cannot make the data folder private"), std::string::npos)
      << refused.Stderr();
}

TEST_F(AbuseFixture, ADeletedAccountsTokenIsAnsweredAsSuchOnEveryRouteThatTakesOne) {
  FakeAiServer ai;
  StartBehindProxy({{"ENGRAM_SERVER_AI_BASE_URL", ai.BaseUrl()}});
  Json registered = Register("gone@example.com", "gone", "password one").body;
  std::string token = GetString(registered, "token").value_or("");
  std::string id = GetString(registered, "id").value_or("");
  ASSERT_FALSE(id.empty());
  std::string second = GetString(Login("gone", "password one").body, "token").value_or("");
  ASSERT_EQ(Post("/api/auth/delete", {{"password", "password one"}}, token).status, 200);
  struct Route {
    const char* method;
    const char* path;
    std::string body;
  };
  const Route routes[] = {{"GET", "/api/auth/session", ""},
                          {"GET", "/api/account/profile", ""},
                          {"POST", "/api/auth/logout", ""},
                          {"POST", "/api/auth/delete", R"({"password":"password one"})"},
                          {"POST", "/api/sync", "{}"},
                          {"POST", "/api/ai/v1/embeddings", R"({"input":["x"]})"}};
  for (const Route& r : routes) {
    for (const std::string& t : {token, second}) {
      Answer a = Send(r.method, r.path, r.body, t);
      ExpectJsonError(a, 410);
      EXPECT_NE(GetString(a.body, "error").value_or("").find("deleted"), std::string::npos)
          << r.path << a.text;
      // Named, so that a device tells it from a 410 of anything else at the server's address.
      EXPECT_EQ(GetString(a.body, "deleted_account"), id) << r.path << a.text;
    }
    ExpectJsonError(Send(r.method, r.path, r.body, std::string(43, 'Z')), 401);
  }
  EXPECT_EQ(ai.Requests().size(), 0u);
}

TEST_F(AbuseFixture, AnEscapedStreamKeyIsTheStreamKey) {
  FakeAiServer ai;
  StartBehindProxy({{"ENGRAM_SERVER_AI_BASE_URL", ai.BaseUrl()}});
  std::string token =
      GetString(Register("ivy@example.com", "ivy", "password one").body, "token").value_or("");
  struct Case {
    const char* body;
    bool refused;
  };
  const Case cases[] = {
      {R"({"model":"m","stream":true})", true},
      {R"({"model":"m","str\u0065am":true})", true},
      {R"({"model":"m","\u0073tream":"yes"})", true},
      {R"({"stream":false,"model":"m","stream":true})", true},
      {R"({"model":"m","stream":1})", true},
      {R"({"model":"m","stream":{"on":false}})", true},
      {R"({"model":"m","stream":false})", false},
      {R"({"model":"m","stream":null})", false},
      {R"({"model":"m","messages":[{"stream":true}],"options":{"stream":true}})", false},
      {R"({"model":"m","content":"\"stream\": true"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ai.ClearRequests();
    ai.EnqueueChat(FakeAiServer::Chat("fine"));
    Answer a = Send("POST", "/api/ai/v1/chat/completions", c.body, token);
    if (c.refused) {
      ExpectJsonError(a, 400);
      EXPECT_EQ(ai.ChatCount(), 0u);
    } else {
      EXPECT_EQ(a.status, 200) << a.text;
      ASSERT_EQ(ai.ChatCount(), 1u);
      EXPECT_EQ(ai.ChatRequests()[0].body, c.body) << "forwarded as it came";
    }
  }
}

TEST_F(AbuseFixture, EachAccountHasItsOwnRateOfAiRequests) {
  FakeAiServer ai;
  StartBehindProxy(
      {{"ENGRAM_SERVER_AI_BASE_URL", ai.BaseUrl()}, {"ENGRAM_SERVER_AI_REQUESTS_PER_MINUTE", "3"}});
  std::string ivy =
      GetString(Register("ivy@example.com", "ivy", "password one").body, "token").value_or("");
  std::string ivy_again = GetString(Login("ivy", "password one").body, "token").value_or("");
  std::string jo =
      GetString(Register("jo@example.com", "jo", "password one").body, "token").value_or("");
  const std::string body = R"({"model":"m","input":["x"]})";
  // Three a minute per account, whichever of its sessions asks.
  for (const std::string& t : {ivy, ivy_again, ivy})
    EXPECT_EQ(Send("POST", "/api/ai/v1/embeddings", body, t).status, 200);
  Answer over = Send("POST", "/api/ai/v1/embeddings", body, ivy_again);
  ExpectJsonError(over, 429);
  EXPECT_NE(GetString(over.body, "error").value_or("").find("AI requests"), std::string::npos)
      << over.text;
  EXPECT_EQ(ai.Requests().size(), 3u);
  EXPECT_EQ(Send("POST", "/api/ai/v1/embeddings", body, jo).status, 200)
      << "another account has its own";
}

// The client a per-address limit counts: the peer, or the last hop of X-Forwarded-For from a
// peer the owner trusts. Ten code checks a minute per address; the eleventh tells.
TEST_F(ServerFixture, ForwardedForIsReadOnlyFromTheTrustedProxyAndOnlyItsLastHop) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string (*address)(int i);
    bool limited;
  };
  const Case cases[] = {
      {"not trusted: one peer", {}, [](int i) { return "203.0.113." + std::to_string(i); }, true},
      {"another proxy trusted",
       {"--trusted-proxy", "10.9.9.9"},
       [](int i) { return "203.0.113." + std::to_string(i); },
       true},
      {"trusted: clients apart",
       {"--trusted-proxy", "127.0.0.1"},
       [](int i) { return "203.0.113." + std::to_string(i); },
       false},
      {"trusted, IPv6 clients of one /64",
       {"--trusted-proxy", "127.0.0.1"},
       [](int i) { return "2001:db8:1:2::" + std::to_string(i + 1); },
       true},
      {"trusted, IPv6 clients of different /64s",
       {"--trusted-proxy", "127.0.0.1"},
       [](int i) { return "2001:db8:1:" + std::to_string(i + 1) + "::1"; },
       false},
      {"trusted: the hops a client wrote itself do not count",
       {"--trusted-proxy", "127.0.0.1"},
       [](int i) { return "10.0.0." + std::to_string(i) + ", 198.51.100.7"; },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start({}, c.args);
    const std::string check = R"({"email":"nobody@example.com","code":"123456"})";
    for (int i = 0; i < 10; ++i)
      ExpectJsonError(Send("POST", "/api/auth/verify-code", check, "", From(c.address(i))), 400);
    ExpectJsonError(Send("POST", "/api/auth/verify-code", check, "", From(c.address(10))),
                    c.limited ? 429 : 400);
    ASSERT_EQ(server_->Stop(SIGTERM), 0);
  }
}

}  // namespace
}  // namespace engram
