// One device's sync service against a scripted account server (tests/doubles): what a round
// sends, how each kind of answer is applied or refused, the status the page reads, the run
// gate and the binding of a round to its session.

#include <mutex>
#include <thread>
#include <utility>

#include "doubles/http_double.h"
#include "settings/app_events.h"
#include "storage/record_relation.h"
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
    return Use(AddDevice("device", ServerSession{"token-1", "u1", "ann", "ann@example.com"},
                         std::move(options)));
  }
  static ScriptedReply Answer(const WireResponse& r) {
    return ScriptedReply{.body = SerializeWireResponse(r)};
  }
  static WireItem Record(const std::string& id, const std::string& title, Instant updated) {
    return WireItem{
        .Id = id, .Title = title, .Content = "c", .CreatedAt = updated, .UpdatedAt = updated};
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
  WireResponse answer{.SinceSeqItems = 4,
                      .SinceSeqChat = 2,
                      .Items = {Record("remote-1", "from the server", t)},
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
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "enabled", "syncing", "last_sync", "last_error", "pushed", "pulled", "server",
                      "seq_items", "seq_chat", "seq_files", "seq_profile", "push_items_at",
                      "push_chat_at", "pending_tombstones", "interval_minutes", "held_back"}));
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
      // A proxy's page says nothing to the person: the status is said in words.
      {"502 with a long page",
       ScriptedReply{
           .status = 502, .body = "<html>" + std::string(400, 'x'), .content_type = "text/html"},
       std::string(SyncService::kStatusPrefix) + "502" + SyncService::kErrorPage},
      {"503 with the server's own error",
       Reply(503, R"({"success": false, "error": "The server is busy: try again."})"),
       std::string(SyncService::kStatusPrefix) + "503" + SyncService::kSeparator +
           "The server is busy: try again."},
      {"not JSON", ScriptedReply{.body = "{\"Items\":["}, SyncService::kAnswerPrefix},
      {"a member of the wrong type", ScriptedReply{.body = R"({"More":"no"})"},
       SyncService::kAnswerPrefix},
  };
  Device& d = Signed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double_.Enqueue(c.reply);
    auto before = d.Sync().LastSyncUtc();
    EXPECT_FALSE(d.Sync().SyncOnceAsync());
    ASSERT_TRUE(d.Sync().LastError());
    EXPECT_EQ(d.Sync().LastError()->rfind(c.error_starts, 0), 0u) << *d.Sync().LastError();
    if (std::string(c.name).starts_with("50")) {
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

// A failed exchange is said in words, not in the transport's.
TEST_F(SyncServiceTest, TransportFailuresAreSaidInWords) {
  Device& d = Signed();
  ScriptedReply dropped;
  dropped.close_without_reply = true;
  double_.Enqueue(dropped);
  EXPECT_FALSE(d.Sync().SyncOnceAsync());
  EXPECT_EQ(d.Sync().LastError(), std::string(SyncService::kUnreachablePrefix) +
                                      "the connection broke off before its answer was complete.");

  UseServer("http://127.0.0.1:1");  // nothing listens there
  EXPECT_FALSE(d.Sync().SyncOnceAsync());
  EXPECT_EQ(d.Sync().LastError(),
            std::string(SyncService::kUnreachablePrefix) + "nothing answers at its address.");
}

// One received file over the size limit is logged and passed over; the rest of the answer
// applies and the cursors move, so the same answer does not come back to fail every round.
TEST_F(SyncServiceTest, AReceivedFileOverTwelveMegabytesIsSkippedAndTheRestApplies) {
  Device& d = Signed();
  const std::string small = "\x89PNG\r\n\x1a\nsmall";
  WireResponse answer{
      .SinceSeqItems = 9,
      .SinceSeqFiles = 4,
      .Items = {Record("big", "big", Past()), Record("small", "small", Past())},
      .Files = {
          WireFile{.Id = "big.png",
                   .DataBase64 = Base64Encode(std::string(SyncService::kMaxFileBytes + 1, 'x'))},
          WireFile{.Id = "small.png", .DataBase64 = Base64Encode(small), .UpdatedAt = Past()}}};
  answer.Items[0].StoredName = "big.png";
  answer.Items[1].StoredName = "small.png";
  double_.Enqueue(Answer(answer));
  ASSERT_TRUE(d.Sync().SyncOnceAsync()) << d.Sync().LastError().value_or("");
  EXPECT_FALSE(d.Sync().LastError());
  EXPECT_TRUE(d.Memory().Repo().Get("big"));
  EXPECT_TRUE(d.Memory().Repo().Get("small"));
  EXPECT_FALSE(fs::exists(fs::path(d.Memory().UploadsDir()) / "big.png"));
  EXPECT_EQ(ReadFileBytes(fs::path(d.Memory().UploadsDir()) / "small.png"), small);
  EXPECT_EQ(d.Store().GetSeqCursor(SyncStore::kStreamItems), 9);
  EXPECT_EQ(d.Store().GetSeqCursor(SyncStore::kStreamFiles), 4);
  std::string log = ReadFileBytes(root_.path() / "test.log").value_or("");
  EXPECT_NE(log.find("Sync file not stored: big.png"), std::string::npos) << log;
}

TEST_F(SyncServiceTest, AnAnswerOverTheCapOrTheDeadlineFailsTheRunWithAnError) {
  SyncServiceOptions options;
  options.max_answer_bytes = 4096;
  options.head_deadline = 300ms;
  Device& d = Signed(options);
  WireResponse large{.SinceSeqItems = 3};
  for (int i = 0; i < 100; ++i)
    large.Items.push_back(Record("r" + std::to_string(i), std::string(100, 't'), Past()));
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

// The deadline bounds the wait for the answer's head: an answer that keeps arriving over a
// slow link is read to its end and applied however long it takes.
TEST_F(SyncServiceTest, ASlowButMovingAnswerIsReadToItsEndPastTheDeadline) {
  SyncServiceOptions options;
  options.head_deadline = 300ms;
  Device& d = Signed(options);
  WireResponse answer{.SinceSeqItems = 40};
  for (int i = 0; i < 40; ++i)
    answer.Items.push_back(Record("r" + std::to_string(i), std::string(200, 't'), Past()));
  std::string body = SerializeWireResponse(answer);
  // Twenty pieces 100 ms apart: several times the deadline.
  double_.Enqueue(
      ScriptedReply{.body = body, .body_piece_bytes = body.size() / 20 + 1, .body_pace = 100ms});
  ASSERT_TRUE(d.Sync().SyncOnceAsync()) << d.Sync().LastError().value_or("");
  EXPECT_EQ(d.Memory().Repo().Count(), 40);
  EXPECT_EQ(d.Store().GetSeqCursor(SyncStore::kStreamItems), 40);
}

// A run that fails logs the failure's readable type name and its message.
TEST_F(SyncServiceTest, AFailedRunIsLoggedWithItsErrorsReadableTypeName) {
  struct Case {
    const char* name;
    std::function<void(Device&)> spoil;
    std::string line;
  } cases[] = {
      {"no server", [&](Device&) { UseServer("http://127.0.0.1:1"); },
       "Sync failed: engram::HttpError | "},
      {"no database", [](Device&) { Db::ResetForTesting(); },
       "Sync failed: engram::InvalidOperation | the database is not initialized"},
  };
  Device& d = Signed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil(d);
    EXPECT_FALSE(d.Sync().SyncOnceAsync());
    std::string log = ReadFileBytes(root_.path() / "test.log").value_or("");
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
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
  for (const char* id :
       {"../../escape.png", "dir/sub/inner.png", "..", "", "bad\x01.png", "plain.png"})
    answer.Files.push_back(
        WireFile{.Id = id, .DataBase64 = Base64Encode(bytes), .UpdatedAt = Past()});
  answer.Files.push_back(WireFile{.Id = "broken.png", .DataBase64 = "@@not base64@@"});
  answer.Items = {Record("with-file", "t", Past())};
  answer.Items[0].StoredName = "../elsewhere/plain.png";
  double_.Enqueue(Answer(answer));
  ASSERT_TRUE(d.Sync().SyncOnceAsync()) << d.Sync().LastError().value_or("");

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(d.Memory().UploadsDir()))
    names.insert(e.path().filename().string());
  // The files that no record names are gone again at the end of the run.
  EXPECT_EQ(names, (std::set<std::string>{"plain.png"}));
  EXPECT_EQ(ReadFileBytes(fs::path(d.Memory().UploadsDir()) / "plain.png"), bytes);
  EXPECT_FALSE(fs::exists(fs::path(d.DataDir()) / "escape.png"));
  EXPECT_FALSE(fs::exists(fs::path(d.DataDir()).parent_path() / "escape.png"));
  EXPECT_EQ(d.Memory().Repo().Get("with-file")->StoredName, "plain.png");
}

// A pulled id is held to the rule of ids made here: one that could steer a path (a '/', "..",
// a '?') never reaches the store, and the round says why in the log; the rest applies.
TEST_F(SyncServiceTest, PulledRecordsAndRelationsWhoseIdsAreNotRecordIdsAreRefused) {
  Device& d = Signed();
  const char* bad_ids[] = {"zz/../../../../api/ai/ping?", "..", "a b", "x\ny", "é"};
  WireResponse answer;
  answer.SinceSeqItems = 7;
  for (const char* id : bad_ids) answer.Items.push_back(Record(id, "planted", Past()));
  answer.Items.push_back(Record("good-1", "kept", Past()));
  answer.Items.push_back(Record("good_2", "kept", Past()));
  auto relation = [&](const char* id, const char* from, const char* to) {
    return WireRelation{.RelationId = id,
                        .FromRecordId = from,
                        .ToRecordId = to,
                        .CreatedAt = Past(),
                        .UpdatedAt = Past()};
  };
  answer.Relations = {relation("../rel", "good-1", "good_2"), relation("rel-a", "good-1", "../x"),
                      relation("rel-b", "good-1", "good_2")};
  double_.Enqueue(Answer(answer));
  ASSERT_TRUE(d.Sync().SyncOnceAsync()) << d.Sync().LastError().value_or("");
  for (const char* id : bad_ids) EXPECT_FALSE(d.Memory().Repo().Get(id)) << id;
  EXPECT_TRUE(d.Memory().Repo().Get("good-1"));
  EXPECT_TRUE(d.Memory().Repo().Get("good_2"));
  RelationRepository relations;
  relations.SetScopeUserId(d.Store().ScopeUserId());
  EXPECT_EQ(relations.ListFor("good-1").size(), 1u);
  EXPECT_EQ(d.Store().GetSeqCursor(SyncStore::kStreamItems), 7) << "the round itself went on";
  std::string log = ReadFileBytes(root_.path() / "test.log").value_or("");
  EXPECT_NE(
      log.find(
          R"(Sync entry refused: the record id "zz/../../../../api/ai/ping?" is not a record id)"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find(R"(the relation id "../x")"), std::string::npos) << log;
  EXPECT_EQ(log.find("x\ny"), std::string::npos) << "a planted line break stays escaped";
}

TEST_F(SyncServiceTest, A401SignsTheSessionOutAndSaysSo) {
  Device& d = Signed();
  double_.Enqueue(ScriptedReply{.status = 401, .body = R"({"error":"no session"})"});
  EXPECT_FALSE(d.Sync().SyncOnceAsync());
  EXPECT_EQ(d.Sync().LastError(), std::string(SyncService::kSignInInvalid));
  EXPECT_FALSE(AuthService::SyncToken());
  // The page's sign-in view says why the session ended.
  EXPECT_EQ(AuthService::SignedOutReason(), std::string(AuthService::kSessionRefused));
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
    AuthService::AcceptCloudSession("token-2", "u2", "bob", std::string("bob@example.com"),
                                    std::nullopt);
    return Answer(
        WireResponse{.SinceSeqItems = 5,
                     .Items = {Record("for-ann", "t", ZeroInstant() + std::chrono::hours(1))}});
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

TEST_F(SyncServiceTest, OneRunAtATimeAndCancelAllCancelsTheRunInFlight) {
  Device& d = Signed();
  double_.Enqueue(ScriptedReply{.body = SerializeWireResponse({.SinceSeqItems = 7}), .delay = 20s});
  bool first = true;
  std::thread run([&] { first = d.Sync().SyncOnceAsync(); });
  ASSERT_TRUE(double_.WaitForRequests(1));
  EXPECT_TRUE(d.Sync().IsSyncing());
  EXPECT_FALSE(d.Sync().SyncOnceAsync());  // the gate is held: no queueing, no second POST
  d.Sync().CancelAll();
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

// A received time far ahead of this device's clock is kept as the server sent it (every device
// holds the same), and it neither stops later local changes from being pushed nor makes an
// edit of that record older than the version it was made on.
TEST_F(SyncServiceTest, ATimeFromTheFutureStopsNoLaterChange) {
  Device& d = Signed();
  Instant future = FloorToMicros(NowUtc()) + std::chrono::hours(24 * 365);
  double_.Enqueue(Answer(
      WireResponse{.Items = {Record("ahead", "t", future)},
                   .Chat = {WireChat{.Id = "c-ahead", .Content = "x", .CreatedAt = future}}}));
  ASSERT_TRUE(d.Sync().SyncOnceAsync());
  auto item = d.Memory().Repo().Get("ahead");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->UpdatedAt, future);
  Item edited = *item;
  edited.Title = "edited here";
  d.Memory().Update(edited, *item);
  EXPECT_GT(d.Memory().Repo().Get("ahead")->UpdatedAt, future);
  // A local change after this one is still pushed.
  double_.ClearRequests();
  std::string error;
  auto later = d.Memory().Ingest("later", std::nullopt, error);
  d.Settle();
  double_.Enqueue(Answer(WireResponse{}));
  ASSERT_TRUE(d.Sync().SyncOnceAsync());
  auto request = Sent(0);
  ASSERT_TRUE(request);
  std::set<std::string> sent;
  for (const auto& w : request->Items) sent.insert(w.Id);
  EXPECT_EQ(sent, (std::set<std::string>{later->Id, "ahead"}));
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
  d.EditTitle(kept->Id, "edited here");  // only a user's edit outlives a deletion made before it
  d.Memory().Delete(*d.Memory().Repo().Get(gone->Id));
  Instant earlier = FloorToMicros(NowUtc()) - std::chrono::minutes(10);
  Instant later = FloorToMicros(NowUtc()) + std::chrono::minutes(10);
  WireResponse answer;
  answer.Items = {WireItem{.Id = kept->Id,
                           .CreatedAt = earlier,
                           .UpdatedAt = earlier,
                           .Deleted = true,
                           .DeletedAt = earlier},
                  Record(gone->Id, "the other side's older edit", earlier)};
  double_.Enqueue(Answer(answer));
  ASSERT_TRUE(d.Sync().SyncOnceAsync());
  EXPECT_TRUE(d.Memory().Repo().Get(kept->Id));
  EXPECT_FALSE(d.Memory().Repo().Get(gone->Id));

  // Newer on the other side: its deletion and its edit are taken.
  double_.Enqueue(
      Answer(WireResponse{.Items = {WireItem{.Id = kept->Id,
                                             .CreatedAt = later,
                                             .UpdatedAt = later,
                                             .Deleted = true,
                                             .DeletedAt = later},
                                    Record(gone->Id, "the other side's newer edit", later)}}));
  ASSERT_TRUE(d.Sync().SyncOnceAsync());
  EXPECT_FALSE(d.Memory().Repo().Get(kept->Id));
  auto back = d.Memory().Repo().Get(gone->Id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Title, "the other side's newer edit");
}

// Waits of requested runs, held until the test moves its time on; nothing waits in real time.
class ManualWaits {
 public:
  std::function<TimerHandle(std::chrono::milliseconds, std::function<void()>)> Function() {
    return [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      std::lock_guard lock(mutex_);
      waits_.push_back({now_ + delay, std::move(fn)});
      return TimerHandle();
    };
  }
  // Moves the time on by d and runs, on the calling thread and in order, every wait now due.
  void Advance(std::chrono::milliseconds d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      now_ += d;
      for (auto it = waits_.begin(); it != waits_.end();) {
        if (it->at <= now_) {
          due.push_back(std::move(it->fn));
          it = waits_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& fn : due) fn();
  }

 private:
  struct Wait {
    std::chrono::milliseconds at;
    std::function<void()> fn;
  };
  std::mutex mutex_;
  std::chrono::milliseconds now_{0};
  std::vector<Wait> waits_;
};

class RequestedRunsTest : public SyncServiceTest {
 protected:
  Device& Scheduled() {
    SyncServiceOptions options;
    options.schedule = waits_.Function();
    Device& d = Signed(options);
    double_.SetHandler([](const RecordedRequest&) { return Answer(WireResponse{}); });
    return d;
  }
  ManualWaits waits_;
};

// A burst of requests gives one run, its delay after the last request of the burst.
TEST_F(RequestedRunsTest, TwoRequestsOneSecondApartGiveOneRunTwoAndAHalfSecondsAfterTheSecond) {
  Device& d = Scheduled();
  d.Sync().RequestSync(2500);
  waits_.Advance(1000ms);
  d.Sync().RequestSync(2500);
  waits_.Advance(1500ms);  // the first request's time: superseded, it runs nothing
  waits_.Advance(999ms);
  EXPECT_EQ(double_.RequestCount(), 0u);
  waits_.Advance(1ms);
  EXPECT_EQ(double_.RequestCount(), 1u);
  waits_.Advance(10000ms);
  EXPECT_EQ(double_.RequestCount(), 1u);
}

// A newer request cancels the run an older one started: its answer is not applied, and the
// newer request's run follows after its delay.
TEST_F(RequestedRunsTest, ANewerRequestCancelsTheRunInFlight) {
  Device& d = Scheduled();
  double_.Enqueue(ScriptedReply{.body = SerializeWireResponse({.SinceSeqItems = 7}), .delay = 20s});
  d.Sync().RequestSync(0);
  std::thread first([&] { waits_.Advance(0ms); });
  ASSERT_TRUE(double_.WaitForRequests(1));
  EXPECT_TRUE(d.Sync().IsSyncing());
  d.Sync().RequestSync(2500);
  first.join();  // the first run ends as soon as its POST is abandoned
  EXPECT_FALSE(d.Sync().IsSyncing());
  EXPECT_EQ(d.Store().GetSeqCursor(SyncStore::kStreamItems), 0);
  EXPECT_FALSE(d.Sync().LastError());
  waits_.Advance(2500ms);
  EXPECT_EQ(double_.RequestCount(), 2u);
  EXPECT_TRUE(d.Sync().LastSyncUtc());
}

// Saving the interval or switching the regular sync off restarts or ends the loop only: the
// run that a capture asked for still comes. A change of session cancels it.
TEST_F(RequestedRunsTest, StartAndStopLeaveARequestedRunAndCancelAllDropsIt) {
  struct Case {
    const char* name;
    void (SyncService::*call)();
    std::size_t runs;
  } cases[] = {{"Start", &SyncService::Start, 1},
               {"Stop", &SyncService::Stop, 1},
               {"CancelAll", &SyncService::CancelAll, 0}};
  Device& d = Scheduled();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double_.ClearRequests();
    d.Sync().RequestSync(2500);
    (d.Sync().*c.call)();
    waits_.Advance(2500ms);
    EXPECT_EQ(double_.RequestCount(), c.runs);
    d.Sync().Stop();
  }
}

// KeptItems and KeptRelations are the server's verdict on what this round pushed: taken whatever
// their times (the server decides with its own clock), except over a change made here after
// the push was listed, which goes with the next round.
TEST_F(SyncServiceTest, TheServersVerdictOnThisRoundsPushIsTakenWhateverItsTime) {
  std::function<void()> during;
  SyncServiceOptions options;
  options.on_step = [&](SyncStep step) {
    if (step == SyncStep::kAnswered && during) std::exchange(during, nullptr)();
  };
  Device& d = Signed(options);
  std::string error;
  auto refused = d.Memory().Ingest("refused here", std::nullopt, error);
  auto deleted = d.Memory().Ingest("deleted by the verdict", std::nullopt, error);
  auto busy = d.Memory().Ingest("edited again meanwhile", std::nullopt, error);
  ASSERT_TRUE(refused && deleted && busy);
  auto relation = d.Relations().Add(refused->Id, busy->Id, RelationTypes::kRelated);
  ASSERT_TRUE(relation);
  d.Settle();
  during = [&] {
    Item original = *d.Memory().Repo().Get(busy->Id);
    Item edited = original;
    edited.Title = "the local edit";
    d.Memory().Update(edited, original);
  };
  const Instant older = Past() - std::chrono::hours(24);
  WireRelation kept_relation = SyncService::ToWireRelation(*relation);
  kept_relation.Deleted = true;
  kept_relation.DeletedAt = kept_relation.UpdatedAt = older;
  double_.Enqueue(Answer(WireResponse{.KeptItems = {Record(refused->Id, "the server's", older),
                                                    WireItem{.Id = deleted->Id,
                                                             .CreatedAt = older,
                                                             .UpdatedAt = older,
                                                             .Deleted = true,
                                                             .DeletedAt = older},
                                                    Record(busy->Id, "the server's", older)},
                                      .KeptRelations = {kept_relation}}));
  double_.SetHandler([](const RecordedRequest&) { return Answer(WireResponse{}); });
  ASSERT_TRUE(d.Sync().SyncOnceAsync()) << d.Sync().LastError().value_or("");

  auto taken = d.Memory().Repo().Get(refused->Id);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Title, "the server's");
  EXPECT_EQ(taken->UpdatedAt, older);
  EXPECT_FALSE(d.Memory().Repo().Get(deleted->Id));
  EXPECT_EQ(d.Memory().Repo().Get(busy->Id)->Title, "the local edit");
  EXPECT_TRUE(d.Relations().ListFor(refused->Id).empty());
  // Nothing the verdict wrote goes back; the edit made meanwhile does.
  double_.ClearRequests();
  ASSERT_TRUE(d.Sync().SyncOnceAsync());
  auto next = Sent(0);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->Items.size(), 1u);
  EXPECT_EQ(next->Items[0].Id, busy->Id);
  EXPECT_TRUE(next->Relations.empty());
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
  double_.Enqueue(Answer(
      WireResponse{.Profile = WireProfile{
                       .Username = "ann", .Email = "new@example.com", .DisplayName = "Ann A."}}));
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

// The records of one round stay within their budget of text, so that a request stays within
// the server's body limit however large the records; the first record always goes.
TEST_F(SyncServiceTest, LargeRecordsAreSpreadOverRoundsWithinTheirBudget) {
  Device& d = Signed();
  const std::size_t large = SyncService::kRecordsBudget / 3;
  for (int i = 0; i < 4; ++i) {
    Item item;
    item.Id = "large" + std::to_string(i);
    item.Title = item.Id;
    item.Origin = std::string(large, 'o');  // not indexed, so the test stays quick
    item.CreatedAt = item.UpdatedAt = Past() + std::chrono::seconds(i);
    d.Memory().Repo().Insert(item);
  }
  double_.SetHandler([](const RecordedRequest&) { return Answer(WireResponse{}); });
  ASSERT_TRUE(d.Sync().SyncOnceAsync()) << d.Sync().LastError().value_or("");
  ASSERT_EQ(double_.RequestCount(), 2u);
  auto ids = [&](std::size_t i) {
    std::vector<std::string> out;
    if (auto sent = Sent(i))
      for (const auto& w : sent->Items) out.push_back(w.Id);
    return out;
  };
  auto first = ids(0), second = ids(1);
  EXPECT_EQ(first, (std::vector<std::string>{"large0", "large1"}));
  EXPECT_EQ(second, (std::vector<std::string>{"large2", "large3"}));
  for (const auto& r : double_.Requests())
    EXPECT_LT(r.body.size(), static_cast<std::size_t>(SyncService::kRecordsBudget) + 4096);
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
  EXPECT_EQ(d.Store().GetPushTs(SyncStore::kStreamItems),
            t + std::chrono::seconds(SyncService::kBatchSize - 1));
}

TEST_F(SyncServiceTest, RunsThatMoveRecordsOrFailAreAnnouncedAndQuietOnesAreNot) {
  Device& d = Signed();
  AnnounceSyncRuns(d.SharedSync());
  std::mutex mutex;
  std::vector<std::string> heard;
  auto subscription =
      AppEvents::AddSyncStateChanged([&](SyncState state, const std::string& message) {
        std::lock_guard lock(mutex);
        heard.push_back((state == SyncState::kBusy     ? "busy "
                         : state == SyncState::kFailed ? "failed "
                                                       : "") +
                        message);
      });
  double_.SetHandler([](const RecordedRequest&) { return Answer(WireResponse{}); });
  std::string error;
  ASSERT_TRUE(d.Memory().Ingest("a note of mine", std::nullopt, error));
  d.Settle();
  double_.Enqueue(Answer(
      WireResponse{.SinceSeqItems = 1, .Items = {Record("remote-1", "from the server", Past())}}));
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
  EXPECT_EQ(heard[1],
            std::string("failed ") + SyncService::kStatusPrefix + "502" + SyncService::kErrorPage);
  EXPECT_EQ(heard[2], heard[1]);
}

}  // namespace
}  // namespace engram::testing

