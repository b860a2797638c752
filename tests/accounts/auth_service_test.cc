/*
 * Tests how AuthService keeps a session, using a real users table and a real session file:
 * restoring it at start, adopting a cloud session, saving, signing out, telling subscribers and
 * use from several threads. The service is static, so a restart is played by ResetForTesting
 * followed by Initialize on the same directory, with the manual clock usually set again in
 * between. What survives such a restart can only have come from the file or the database.
 */
#include "accounts/auth_service.h"

#include <atomic>
#include <thread>

#include "accounts_fixture.h"
#include "storage/db.h"
#include "util/crypto.h"
#include "util/json.h"

namespace engram::testing {
namespace {

// A fixed noon, so that expiry times can be placed exactly before, at or after the current time.
const Instant kNow = FromCivilUtc(CivilTime{2024, 5, 1, 12, 0, 0});

class AuthServiceTest : public AccountsTest {
 protected:
  // Initialize is left to each test, because many must plant a session file or a users row before
  // the service first looks for them. The subscriber holds a plain this pointer, so it must not be
  // called once the fixture is gone.
  void SetUp() override {
    AccountsTest::SetUp();
    StartAuthOnDatabase();
    CredentialStore::Initialize(data_dir_);
    clock_ = std::make_shared<ManualClock>(kNow);
    AuthService::SetClock(clock_);
    events_ = 0;
    AuthService::AddSessionChanged([this] { ++events_; });
  }
  void TearDown() override {
    AuthService::ResetForTesting();
    Db::ResetForTesting();
    AccountsTest::TearDown();
  }
  std::string SessionFile() {
    return (fs::path(data_dir_) / AuthService::kSessionFileName).string();
  }
  void WriteSession(const Json& j) { WriteFileAtomic(SessionFile(), DumpJson(j, 2)); }
  Json ReadSession() { return Json::parse(ReadText(SessionFile())); }
  // The parameters are Json, not strings, so that a case can put null or a value of the wrong type
  // into a field.
  static Json SessionJson(Json user_id, Json token, Json username, Json email, Json expires) {
    Json j = Json::object();
    j["UserId"] = user_id;
    j["Token"] = token;
    j["Username"] = username;
    j["Email"] = email;
    j["ExpiresAt"] = expires;
    return j;
  }
  // Writes the row through the user store alone: no session starts and no event is raised.
  void AddServerUser(const std::string& id, const std::string& name) {
    User u;
    u.Id = id;
    u.Username = name;
    u.CreatedAt = kNow;
    AuthService::Users().UpsertCloudUser(u);
  }

