// Two devices of one account against the real account server: a seeded random mix of
// captures, images, edits, deletions, merges, relation changes and chat on both sides, then
// runs until quiet; both hold the same records, fields, relations, chat, files and deletions.

#include <set>

#include "doubles/http_double.h"
#include "random_mix.h"
#include "storage/record_relation.h"
#include "sync_fixture.h"
#include "util/crypto.h"

namespace engram::testing {
namespace {

class TwoDevicesTest : public RandomMixTest {
 protected:
  TwoDevicesTest()
      : RandomMixTest(20261217, {.edit_weight = 2,
                                 .image_extra_bytes = 4000,
                                 .topic = "garden",
                                 .varied_details = true}) {}

  void Sync(Device& d) {
    Use(d).Settle();
    EXPECT_TRUE(d.Sync().SyncOnceAsync()) << d.Sync().LastError().value_or("");
  }

  // Alternating runs until a pair of runs moves nothing; gives the number of pairs.
  int SyncUntilQuiet(Device& a, Device& b) {
    for (int pairs = 1; pairs <= 8; ++pairs) {
      Sync(a);
      int moved = a.Sync().LastPushed() + a.Sync().LastPulled();
      Sync(b);
      moved += b.Sync().LastPushed() + b.Sync().LastPulled();
      if (moved == 0) return pairs;
    }
    ADD_FAILURE() << "the devices never settled";
    return -1;
  }

  void ExpectSame(Device& a, Device& b) {
    auto [state_a, state_b] = CompareStates(a, b);
    EXPECT_TRUE(state_a == state_b);
    std::set<std::string> live;
    for (const auto& [key, value] : state_a)
      if (key.rfind("item ", 0) == 0) live.insert(key.substr(5));
    std::set<std::string> want;
    for (const auto& [id, alive] : expected_)
      if (alive) want.insert(id);
    EXPECT_EQ(live, want);
    // Every stored file belongs to a live record and the other way round.
    std::set<std::string> uploads, named;
    for (const auto& [key, value] : state_a) {
      if (key.rfind("upload ", 0) == 0) uploads.insert(key.substr(7));
      if (key.rfind("item ", 0) == 0) {
        auto stored = GetString(*TryParseJson(value), "stored");
        if (stored) named.insert(*stored);
      }
    }
    EXPECT_EQ(uploads, named);
  }
};

// Each seed is a new account with two devices on the one server.
TEST_F(TwoDevicesTest, RandomChangesOnBothSidesConverge) {
  StartServer();
  for (unsigned seed : {20261217u, 7u, 4242u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    rng_.seed(seed);
    expected_.clear();
    std::string name = "ann" + std::to_string(seed);
    Device& a = AddDevice(name + "-a", Register(name));
    Device& b = AddDevice(name + "-b", Login(name));

    int step = 0;
    for (int phase = 0; phase < 6; ++phase) {
      for (Device* d : {&a, &b}) {
        Use(*d);
        // Odd phases change first and pull afterwards, so that both sides edit and delete the
        // same records without having seen each other's changes.
        if (phase % 2 == 0) Sync(*d);
        for (int i = 0; i < 15; ++i) {
          RandomChange(*d, ++step);
          if (HasFatalFailure()) return;
        }
        Sync(*d);
      }
    }
    SyncUntilQuiet(a, b);
    ExpectSame(a, b);

    // A third device signed in afresh pulls the same state.
    Device& c = AddDevice(name + "-c", Login(name));
    Sync(c);
    EXPECT_EQ(Use(c).State(), Use(a).State());
    if (HasFailure()) return;
  }
}

TEST_F(TwoDevicesTest, TheLaterOfADeletionAndAnEditWinsOnBothSides) {
  StartServer();
  Device& a = AddDevice("device-a", Register("bea"));
  Device& b = AddDevice("device-b", Login("bea"));
  std::string error;
  Use(a);
  auto first = a.Memory().Ingest("first", std::nullopt, error);
  auto second = a.Memory().Ingest("second", std::nullopt, error);
  ASSERT_TRUE(first && second);
  Sync(a);
  Sync(b);
  // a edits the second and deletes the first, and syncs; b, which has not seen that, then
  // edits the first and deletes the second. b's later changes win, also on b itself, which
  // pulls a's older ones in the same round as it pushes its own.
  Use(a);
  a.EditTitle(second->Id, "a's edit");
  a.Memory().Delete(*a.Memory().Repo().Get(first->Id));
  Sync(a);
  Use(b);
  b.EditTitle(first->Id, "b's edit");
  b.Memory().Delete(*b.Memory().Repo().Get(second->Id));
  Sync(b);
  expected_ = {{first->Id, true}, {second->Id, false}};
  SyncUntilQuiet(a, b);
  ExpectSame(a, b);
  EXPECT_EQ(Use(a).Memory().Repo().Get(first->Id)->Title, "b's edit");
}

}  // namespace
}  // namespace engram::testing

namespace engram::testing {
namespace {

class AccountsApartTest : public SyncTest {};

TEST_F(AccountsApartTest, ASecondAccountSeesNothingOfTheFirst) {
  StartServer();
  Device& ann = AddDevice("ann", Register("ann"));
  Device& bob = AddDevice("bob", Register("bob"));
  std::string error;
  Use(ann);
  auto note = ann.Memory().Ingest("ann's secret", std::nullopt, error);
  std::string path =
      ann.Memory().StageUpload(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'p'));
  auto photo = ann.Memory().Ingest("ann's photo", path, error, "p.png");
  fs::remove(path);
  ASSERT_TRUE(note && photo) << error;
  ann.Relations().Add(note->Id, photo->Id, RelationTypes::kRelated);
  ann.Store().AppendChat("ann-chat", "user", "ann's question", Db::UtcNowFloored());
  ann.Settle();
  ASSERT_TRUE(ann.Sync().SyncOnceAsync()) << ann.Sync().LastError().value_or("");
  auto ann_state = ann.State();

