// One device's sync service against a scripted account server (tests/doubles): what a round
// sends, how each kind of answer is applied or refused, the status the page reads, the run
// gate and the binding of a round to its session.

#include <mutex>
#include <thread>

#include "doubles/http_double.h"
#include "settings/app_events.h"
#include "sync_fixture.h"
#include "util/crypto.h"

namespace engram::testing {
namespace {

class SyncServiceTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    UseServer(double_.BaseUrl());
  }
  Device& Signed(SyncServiceOptions options = {}) {
    return Use(AddDevice("device", ServerSession{"token-1", "u1", "ann", "ann@example.com"}, std::move(options)));
  }
  static ScriptedReply Answer(const WireResponse& r) { return ScriptedReply{.body = SerializeWireResponse(r)}; }
  static WireItem Record(const std::string& id, const std::string& title, Instant updated) {
    return WireItem{.Id = id, .Title = title, .Content = "c", .CreatedAt = updated, .UpdatedAt = updated};
  }
  std::optional<WireRequest> Sent(std::size_t i) {
    auto requests = double_.Requests();
    if (i >= requests.size()) return std::nullopt;
    return ParseWireRequest(requests[i].body);
  }
  Instant Past() { return FloorToMicros(NowUtc()) - std::chrono::hours(1); }

  HttpDouble double_;
};

TEST_F(SyncServiceTest, ARoundPostsWithTheBearerTokenAndAppliesTheAnswer) {
  Device& d = Signed();
  std::string error;
  auto mine = d.Memory().Ingest("a note of mine", std::nullopt, error);
  ASSERT_TRUE(mine);
  d.Settle();
  Instant t = Past();
  WireResponse answer{.SinceSeqItems = 4, .SinceSeqChat = 2, .Items = {Record("remote-1", "from the server", t)},
                      .Chat = {WireChat{.Id = "c1", .Content = "hello", .CreatedAt = t}},
                      .Profile = WireProfile{.Email = "ann@example.com"}};
  double_.Enqueue(Answer(answer));
  double_.Enqueue(Answer(WireResponse{}));

  ASSERT_TRUE(d.Sync().SyncOnceAsync());
  auto requests = double_.Requests();
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].Path(), SyncService::kSyncPath);
  EXPECT_EQ(requests[0].Header("authorization"), "Bearer token-1");
  EXPECT_EQ(requests[0].Header("content-type"), "application/json; charset=utf-8");
  auto first = Sent(0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Items.size(), 1u);
  EXPECT_EQ(first->Items[0].Id, mine->Id);
  ASSERT_TRUE(first->Profile);
  EXPECT_EQ(first->Profile->Email, "ann@example.com");

  auto pulled = d.Memory().Repo().Get("remote-1");
  ASSERT_TRUE(pulled);
  EXPECT_EQ(pulled->Title, "from the server");
  EXPECT_EQ(pulled->UpdatedAt, t);
  EXPECT_TRUE(d.Store().ChatExists("c1"));
  EXPECT_EQ(d.Store().GetSeqCursor(SyncStore::kStreamItems), 4);
  EXPECT_EQ(d.Store().GetSeqCursor(SyncStore::kStreamChat), 2);

  // Status after a good run.
  EXPECT_FALSE(d.Sync().IsSyncing());
  EXPECT_TRUE(d.Sync().LastSyncUtc());
  EXPECT_FALSE(d.Sync().LastError());
  EXPECT_EQ(d.Sync().LastPushed(), 1);
  EXPECT_EQ(d.Sync().LastPulled(), 2);
  Json status = *TryParseJson(d.Sync().SnapshotJson());
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "syncing", "last_sync", "last_error", "pushed", "pulled",
                                            "server", "seq_items", "seq_chat", "seq_files", "seq_profile",
                                            "push_items_at", "push_chat_at", "pending_tombstones",
                                            "interval_minutes"}));
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["syncing"], false);
  EXPECT_TRUE(status["last_error"].is_null());
  EXPECT_EQ(status["seq_items"], 4);
  EXPECT_EQ(status["server"], double_.BaseUrl());

  // Nothing new: the next run pushes nothing back, the profile included.
  double_.ClearRequests();
  double_.Enqueue(Answer(WireResponse{}));
  ASSERT_TRUE(d.Sync().SyncOnceAsync());
  auto again = Sent(0);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->IsEmpty()) << double_.Requests()[0].body;
  EXPECT_EQ(again->SinceSeqItems, 4);
}