  std::shared_ptr<ManualClock> clock_;
  // Atomic because the threaded test raises events from several threads at once.
  std::atomic<int> events_{0};
};

TEST_F(AuthServiceTest, FirstStartCreatesOnlyTheLocalUserAndNoSession) {
  AuthService::Initialize(data_dir_);
  EXPECT_EQ(AuthService::Users().Count(), 1);
  auto local = AuthService::Users().GetById(AuthService::kLocalUserId);
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->IsLocal());
  EXPECT_EQ(local->Username, AuthService::kLocalUserName);
  EXPECT_FALSE(AuthService::CurrentUserId());
  EXPECT_FALSE(AuthService::IsAuthenticated());
  EXPECT_TRUE(AuthService::KeepLoggedIn());
  EXPECT_FALSE(fs::exists(SessionFile()));
  EXPECT_EQ(events_.load(), 0);
  AuthService::Initialize(data_dir_);  // a second start adds nothing
  EXPECT_EQ(AuthService::Users().Count(), 1);
}

TEST_F(AuthServiceTest, LocalUserIsNotCreatedWhenOtherUsersExist) {
  // The other user has to be in the table before Initialize runs, since that is when the service
  // decides whether to create the local user.
  AuthService::Users().Initialize();
  AddServerUser("srv-1", "bob");
  AuthService::Initialize(data_dir_);
  EXPECT_FALSE(AuthService::Users().GetById(AuthService::kLocalUserId));
}

TEST_F(AuthServiceTest, UserIsLocalComparesExactly) {
  User u;
  u.Id = "LOCAL";
  EXPECT_FALSE(u.IsLocal());
  u.Id = AuthService::kLocalUserId;
  EXPECT_TRUE(u.IsLocal());
}

TEST_F(AuthServiceTest, SessionRestoreCases) {
  const std::string sealed = *CredentialStore::SealText("tok-123");
  // Has the same prefix and layout as a real sealed token but was sealed with a different 32-byte
  // key. It decodes without trouble and fails only when opened, unlike the damaged text in a later
  // case.
  const std::string foreign = "v1:" + Base64Encode(AesGcmSeal(std::string(32, 'z'), "tok-123"));
  // The three times sit around the clock's noon. An expiry at 13:00:00 is restored, while 12:00:00
  // and 11:59:59 are refused, so the expiry must lie strictly after the current time.
  const std::string future = FormatIsoUtc(kNow + std::chrono::hours(1));
  const std::string now = FormatIsoUtc(kNow);
  const std::string past = FormatIsoUtc(kNow - std::chrono::seconds(1));
  struct Case {
    const char* name;
    std::string file;  // raw text; empty: no file
    bool row;          // srv-1 already has a users-table row named "row-name"
    bool restored;
    std::string username = "";  // expected user name when restored
  } cases[] = {
      {"sealed token and row",
       DumpJson(SessionJson("srv-1", sealed, "file-name", nullptr, nullptr)), true, true,
       "row-name"},
      {"no row, name in file",
       DumpJson(SessionJson("srv-1", sealed, "file-name", "f@x.io", nullptr)), false, true,
       "file-name"},
      {"no row, no name", DumpJson(SessionJson("srv-1", sealed, nullptr, nullptr, nullptr)), false,
       false},
      {"local user id",
       DumpJson(SessionJson(AuthService::kLocalUserId, sealed, "x", nullptr, nullptr)), true,
       false},
      {"blank user id", DumpJson(SessionJson("  ", sealed, "x", nullptr, nullptr)), true, false},
      {"empty user id", DumpJson(SessionJson("", sealed, "x", nullptr, nullptr)), true, false},
      {"null user id", DumpJson(SessionJson(nullptr, sealed, "x", nullptr, nullptr)), true, false},
      {"no token", DumpJson(SessionJson("srv-1", nullptr, "x", nullptr, nullptr)), true, false},
      {"blank clear token", DumpJson(SessionJson("srv-1", "   ", "x", nullptr, nullptr)), true,
       false},
      {"clear token from before sealing",
       DumpJson(SessionJson("srv-1", "tok-123", "x", nullptr, nullptr)), true, true, "row-name"},
      {"sealed under another key", DumpJson(SessionJson("srv-1", foreign, "x", nullptr, nullptr)),
       true, false},
      {"sealed text damaged", DumpJson(SessionJson("srv-1", "v1:@@@", "x", nullptr, nullptr)), true,
       false},
      {"expires in the future", DumpJson(SessionJson("srv-1", sealed, "x", nullptr, future)), true,
       true, "row-name"},
      {"expires now", DumpJson(SessionJson("srv-1", sealed, "x", nullptr, now)), true, false},
      {"expired", DumpJson(SessionJson("srv-1", sealed, "x", nullptr, past)), true, false},
      {"expiry unreadable", DumpJson(SessionJson("srv-1", sealed, "x", nullptr, "soon")), true,
       false},
      {"user id of the wrong kind", DumpJson(SessionJson(5, sealed, "x", nullptr, nullptr)), true,
       false},
      {"not JSON", "{\"UserId\":", true, false},
      {"JSON null", "null", true, false},
      {"no file", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthService::ResetForTesting();
    AuthService::SetClock(clock_);
    fs::remove(SessionFile());
    AuthService::Users().Initialize();
    // A restore without a row creates one, as the second case does. If that row stayed, the third
    // case, "no row, no name", would find it and be restored.
    Db::Open().Exec("DELETE FROM users WHERE id = 'srv-1'");
    if (c.row) AddServerUser("srv-1", "row-name");
    // An empty text stands for no file at all, which is a different case from a file with unusable
    // content.
    if (!c.file.empty()) WriteFileAtomic(SessionFile(), c.file);
    std::string before = ReadText(SessionFile());

    AuthService::Initialize(data_dir_);
    EXPECT_EQ(AuthService::IsAuthenticated(), c.restored);
    EXPECT_EQ(AuthService::CurrentUserId().has_value(), c.restored);
    if (c.restored) {
      EXPECT_EQ(*AuthService::CurrentUserId(), "srv-1");
      // The same value is expected for the sealed token and for the one stored in clear.
      EXPECT_EQ(AuthService::SyncToken(), std::optional<std::string>("tok-123"));
      EXPECT_EQ(AuthService::CurrentUser()->Username, c.username);
      // In the case without a row this shows that the restore added the user from the name in the
      // file.
      EXPECT_TRUE(AuthService::Users().GetById("srv-1"));
    } else {
      EXPECT_FALSE(AuthService::SyncToken());
      EXPECT_FALSE(AuthService::CurrentUser());
    }
    EXPECT_EQ(ReadText(SessionFile()), before);  // restoring never writes the file
  }
}

TEST_F(AuthServiceTest, ClearTokenFromBeforeSealingIsSealedAtTheNextSave) {
  AuthService::Users().Initialize();
  AddServerUser("srv-1", "bob");
  WriteSession(SessionJson("srv-1", "clear-token-abc", "bob", nullptr, nullptr));
  AuthService::Initialize(data_dir_);
  ASSERT_TRUE(AuthService::IsAuthenticated());
  // Saving is asked for here because a restore leaves the file as it was, clear token included.
  AuthService::SaveSession();
  std::string text = ReadText(SessionFile());
  EXPECT_EQ(text.find("clear-token-abc"), std::string::npos);
  EXPECT_TRUE(ReadSession()["Token"].get<std::string>().starts_with("v1:"));
  AuthService::ResetForTesting();
  AuthService::SetClock(clock_);
  AuthService::Initialize(data_dir_);
  // Reading the token back proves that the save sealed it in a form the next start can open.
  EXPECT_EQ(AuthService::SyncToken(), std::optional<std::string>("clear-token-abc"));
}

TEST_F(AuthServiceTest, AcceptCloudSessionSignsInSealsTheTokenAndSurvivesARestart) {
  AuthService::Initialize(data_dir_);
  AuthService::SetKeepLoggedIn(false);  // adoption always remembers the session
  const std::string token = "srv-token-secret-987";
  AuthService::AcceptCloudSession(token, "srv-9", "nina", "nina@example.com",
                                  kNow + std::chrono::hours(24));
  EXPECT_EQ(events_.load(), 1);
  EXPECT_TRUE(AuthService::IsAuthenticated());
  EXPECT_TRUE(AuthService::KeepLoggedIn());
  EXPECT_TRUE(AuthService::Users().GetById("srv-9"));
  Json j = ReadSession();
  EXPECT_EQ(j["UserId"], "srv-9");
  EXPECT_EQ(j["Username"], "nina");
  EXPECT_EQ(j["Email"], "nina@example.com");
  // The expiry is kNow plus 24 hours, noon of the next day, written in UTC with six decimal
  // places.
  EXPECT_EQ(j["ExpiresAt"], "2024-05-02T12:00:00.000000Z");
  EXPECT_EQ(ReadText(SessionFile()).find(token), std::string::npos);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks the order of the keys as well as their names; sorted by name, Email
  // would come first.
  EXPECT_EQ(keys, (std::vector<std::string>{"UserId", "Token", "Username", "Email", "ExpiresAt"}));

  AuthService::ResetForTesting();
  AuthService::SetClock(clock_);
  AuthService::Initialize(data_dir_);
  EXPECT_EQ(AuthService::SyncToken(), std::optional<std::string>(token));
  EXPECT_EQ(AuthService::SessionExpiresAt(), std::optional<Instant>(kNow + std::chrono::hours(24)));
  EXPECT_EQ(LogText().find(token), std::string::npos);
}

TEST_F(AuthServiceTest, AcceptCloudSessionWithBlankIdOrTokenChangesNothing) {
  AuthService::Initialize(data_dir_);
  // Each call lacks one required value: first the id is only spaces, then the token is empty.
  // Neither may leave half a session, an event or a file.
  AuthService::AcceptCloudSession("tok", "  ", "x", std::nullopt, std::nullopt);
  AuthService::AcceptCloudSession("", "srv-1", "x", std::nullopt, std::nullopt);
  EXPECT_FALSE(AuthService::CurrentUserId());
  EXPECT_EQ(events_.load(), 0);
  EXPECT_FALSE(fs::exists(SessionFile()));
}

TEST_F(AuthServiceTest, SessionNotKeptWritesNullsAndIsGoneAfterARestart) {
  AuthService::Initialize(data_dir_);
  AddServerUser("srv-1", "bob");
  // Must come before SetSession, which saves at once and reads this setting when it does.
  AuthService::SetKeepLoggedIn(false);
  AuthService::SetSyncToken("tok");
  AuthService::SetSession(AuthService::Users().GetById("srv-1"));
  EXPECT_TRUE(AuthService::IsAuthenticated());
  Json j = ReadSession();
  // The file is still written with its five keys, so a session saved earlier would be overwritten,
  // not left behind.
  EXPECT_EQ(j.size(), 5u);
  for (auto& [k, v] : j.items()) EXPECT_TRUE(v.is_null()) << k;
  AuthService::ResetForTesting();
  AuthService::Initialize(data_dir_);
  EXPECT_FALSE(AuthService::CurrentUserId());
}

TEST_F(AuthServiceTest, SetSessionWithTheSameUserStillSavesAndNotifies) {
  AuthService::Initialize(data_dir_);
  AddServerUser("srv-1", "bob");
  auto bob = AuthService::Users().GetById("srv-1");
  AuthService::SetSession(bob);
  // With the file removed, its return shows that the second call saved again although the user is
  // the same.
  fs::remove(SessionFile());
  AuthService::SetSession(bob);
  EXPECT_EQ(events_.load(), 2);
  EXPECT_TRUE(fs::exists(SessionFile()));
  EXPECT_FALSE(AuthService::IsAuthenticated());  // signed in without a token
  EXPECT_EQ(ReadSession()["UserId"], "srv-1");
}

TEST_F(AuthServiceTest, ClearSyncTokenSignsOutCompletely) {
  AuthService::Initialize(data_dir_);
  AuthService::AcceptCloudSession("tok", "srv-1", "bob", std::nullopt,
                                  kNow + std::chrono::hours(1));
  // The adoption above raised an event of its own; from zero, the count covers the sign-out alone.
  events_ = 0;
  AuthService::ClearSyncToken();
  EXPECT_FALSE(AuthService::CurrentUserId());
  EXPECT_FALSE(AuthService::SyncToken());
  EXPECT_FALSE(AuthService::SessionExpiresAt());
  EXPECT_EQ(events_.load(), 1);
  Json j = ReadSession();
  for (auto& [k, v] : j.items()) EXPECT_TRUE(v.is_null()) << k;
}

TEST_F(AuthServiceTest, ClearLocalAccountDataSignsOutAndKeepsTheRow) {
  AuthService::Initialize(data_dir_);
  AuthService::AcceptCloudSession("tok", "srv-1", "bob", std::nullopt, std::nullopt);
  AuthService::ClearLocalAccountData();
  EXPECT_FALSE(AuthService::CurrentUserId());
  EXPECT_FALSE(AuthService::SyncToken());
  EXPECT_TRUE(AuthService::Users().GetById("srv-1"));
  // One event for the adoption and one for the sign-out.
  EXPECT_EQ(events_.load(), 2);
}

TEST_F(AuthServiceTest, PersistCurrentUserWritesTheProfile) {
  AuthService::Initialize(data_dir_);
  AuthService::AcceptCloudSession("tok", "srv-1", "bob", std::nullopt, std::nullopt);
  AuthService::UpdateCurrentUserProfile("bobby", std::string("bobby@example.com"));
  // Set to zero after the profile change, so that the last check speaks for PersistCurrentUser
  // only.
  events_ = 0;
  AuthService::PersistCurrentUser();
  EXPECT_EQ(AuthService::Users().GetById("srv-1")->Username, "bobby");
  EXPECT_EQ(ReadSession()["Email"], "bobby@example.com");
  EXPECT_EQ(events_.load(), 0);
}

TEST_F(AuthServiceTest, IsAuthenticatedNeedsANonBlankToken) {
  AuthService::Initialize(data_dir_);
  AddServerUser("srv-1", "bob");
  AuthService::SetSession(AuthService::Users().GetById("srv-1"));
  // A token of spaces reads back as no token, so the user is signed in but not authenticated.
  AuthService::SetSyncToken("   ");
  EXPECT_FALSE(AuthService::SyncToken());
  EXPECT_FALSE(AuthService::IsAuthenticated());
  AuthService::SetSyncToken("t");
  EXPECT_TRUE(AuthService::IsAuthenticated());
}

TEST_F(AuthServiceTest, SubscribersMayCallBackIn) {
  AuthService::Initialize(data_dir_);
  std::optional<std::string> seen;
  // The subscriber both reads and saves during the notification. If the service told subscribers
  // while holding a lock that these calls also take, the test would hang. The value seen shows
  // that the session is in place before they are told.
  AuthService::AddSessionChanged([&] {
    seen = AuthService::CurrentUserId();
    AuthService::SaveSession();
  });
  AuthService::AcceptCloudSession("tok", "srv-1", "bob", std::nullopt, std::nullopt);
  EXPECT_EQ(seen, std::optional<std::string>("srv-1"));
}

TEST_F(AuthServiceTest, ConcurrentSignInsAndReadersStayConsistent) {
  AuthService::Initialize(data_dir_);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    // The reader runs until all writers are done, so it meets sessions both present and absent.
    // Any user it gets must be complete, with an id.
    while (!stop) {
      auto user = AuthService::CurrentUser();
      if (user) {
        EXPECT_FALSE(user->Id.empty());
      }
      AuthService::IsAuthenticated();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([t] {
      // Every sign-in is followed by a sign-out on the same thread. Whatever the interleaving of
      // the three threads, the last step of all is a sign-out, so no user may be left at the end.
      for (int i = 0; i < 4; ++i) {
        AuthService::AcceptCloudSession("tok-" + std::to_string(t), "srv-" + std::to_string(t), "u",
                                        std::nullopt, std::nullopt);
        AuthService::ClearSyncToken();
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_FALSE(AuthService::CurrentUserId());
  // Saves from several threads must leave one whole JSON document, not a mixture of two.
  EXPECT_NO_THROW(ReadSession());
}

}  // namespace
}  // namespace engram::testing