  Use(bob);
  ASSERT_TRUE(bob.Sync().SyncOnceAsync()) << bob.Sync().LastError().value_or("");
  EXPECT_EQ(bob.Sync().LastPulled(), 0);
  EXPECT_TRUE(bob.State().empty());
  auto bob_note = bob.Memory().Ingest("bob's note", std::nullopt, error);
  ASSERT_TRUE(bob_note);
  bob.Settle();
  ASSERT_TRUE(bob.Sync().SyncOnceAsync());

  Use(ann);
  ASSERT_TRUE(ann.Sync().SyncOnceAsync());
  EXPECT_EQ(ann.Sync().LastPulled(), 0);
  EXPECT_EQ(ann.State(), ann_state);
  EXPECT_EQ(AuthService::CurrentUser()->Email, "ann@example.com");
}

TEST_F(AccountsApartTest, ASessionTheServerEndedSignsTheDeviceOut) {
  StartServer();
  ServerSession session = Register("cy");
  Device& d = Use(AddDevice("cy", session));
  std::string error;
  ASSERT_TRUE(d.Memory().Ingest("a note of cy", std::nullopt, error)) << error;
  d.Settle();
  ASSERT_TRUE(d.Sync().SyncOnceAsync()) << d.Sync().LastError().value_or("");
  EXPECT_TRUE(d.Sync().LastSyncUtc());
  auto last_good = d.Sync().LastSyncUtc();
  EXPECT_EQ(Post("/api/auth/logout", Json::object(), session.token).status, 200);

  EXPECT_FALSE(d.Sync().SyncOnceAsync());
  EXPECT_EQ(d.Sync().LastError(), std::string(SyncService::kSignInInvalid));
  EXPECT_EQ(d.Sync().LastSyncUtc(), last_good);
  EXPECT_FALSE(d.Sync().IsSyncing());
  EXPECT_FALSE(AuthService::SyncToken());
  EXPECT_FALSE(AuthService::CurrentUserId());
  EXPECT_FALSE(d.Sync().Enabled());
  // An ended session is no deleted account: the records stay for the next sign-in, and the
  // sign-in view says why the session ended.
  EXPECT_EQ(AuthService::SignedOutReason(), std::string(AuthService::kSessionRefused));
  EXPECT_FALSE(d.State().empty());
}

TEST_F(AccountsApartTest, AnAccountDeletedOnAnotherDeviceIsErasedHereAndTheDeviceSaysWhy) {
  StartServer();
  ServerSession on_a = Register("dee");
  Device& b = Use(AddDevice("dee-b", Login("dee")));
  // B holds a record it synced and an image it never pushed.
  std::string error;
  ASSERT_TRUE(b.Memory().Ingest("synced note", std::nullopt, error)) << error;
  b.Settle();
  ASSERT_TRUE(b.Sync().SyncOnceAsync()) << b.Sync().LastError().value_or("");
  std::string path =
      b.Memory().StageUpload(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'p'));
  ASSERT_TRUE(b.Memory().Ingest("unpushed photo", path, error, "p.png")) << error;
  fs::remove(path);
  ASSERT_EQ(b.State().size(), 3u) << "two records and a file";