TEST_F(SyncServiceTest, FailedAnswersSetLastErrorAndApplyNothing) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string error_starts;
  } cases[] = {
      {"502 with a long page", ScriptedReply{.status = 502, .body = "<html>" + std::string(400, 'x'),
                                              .content_type = "text/html"},
       std::string(SyncService::kStatusPrefix) + "502" + SyncService::kSeparator + "<html>" + std::string(194, 'x')},
      {"not JSON", ScriptedReply{.body = "{\"Items\":["}, SyncService::kAnswerPrefix},
      {"a member of the wrong type", ScriptedReply{.body = R"({"More":"no"})"}, SyncService::kAnswerPrefix},
      {"a file over 12 MiB", Answer(WireResponse{.SinceSeqItems = 9,
                                                 .Items = {Record("big", "big", ZeroInstant() + std::chrono::hours(1))},
                                                 .Files = {WireFile{.Id = "big.png",
                                                                    .DataBase64 = Base64Encode(std::string(
                                                                        SyncService::kMaxFileBytes + 1, 'x'))}}}),
       SyncService::kFileTooLarge},
  };
  Device& d = Signed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double_.Enqueue(c.reply);
    auto before = d.Sync().LastSyncUtc();
    EXPECT_FALSE(d.Sync().SyncOnceAsync());
    ASSERT_TRUE(d.Sync().LastError());
    EXPECT_EQ(d.Sync().LastError()->rfind(c.error_starts, 0), 0u) << *d.Sync().LastError();
    if (std::string(c.name).starts_with("502")) {
      EXPECT_EQ(*d.Sync().LastError(), c.error_starts);
    }
    EXPECT_EQ(d.Sync().LastSyncUtc(), before);
    EXPECT_FALSE(d.Sync().IsSyncing());
    EXPECT_EQ(d.Store().GetSeqCursor(SyncStore::kStreamItems), 0);
    EXPECT_FALSE(d.Memory().Repo().Get("big"));
    EXPECT_FALSE(fs::exists(fs::path(d.Memory().UploadsDir()) / "big.png"));
  }
  // The next good answer clears the error.
  double_.Enqueue(Answer(WireResponse{}));
  EXPECT_TRUE(d.Sync().SyncOnceAsync());
  EXPECT_FALSE(d.Sync().LastError());
}

TEST_F(SyncServiceTest, AnAnswerOverTheCapOrTheDeadlineFailsTheRunWithAnError) {
  SyncServiceOptions options;
  options.max_answer_bytes = 4096;
  options.exchange_deadline = 300ms;
  Device& d = Signed(options);
  WireResponse large{.SinceSeqItems = 3};
  for (int i = 0; i < 100; ++i) large.Items.push_back(Record("r" + std::to_string(i), std::string(100, 't'), Past()));
  double_.Enqueue(Answer(large));
  EXPECT_FALSE(d.Sync().SyncOnceAsync());
  EXPECT_EQ(d.Sync().LastError(), std::string(SyncService::kAnswerTooLarge));
  EXPECT_EQ(d.Memory().Repo().Count(), 0);
  EXPECT_EQ(d.Store().GetSeqCursor(SyncStore::kStreamItems), 0);

  double_.Enqueue(ScriptedReply{.body = SerializeWireResponse({}), .delay = 5s});
  EXPECT_FALSE(d.Sync().SyncOnceAsync());
  EXPECT_EQ(d.Sync().LastError(), std::string(SyncService::kTimedOut));
  EXPECT_FALSE(d.Sync().IsSyncing());
}

TEST_F(SyncServiceTest, ANullAnswerFailsWithoutAnError) {
  Device& d = Signed();
  double_.Enqueue(ScriptedReply{.body = "null"});
  EXPECT_FALSE(d.Sync().SyncOnceAsync());
  EXPECT_FALSE(d.Sync().LastError());
  EXPECT_FALSE(d.Sync().LastSyncUtc());
}

