// Two devices of one account against the real account server, with a fault proxy between the
// devices and the server's sync path that drops, repeats, delays and cuts answers. Every
// spoiled exchange has reached the server whole, so the server has applied pushes that the
// device believes failed, and a repeated push reaches it twice. Both devices still end with
// the same records, fields, relations, chat, files (byte for byte) and deletions, and nothing
// is duplicated.

#include <set>

#include "doubles/fault_proxy.h"
#include "random_mix.h"
#include "storage/record_relation.h"
#include "sync_fixture.h"
#include "util/crypto.h"

namespace engram::testing {
namespace {

class SyncFaultsTest : public RandomMixTest {
 protected:
  SyncFaultsTest()
      : RandomMixTest(1217, {.edit_weight = 1, .image_extra_bytes = 6000, .topic = "boat"}) {}

  // Sync goes through the proxy; sign-ins go straight to the server.
  void StartServerBehindProxy(std::chrono::milliseconds delay = 50ms) {
    StartServer();
    proxy_ = std::make_unique<FaultProxy>(server_->Url(), delay);
    proxy_->SetFaultedPathPrefix(SyncService::kSyncPath);
    UseServer(proxy_->BaseUrl());
  }
  void TearDown() override {
    devices_.clear();
    proxy_.reset();
    RandomMixTest::TearDown();
  }

  // Runs until one succeeds; a spoiled answer fails its run, and the next run starts again
  // from the stored bookkeeping. Gives the number of failed runs.
  int SyncThroughFaults(Device& d) {
    Use(d).Settle();
    for (int failed = 0; failed < 25; ++failed) {
      if (d.Sync().SyncOnceAsync()) return failed;
      d.Settle();
    }
    ADD_FAILURE() << "no run got through: " << d.Sync().LastError().value_or("");
    return -1;
  }

  // Runs of each device in turn until a turn of runs moves nothing.
  void SyncUntilQuiet(std::initializer_list<Device*> devices) {
    for (int turns = 1; turns <= 10; ++turns) {
      int moved = 0;
      for (Device* d : devices) {
        SyncThroughFaults(*d);
        moved += d->Sync().LastPushed() + d->Sync().LastPulled();
      }
      if (moved == 0) return;
    }
    ADD_FAILURE() << "the devices never settled";
  }
  void SyncUntilQuiet(Device& a, Device& b) { SyncUntilQuiet({&a, &b}); }

  // The same state on both, the live records expected, one stored file per record that names
  // one, no file left over, and each chat message once.
  void ExpectSame(Device& a, Device& b) {
    auto [state_a, state_b] = CompareStates(a, b);

    std::set<std::string> live, want, uploads, named;
    int chat = 0;
    for (const auto& [key, value] : state_a) {
      if (key.rfind("item ", 0) == 0) {
        live.insert(key.substr(5));
        if (auto stored = GetString(*TryParseJson(value), "stored")) named.insert(*stored);
      }
      if (key.rfind("upload ", 0) == 0) uploads.insert(key.substr(7));
      chat += key.rfind("chat ", 0) == 0;
    }
    for (const auto& [id, alive] : expected_)
      if (alive) want.insert(id);
    EXPECT_EQ(live, want);
    EXPECT_EQ(uploads, named);
    EXPECT_EQ(chat, chat_rows_);
    EXPECT_EQ(Use(a).Store().CountTombstones(), 0);
    EXPECT_EQ(Use(b).Store().CountTombstones(), 0);
  }