  // A deletes the account.
  ASSERT_EQ(Post("/api/auth/delete", Json{{"password", "password 1"}}, on_a.token).status, 200);

  EXPECT_FALSE(b.Sync().SyncOnceAsync());
  EXPECT_EQ(b.Sync().LastError(), std::string(SyncService::kAccountDeleted));
  EXPECT_FALSE(AuthService::CurrentUserId());
  EXPECT_FALSE(AuthService::SyncToken());
  EXPECT_EQ(AuthService::SignedOutReason(), std::string(AuthService::kAccountDeletedElsewhere));
  EXPECT_TRUE(b.State().empty()) << "records and files of the deleted account";
  ItemRepository any;
  any.SetScopeUserId(b.UserId());
  EXPECT_TRUE(any.All().empty());
}

// A 410 from whatever answers at the account server's address (a proxy's or a portal's page,
// JSON of its own, the notice for another account) erases nothing, at the launch session check
// or in a sync round, and the sync status says what happened. Only the account server's own
// notice that this account was deleted erases.
TEST_F(AccountsApartTest, OnlyTheAccountServersNoticeOfThisAccountsDeletionErases) {
  StartServer();
  const std::string account_server = server_->Url();
  ServerSession on_a = Register("gus");
  Device& b = Use(AddDevice("gus-b", Login("gus")));
  App::SetMemory(b.SharedMemory());  // the launch check erases through the registry's
  std::string error;
  ASSERT_TRUE(b.Memory().Ingest("synced note", std::nullopt, error)) << error;
  b.Settle();
  ASSERT_TRUE(b.Sync().SyncOnceAsync()) << b.Sync().LastError().value_or("");
  std::string path =
      b.Memory().StageUpload(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'p'));
  ASSERT_TRUE(b.Memory().Ingest("unpushed photo", path, error, "p.png")) << error;
  fs::remove(path);
  const auto before = b.State();
  ASSERT_EQ(before.size(), 3u) << "two records and a file";

  HttpDouble gateway;
  UseServer(gateway.BaseUrl());
  ScriptedReply page =
      Reply(410, "<html><head><title>410 Gone</title></head><body>Gone</body></html>");
  page.content_type = "text/html";
  struct Case {
    const char* name;
    ScriptedReply reply;
  } cases[] = {
      {"an HTML page", page},
      {"JSON of its own", Reply(410, R"({"success": false, "error": "Gone"})")},
      {"the notice for another account",
       Reply(410, R"({"success": false, "error": "Deleted.", "deleted_account": "someone-else"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.SetHandler([&c](const RecordedRequest&) { return c.reply; });
    AuthService::RefreshSessionInBackground();
    AuthService::WaitForBackgroundWork();
    EXPECT_TRUE(AuthService::IsAuthenticated());
    EXPECT_FALSE(b.Sync().SyncOnceAsync());
    EXPECT_EQ(b.Sync().LastError(), std::string(SyncService::kGoneNotDeleted));
    EXPECT_TRUE(AuthService::IsAuthenticated());
    EXPECT_FALSE(AuthService::SignedOutReason());
    EXPECT_EQ(b.State(), before);
  }

  // The account is deleted on A: the launch check here hears it from the account server.
  UseServer(account_server);
  ASSERT_EQ(Post("/api/auth/delete", Json{{"password", "password 1"}}, on_a.token).status, 200);
  AuthService::RefreshSessionInBackground();
  AuthService::WaitForBackgroundWork();
  EXPECT_FALSE(AuthService::CurrentUserId());
  EXPECT_EQ(AuthService::SignedOutReason(), std::string(AuthService::kAccountDeletedElsewhere));
  EXPECT_TRUE(b.State().empty()) << "records and files of the deleted account";
}

}  // namespace
}  // namespace engram::testing