TEST_F(SyncServiceTest, ReceivedFileNamesStayInsideTheUploadsFolder) {
  Device& d = Signed();
  const std::string bytes = "\x89PNG\r\n\x1a\n0123456789";
  WireResponse answer;
  for (const char* id : {"../../escape.png", "dir/sub/inner.png", "..", "", "bad\x01.png", "plain.png"})
    answer.Files.push_back(WireFile{.Id = id, .DataBase64 = Base64Encode(bytes), .UpdatedAt = Past()});
  answer.Files.push_back(WireFile{.Id = "broken.png", .DataBase64 = "@@not base64@@"});
  answer.Items = {Record("with-file", "t", Past())};
  answer.Items[0].StoredName = "../elsewhere/plain.png";
  double_.Enqueue(Answer(answer));
  ASSERT_TRUE(d.Sync().SyncOnceAsync()) << d.Sync().LastError().value_or("");

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(d.Memory().UploadsDir())) names.insert(e.path().filename().string());
  // The files that no record names are gone again at the end of the run.
  EXPECT_EQ(names, (std::set<std::string>{"plain.png"}));
  EXPECT_EQ(ReadFileBytes(fs::path(d.Memory().UploadsDir()) / "plain.png"), bytes);
  EXPECT_FALSE(fs::exists(fs::path(d.DataDir()) / "escape.png"));
  EXPECT_FALSE(fs::exists(fs::path(d.DataDir()).parent_path() / "escape.png"));
  EXPECT_EQ(d.Memory().Repo().Get("with-file")->StoredName, "plain.png");
}

TEST_F(SyncServiceTest, A401SignsTheSessionOutAndSaysSo) {
  Device& d = Signed();
  double_.Enqueue(ScriptedReply{.status = 401, .body = R"({"error":"no session"})"});
  EXPECT_FALSE(d.Sync().SyncOnceAsync());
  EXPECT_EQ(d.Sync().LastError(), std::string(SyncService::kSignInInvalid));
  EXPECT_FALSE(AuthService::SyncToken());
  EXPECT_FALSE(d.Sync().Enabled());
  EXPECT_FALSE(d.Sync().IsSyncing());
  Json status = *TryParseJson(d.Sync().SnapshotJson());
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["last_error"], SyncService::kSignInInvalid);
  // Signed out, nothing is sent.
  EXPECT_FALSE(d.Sync().SyncOnceAsync());
  EXPECT_EQ(double_.RequestCount(), 1u);
}

TEST_F(SyncServiceTest, AnAnswerForASessionThatChangedMeanwhileIsDropped) {
  Device& d = Signed();
  double_.SetHandler([](const RecordedRequest&) {
    // Another account signs in while the round is on the wire.
    AuthService::AcceptCloudSession("token-2", "u2", "bob", std::string("bob@example.com"), std::nullopt);
    return Answer(WireResponse{.SinceSeqItems = 5, .Items = {Record("for-ann", "t", ZeroInstant() + std::chrono::hours(1))}});
  });
  EXPECT_FALSE(d.Sync().SyncOnceAsync());
  EXPECT_EQ(AuthService::CurrentUserId(), "u2");
  SyncStore ann;
  ann.SetScopeUserId("u1");
  EXPECT_EQ(ann.GetSeqCursor(SyncStore::kStreamItems), 0);
  EXPECT_EQ(d.Store().GetSeqCursor(SyncStore::kStreamItems), 0);
  ItemRepository any;
  for (const char* user : {"u1", "u2"}) {
    any.SetScopeUserId(std::string(user));
    EXPECT_FALSE(any.Get("for-ann")) << user;
  }
}

TEST_F(SyncServiceTest, OneRunAtATimeAndStopCancelsTheRunInFlight) {
  Device& d = Signed();
  double_.Enqueue(ScriptedReply{.body = SerializeWireResponse({.SinceSeqItems = 7}), .delay = 20s});
  bool first = true;
  std::thread run([&] { first = d.Sync().SyncOnceAsync(); });
  ASSERT_TRUE(double_.WaitForRequests(1));
  EXPECT_TRUE(d.Sync().IsSyncing());
  EXPECT_FALSE(d.Sync().SyncOnceAsync());  // the gate is held: no queueing, no second POST
  d.Sync().Stop();
  run.join();
  EXPECT_FALSE(first);
  EXPECT_FALSE(d.Sync().IsSyncing());
  EXPECT_FALSE(d.Sync().LastError());  // a cancelled run is no failure
  EXPECT_EQ(d.Store().GetSeqCursor(SyncStore::kStreamItems), 0);
  EXPECT_EQ(double_.RequestCount(), 1u);
  // The gate is free again.
  double_.Enqueue(Answer(WireResponse{}));
  EXPECT_TRUE(d.Sync().SyncOnceAsync());
}

TEST_F(SyncServiceTest, AServerThatAlwaysHasMoreEndsTheRunAfterThirtyRounds) {
  Device& d = Signed();
  double_.SetHandler([](const RecordedRequest&) { return Answer(WireResponse{.More = true}); });
  EXPECT_TRUE(d.Sync().SyncOnceAsync());
  EXPECT_EQ(double_.RequestCount(), static_cast<std::size_t>(SyncService::kMaxRounds));
  EXPECT_TRUE(d.Sync().LastSyncUtc());
}