  std::unique_ptr<FaultProxy> proxy_;
};

TEST_F(SyncFaultsTest, RandomChangesConvergeThroughDroppedRepeatedDelayedAndCutAnswers) {
  StartServerBehindProxy();
  proxy_->SetRandomPlan(99, FaultMix{.pass = 2, .drop = 1, .repeat = 1, .delay = 1, .cut = 1});
  Device& a = AddDevice("device-a", Register("cai"));
  Device& b = AddDevice("device-b", Login("cai"));

  int step = 0, failed = 0;
  for (int phase = 0; phase < 4; ++phase) {
    for (Device* d : {&a, &b}) {
      Use(*d);
      // Odd phases change first and pull afterwards, so both sides change the same records
      // without having seen each other's changes.
      if (phase % 2 == 1) failed += SyncThroughFaults(*d);
      for (int i = 0; i < 10; ++i) {
        RandomChange(*d, ++step);
        if (HasFatalFailure()) return;
      }
      failed += SyncThroughFaults(*d);
    }
  }
  SyncUntilQuiet(a, b);
  ExpectSame(a, b);

  // Every kind of fault happened, and some runs failed because of them.
  for (auto action :
       {FaultAction::kDrop, FaultAction::kRepeat, FaultAction::kDelay, FaultAction::kCut})
    EXPECT_GT(proxy_->Count(action), 0u) << FaultActionName(action);
  EXPECT_GT(failed, 0);

  // The server holds no duplicate either: a new device pulls exactly the same state.
  Device& c = AddDevice("device-c", Login("cai"));
  SyncThroughFaults(c);
  EXPECT_EQ(Use(c).State(), Use(a).State());
}

// Three devices, one of whose clock runs an hour ahead, through the same faults, with large
// edits among the changes: all three, and a fourth that starts afresh, end the same.
TEST_F(SyncFaultsTest, ThreeDevicesOneOfThemAnHourAheadConvergeWithLargeEdits) {
  StartServerBehindProxy();
  proxy_->SetRandomPlan(2023, FaultMix{.pass = 3, .drop = 1, .repeat = 1, .delay = 1, .cut = 1});
  mix_.large_edit_every = 3;
  mix_.large_edit_bytes = 1 << 20;
  SyncServiceOptions ahead;
  ahead.clock = std::make_shared<OffsetClock>(std::chrono::hours(1));
  Device& a = AddDevice("device-a", Register("eve"));
  Device& b = AddDevice("device-b", Login("eve"), ahead);
  Device& c = AddDevice("device-c", Login("eve"));

  int step = 0;
  for (int phase = 0; phase < 4; ++phase) {
    for (Device* d : {&a, &b, &c}) {
      Use(*d);
      if (phase % 2 == 1) SyncThroughFaults(*d);
      for (int i = 0; i < 8; ++i) {
        RandomChange(*d, ++step);
        if (HasFatalFailure()) return;
      }
      SyncThroughFaults(*d);
    }
  }
  SyncUntilQuiet({&a, &b, &c});
  ExpectSame(a, b);
  ExpectSame(a, c);
  EXPECT_GT(edits_, mix_.large_edit_every);

  Device& fresh = AddDevice("device-d", Login("eve"));
  SyncThroughFaults(fresh);
  EXPECT_EQ(Use(fresh).State(), Use(a).State());
}

// One change of each kind on one device, whose push meets the fault; the other device pulls
// through the same fault afterwards.
struct ScriptedFault {
  const char* name;
  FaultAction action;
  // The device's whole exchange ends before the delayed answer comes: the server applied the
  // push, the device saw a failure.
  bool answer_after_deadline = false;
};

class ScriptedFaultTest : public SyncFaultsTest,
                          public ::testing::WithParamInterface<ScriptedFault> {};

TEST_P(ScriptedFaultTest, PushAndPullThatMeetTheFaultEndTheSame) {
  const ScriptedFault& fault = GetParam();
  StartServerBehindProxy(fault.answer_after_deadline ? 6000ms : 50ms);
  SyncServiceOptions options;
  if (fault.answer_after_deadline) options.head_deadline = 2000ms;
  Device& a = AddDevice("device-a", Register("dee"), options);
  Device& b = AddDevice("device-b", Login("dee"), options);

  // A starts with records that B has too.
  Use(a);
  std::string error;
  std::vector<Item> kept;
  for (int i = 0; i < 4; ++i) {
    auto item = a.Memory().Ingest("kept " + std::to_string(i), std::nullopt, error);
    ASSERT_TRUE(item) << error;
    kept.push_back(*item);
    expected_[item->Id] = true;
  }
  ASSERT_GE(SyncThroughFaults(a), 0);
  ASSERT_GE(SyncThroughFaults(b), 0);

  // A's next push carries a new record with a file, an edit, a deletion, a relation and chat.
  Use(a);
  a.Settle();
  std::string path = a.Memory().StageUpload(ImageBytes());
  auto photo = a.Memory().Ingest("photo", path, error, "photo.png");
  fs::remove(path);
  ASSERT_TRUE(photo) << error;
  expected_[photo->Id] = true;
  Item edited = *a.Memory().Repo().Get(kept[0].Id);
  Item original = edited;
  edited.Title = "edited";
  a.Memory().Update(edited, original);
  a.Memory().Delete(*a.Memory().Repo().Get(kept[1].Id));
  expected_[kept[1].Id] = false;
  ASSERT_TRUE(a.Relations().Add(photo->Id, kept[2].Id, RelationTypes::kAll[0], std::nullopt));
  a.Store().AppendChat(NewGuidN(), "user", "hello", Db::UtcNowFloored());
  ++chat_rows_;
  a.Settle();

  // A was activated anew after B's run, so this exchange opens a fresh connection: an HTTP
  // client does not quietly resend a request whose fresh connection closed unanswered.
  proxy_->Enqueue(fault.action);
  Use(a);
  bool first = a.Sync().SyncOnceAsync();
  EXPECT_EQ(first, fault.action == FaultAction::kRepeat ||
                       (fault.action == FaultAction::kDelay && !fault.answer_after_deadline));
  SyncThroughFaults(a);

  proxy_->Enqueue(fault.action);
  Use(b);
  b.Sync().SyncOnceAsync();
  SyncUntilQuiet(a, b);
  ExpectSame(a, b);
  EXPECT_EQ(Use(b).Memory().Repo().Get(kept[0].Id)->Title, "edited");
  EXPECT_EQ(proxy_->Count(fault.action), 2u);
}

INSTANTIATE_TEST_SUITE_P(Faults, ScriptedFaultTest,
                         ::testing::Values(ScriptedFault{"Dropped", FaultAction::kDrop},
                                           ScriptedFault{"Repeated", FaultAction::kRepeat},
                                           ScriptedFault{"Delayed", FaultAction::kDelay},
                                           ScriptedFault{"DelayedPastTheDeadline",
                                                         FaultAction::kDelay, true},
                                           ScriptedFault{"Cut", FaultAction::kCut}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engram::testing