namespace engram::testing {
namespace {

// A server that names a refused entry only in its error text (one from before the limits were
// stated): the entry is held back by that text, the rest goes in the same run, and the entry
// stays back in later runs until it changes.
TEST_F(SyncServiceTest, AnEntryAnOlderServerRefusesIsHeldBackAndTheRestGoes) {
  Device& d = Signed();
  std::string error;
  ASSERT_TRUE(d.Memory().Ingest("first note", std::nullopt, error));
  ASSERT_TRUE(d.Memory().Ingest("second note", std::nullopt, error));
  d.Settle();
  double_.Enqueue(Reply(413, R"({"success":false,"error":"\"Items[0]\" is larger than 8 MiB."})"));
  double_.Enqueue(Answer(WireResponse{}));
  double_.Enqueue(Answer(WireResponse{}));

  ASSERT_TRUE(d.Sync().SyncOnceAsync()) << d.Sync().LastError().value_or("");
  auto refused = Sent(0);
  auto again = Sent(1);
  ASSERT_TRUE(refused && again);
  ASSERT_EQ(refused->Items.size(), 2u);
  ASSERT_EQ(again->Items.size(), 1u);
  EXPECT_EQ(again->Items[0].Id, refused->Items[1].Id);
  Json held = TryParseJson(d.Sync().SnapshotJson()).value_or(Json::object())["held_back"];
  ASSERT_EQ(held.size(), 1u) << held.dump();
  EXPECT_EQ(held[0]["id"], refused->Items[0].Id);
  EXPECT_EQ(held[0]["limit"], 8 * 1024 * 1024);

  // The next change of the other record goes; the refused one stays back unchanged.
  d.EditTitle(refused->Items[1].Id, "second, edited");
  d.Settle();
  ASSERT_TRUE(d.Sync().SyncOnceAsync()) << d.Sync().LastError().value_or("");
  auto next = Sent(2);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->Items.size(), 1u);
  EXPECT_EQ(next->Items[0].Id, refused->Items[1].Id);
  EXPECT_EQ(TryParseJson(d.Sync().SnapshotJson()).value_or(Json::object())["held_back"].size(), 1u);
}

}  // namespace
}  // namespace engram::testing