TEST_F(SyncServiceTest, AChangeMadeWhileARoundIsInFlightGoesWithTheNextRun) {
  Device& d = Signed();
  std::string error;
  ASSERT_TRUE(d.Memory().Ingest("before", std::nullopt, error));
  d.Settle();
  std::optional<std::string> during;
  std::shared_ptr<MemoryService> memory = d.Memory().shared_from_this();
  double_.SetHandler([&](const RecordedRequest&) {
    if (!during) {
      std::string e;
      during = memory->Ingest("during the round", std::nullopt, e)->Id;
      memory->WaitForBackgroundWork(20s);
    }
    return Answer(WireResponse{});
  });
  ASSERT_TRUE(d.Sync().SyncOnceAsync());
  ASSERT_TRUE(during);
  bool pushed_later = false;
  ASSERT_TRUE(d.Sync().SyncOnceAsync());
  for (std::size_t i = 1; i < double_.RequestCount(); ++i) {
    auto sent = Sent(i);
    for (const auto& item : sent->Items) pushed_later |= item.Id == *during;
  }
  EXPECT_TRUE(pushed_later);
}

TEST_F(SyncServiceTest, ATimeFromTheFutureIsClampedToNow) {
  Device& d = Signed();
  Instant future = FloorToMicros(NowUtc()) + std::chrono::hours(24 * 365);
  double_.Enqueue(Answer(WireResponse{.Items = {Record("ahead", "t", future)},
                                      .Chat = {WireChat{.Id = "c-ahead", .Content = "x", .CreatedAt = future}}}));
  ASSERT_TRUE(d.Sync().SyncOnceAsync());
  auto item = d.Memory().Repo().Get("ahead");
  ASSERT_TRUE(item);
  EXPECT_LT(item->UpdatedAt, future);
  EXPECT_LE(d.Store().GetPushTs(SyncStore::kStreamItems), FloorToMicros(NowUtc()));
  // A local change after this one is still pushed.
  double_.ClearRequests();
  std::string error;
  auto later = d.Memory().Ingest("later", std::nullopt, error);
  d.Settle();
  double_.Enqueue(Answer(WireResponse{}));
  ASSERT_TRUE(d.Sync().SyncOnceAsync());
  auto request = Sent(0);
  ASSERT_TRUE(request);
  bool sent = false;
  for (const auto& w : request->Items) sent |= w.Id == later->Id;
  EXPECT_TRUE(sent);
}

}  // namespace
}  // namespace engram::testing

namespace engram::testing {
namespace {

class SyncFilesTest : public SyncServiceTest {
 protected:
  // A ready record of the signed-in user with a stored file of `size` bytes.
  std::string WithFile(Device& d, const std::string& id, std::size_t size) {
    std::string name = id + ".bin";
    WriteFileAtomic(fs::path(d.Memory().UploadsDir()) / name, std::string(size, 'f'));
    Item item;
    item.Id = id;
    item.Title = id;
    item.StoredName = name;
    item.MimeType = "application/octet-stream";
    item.CreatedAt = item.UpdatedAt = FloorToMicros(NowUtc()) - std::chrono::minutes(5);
    d.Memory().Repo().Insert(item);
    return name;
  }
};

TEST_F(SyncFilesTest, LargeFilesTravelOnePerRoundWithinTheBudget) {
  Device& d = Signed();
  std::vector<std::string> names;
  for (const char* id : {"f1", "f2", "f3"}) names.push_back(WithFile(d, id, 10u << 20));
  double_.SetHandler([](const RecordedRequest&) { return Answer(WireResponse{}); });
  ASSERT_TRUE(d.Sync().SyncOnceAsync()) << d.Sync().LastError().value_or("");
  ASSERT_EQ(double_.RequestCount(), 3u);
  std::vector<std::string> files;
  for (std::size_t i = 0; i < 3; ++i) {
    auto sent = Sent(i);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->Items.size(), 3u) << i;
    ASSERT_EQ(sent->Files.size(), 1u) << i;
    EXPECT_EQ(sent->Files[0].DataBase64->size(), 13'981'016u);
    files.push_back(sent->Files[0].Id);
  }
  EXPECT_EQ(files, names);
  EXPECT_EQ(d.Sync().LastPushed(), 12);
  // Everything went: the next run sends no record and no file (only the profile, which this
  // server never answers).
  double_.ClearRequests();
  ASSERT_TRUE(d.Sync().SyncOnceAsync());
  ASSERT_EQ(double_.RequestCount(), 1u);
  auto next = Sent(0);
  EXPECT_TRUE(next->Items.empty());
  EXPECT_TRUE(next->Files.empty());
}

TEST_F(SyncFilesTest, AFileOverTwelveMegabytesOrMissingIsNeverSentButItsRecordIs) {
  Device& d = Signed();
  WithFile(d, "huge", SyncService::kMaxFileBytes + 1);
  std::string gone = WithFile(d, "gone", 100);
  fs::remove(fs::path(d.Memory().UploadsDir()) / gone);
  double_.SetHandler([](const RecordedRequest&) { return Answer(WireResponse{}); });
  ASSERT_TRUE(d.Sync().SyncOnceAsync());
  ASSERT_EQ(double_.RequestCount(), 2u);  // the first round asks for one more
  auto first = Sent(0);
  EXPECT_EQ(first->Items.size(), 2u);
  EXPECT_TRUE(first->Files.empty());
  EXPECT_TRUE(Sent(1)->Items.empty());
}

}  // namespace
}  // namespace engram::testing

namespace engram::testing {
namespace {

TEST_F(SyncServiceTest, TheNewerOfADeletionAndAnEditWinsWhicheverSideHasWhich) {
  Device& d = Signed();
  std::string error;
  auto kept = d.Memory().Ingest("edited here after the other side deleted it", std::nullopt, error);
  auto gone = d.Memory().Ingest("deleted here after the other side edited it", std::nullopt, error);
  ASSERT_TRUE(kept && gone);
  d.Settle();
  d.Memory().Delete(*d.Memory().Repo().Get(gone->Id));
  Instant earlier = FloorToMicros(NowUtc()) - std::chrono::minutes(10);
  Instant later = FloorToMicros(NowUtc()) + std::chrono::minutes(10);  // clamped to now on arrival
  WireResponse answer;
  answer.Items = {WireItem{.Id = kept->Id, .CreatedAt = earlier, .UpdatedAt = earlier, .Deleted = true,
                           .DeletedAt = earlier},
                  Record(gone->Id, "the other side's older edit", earlier)};
  double_.Enqueue(Answer(answer));
  ASSERT_TRUE(d.Sync().SyncOnceAsync());
  EXPECT_TRUE(d.Memory().Repo().Get(kept->Id));
  EXPECT_FALSE(d.Memory().Repo().Get(gone->Id));

  // Newer on the other side: its deletion and its edit are taken.
  double_.Enqueue(Answer(WireResponse{
      .Items = {WireItem{.Id = kept->Id, .CreatedAt = later, .UpdatedAt = later, .Deleted = true, .DeletedAt = later},
                Record(gone->Id, "the other side's newer edit", later)}}));
  ASSERT_TRUE(d.Sync().SyncOnceAsync());
  EXPECT_FALSE(d.Memory().Repo().Get(kept->Id));
  auto back = d.Memory().Repo().Get(gone->Id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Title, "the other side's newer edit");
}

TEST_F(SyncServiceTest, RequestsSupersedeEachOther) {
  Device& d = Signed();
  double_.SetHandler([](const RecordedRequest&) { return Answer(WireResponse{}); });
  auto sync = d.Sync().shared_from_this();
  sync->RequestSync(600'000);
  sync->RequestSync(0);  // replaces the first, which never runs
  ASSERT_TRUE(double_.WaitForRequests(1));
  sync->Stop();
  // The superseded request was cancelled: a run it started would find the gate free now.
  EXPECT_EQ(double_.RequestCount(), 1u);
}

TEST_F(SyncServiceTest, NothingIsScheduledOrSentWhileSignedOut) {
  Device& d = Use(AddDevice("signed-out", ServerSession{}));
  EXPECT_FALSE(d.Sync().Enabled());
  d.Sync().RequestSync(0);
  EXPECT_FALSE(d.Sync().SyncOnceAsync());
  EXPECT_FALSE(d.Sync().LastError());
  Json status = *TryParseJson(d.Sync().SnapshotJson());
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["push_items_at"], "0001-01-01T00:00:00.000Z");
  EXPECT_EQ(status["interval_minutes"], SyncService::kDefaultIntervalMinutes);
  EXPECT_EQ(double_.RequestCount(), 0u);
}

}  // namespace
}  // namespace engram::testing

namespace engram::testing {
namespace {

TEST_F(SyncServiceTest, TheProfileGoesUntilTheServerSendsOneAndItsEmailIsTaken) {
  Device& d = Signed();
  double_.Enqueue(Answer(WireResponse{}));
  double_.Enqueue(Answer(WireResponse{.Profile = WireProfile{.Username = "ann", .Email = "new@example.com",
                                                             .DisplayName = "Ann A."}}));
  double_.Enqueue(Answer(WireResponse{}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.Sync().SyncOnceAsync());
  auto r0 = Sent(0), r1 = Sent(1), r2 = Sent(2);
  ASSERT_TRUE(r0 && r1 && r2);
  ASSERT_TRUE(r0->Profile && r1->Profile);
  EXPECT_EQ(r0->Profile->Email, "ann@example.com");
  EXPECT_TRUE(r0->Profile->UpdatedAt);
  EXPECT_FALSE(r0->Profile->DisplayName);
  EXPECT_FALSE(r2->Profile);
  EXPECT_EQ(AuthService::CurrentUser()->Email, "new@example.com");
  EXPECT_EQ(AuthService::Users().GetById("u1")->Email, "new@example.com");
  EXPECT_EQ(d.Store().GetMeta(SyncService::kProfileNameKey), "Ann A.");
}

TEST_F(SyncServiceTest, AFullBatchAsksForAnotherRound) {
  Device& d = Signed();
  Instant t = Past();
  for (int i = 0; i < SyncService::kBatchSize; ++i) {
    Item item;
    item.Id = "r" + std::to_string(i);
    item.Title = item.Id;
    item.CreatedAt = item.UpdatedAt = t + std::chrono::seconds(i);
    d.Memory().Repo().Insert(item);
  }
  double_.SetHandler([](const RecordedRequest&) { return Answer(WireResponse{}); });
  ASSERT_TRUE(d.Sync().SyncOnceAsync());
  ASSERT_EQ(double_.RequestCount(), 2u);
  EXPECT_EQ(Sent(0)->Items.size(), static_cast<std::size_t>(SyncService::kBatchSize));
  EXPECT_TRUE(Sent(1)->Items.empty());
  EXPECT_EQ(d.Store().GetPushTs(SyncStore::kStreamItems), t + std::chrono::seconds(SyncService::kBatchSize - 1));
}

TEST_F(SyncServiceTest, RunsThatMoveRecordsOrFailAreAnnouncedAndQuietOnesAreNot) {
  Device& d = Signed();
  AnnounceSyncRuns(d.SharedSync());
  std::mutex mutex;
  std::vector<std::string> heard;
  auto subscription = AppEvents::AddSyncStateChanged([&](bool busy, const std::string& message) {
    std::lock_guard lock(mutex);
    heard.push_back(busy ? "busy " + message : message);
  });
  double_.SetHandler([](const RecordedRequest&) { return Answer(WireResponse{}); });
  std::string error;
  ASSERT_TRUE(d.Memory().Ingest("a note of mine", std::nullopt, error));
  d.Settle();
  double_.Enqueue(Answer(WireResponse{.SinceSeqItems = 1, .Items = {Record("remote-1", "from the server", Past())}}));
  EXPECT_TRUE(d.Sync().SyncOnceAsync());  // moves one record each way
  EXPECT_TRUE(d.Sync().SyncOnceAsync());  // nothing to move
  const ScriptedReply failure{.status = 502, .body = "down", .content_type = "text/plain"};
  double_.Enqueue(failure);
  EXPECT_FALSE(d.Sync().SyncOnceAsync());
  double_.Enqueue(failure);
  EXPECT_FALSE(d.Sync().SyncOnceAsync());  // the same failure again
  EXPECT_TRUE(d.Sync().SyncOnceAsync());
  double_.Enqueue(failure);
  EXPECT_FALSE(d.Sync().SyncOnceAsync());  // failing again after a good run
  AppEvents::RemoveSyncStateChanged(subscription);
  std::lock_guard lock(mutex);
  ASSERT_EQ(heard.size(), 3u) << ::testing::PrintToString(heard);
  EXPECT_EQ(heard[0], "1 sent, 1 received");
  EXPECT_TRUE(heard[1].starts_with(SyncService::kFailedAnnouncement)) << heard[1];
  EXPECT_NE(heard[1].find("502"), std::string::npos) << heard[1];
  EXPECT_EQ(heard[2], heard[1]);
}

}  // namespace
}  // namespace engram::testing
