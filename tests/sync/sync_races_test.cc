// Changes that meet a sync round at an awkward moment, and devices whose clocks disagree,
// against the real account server: nothing committed is left unpushed, and every device ends
// with what the server kept.

#include <map>

#include "storage/record_relation.h"
#include "sync_fixture.h"
#include "util/crypto.h"

namespace engram::testing {
namespace {

constexpr int kItemsStream = 0, kChatStream = 1, kRelationsStream = 4;

// ---- A change whose commit lands somewhere in a round -------------------------------------

enum class Change { kSmallEdit, kLargeEdit, kChatMessage, kRelation };
enum class Lands { kBeforeTheListing, kWhileTheAnswerIsOnItsWay, kAfterTheRoundsBookkeeping };

struct RaceCase {
  std::string name;
  Change change;
  Lands lands;
};

void PrintTo(const RaceCase& c, std::ostream* out) { *out << c.name; }

class CommitDuringARoundTest : public SyncTest, public ::testing::WithParamInterface<RaceCase> {};

// The change's time comes from a clock that stands where the run began, as a time taken before
// a long wait for the write lock did: such a change commits after rounds that started later
// than its time. Whether a round lists it or not, a later round pushes it.
TEST_P(CommitDuringARoundTest, TheChangeReachesTheServerAndTheOtherDevice) {
  const RaceCase& c = GetParam();
  StartServer();
  ServerSession session = Register("ann");
  const std::string account = session.user_id;
  SyncServiceOptions options = ExplicitRunsOnly();
  std::function<void()> change;
  bool changed = true;  // nothing to change until the run under test
  options.on_step = [&](SyncStep step) {
    const bool now = (c.lands == Lands::kWhileTheAnswerIsOnItsWay && step == SyncStep::kAnswered) ||
                     (c.lands == Lands::kAfterTheRoundsBookkeeping && step == SyncStep::kRoundDone);
    if (now && !changed) {
      changed = true;
      change();
    }
  };
  Device& a = AddDevice("a", session, options);
  Device& b = AddDevice("b", Login("ann"), ExplicitRunsOnly());

  Use(a);
  std::string error;
  auto first = a.Memory().Ingest("first note", std::nullopt, error);
  auto second = a.Memory().Ingest("second note", std::nullopt, error);
  ASSERT_TRUE(first && second) << error;
  a.Settle();
  ASSERT_TRUE(a.Sync().SyncOnceAsync()) << a.Sync().LastError().value_or("");
  Use(b);
  ASSERT_TRUE(b.Sync().SyncOnceAsync()) << b.Sync().LastError().value_or("");

  Use(a).Settle();
  Db::SetClockForTesting(std::make_shared<ManualClock>(Db::UtcNowFloored()));
  const std::string text =
      c.change == Change::kLargeEdit ? std::string(2 << 20, 'L') : std::string(1024, 's');
  const std::string chat_id = NewGuidN();
  change = [&] {
    switch (c.change) {
      case Change::kSmallEdit:
      case Change::kLargeEdit: {
        Item original = *a.Memory().Repo().Get(first->Id);
        Item edited = original;
        edited.Content = text;
        a.Memory().Update(edited, original);
        break;
      }
      case Change::kChatMessage:
        a.Store().AppendChat(chat_id, "user", text, Db::UtcNowFloored());
        break;
      case Change::kRelation:
        ASSERT_TRUE(a.Relations().Add(first->Id, second->Id, RelationTypes::kRelated));
        break;
    }
  };
  if (c.lands == Lands::kBeforeTheListing)
    change();
  else
    changed = false;
  ASSERT_TRUE(a.Sync().SyncOnceAsync()) << a.Sync().LastError().value_or("");
  ASSERT_TRUE(changed);
  Db::SetClockForTesting(nullptr);
  a.Settle();
  ASSERT_TRUE(a.Sync().SyncOnceAsync()) << a.Sync().LastError().value_or("");

  // The server holds it, and the other device pulls it.
  const std::string relation_id =
      RelationRepository::CanonicalId(account, first->Id, second->Id, RelationTypes::kRelated);
  switch (c.change) {
    case Change::kSmallEdit:
    case Change::kLargeEdit: {
      auto entry = ServerEntry(account, kItemsStream, first->Id);
      ASSERT_TRUE(entry);
      EXPECT_EQ(GetString(*entry, "Content").value_or("").size(), text.size());
      break;
    }
    case Change::kChatMessage:
      EXPECT_TRUE(ServerEntry(account, kChatStream, chat_id));
      break;
    case Change::kRelation:
      EXPECT_TRUE(ServerEntry(account, kRelationsStream, relation_id));
      break;
  }
  auto on_a = Use(a).State();
  Use(b);
  ASSERT_TRUE(b.Sync().SyncOnceAsync()) << b.Sync().LastError().value_or("");
  auto on_b = b.State();
  EXPECT_TRUE(on_a == on_b);
  switch (c.change) {
    case Change::kSmallEdit:
    case Change::kLargeEdit:
      EXPECT_EQ(b.Memory().Repo().Get(first->Id)->Content, text);
      break;
    case Change::kChatMessage:
      EXPECT_TRUE(on_b.count("chat " + chat_id));
      break;
    case Change::kRelation:
      EXPECT_TRUE(on_b.count("relation " + relation_id));
      break;
  }
}

std::vector<RaceCase> RaceCases() {
  std::vector<RaceCase> out;
  const std::pair<Change, const char*> changes[] = {{Change::kSmallEdit, "SmallEdit"},
                                                    {Change::kLargeEdit, "LargeEdit"},
                                                    {Change::kChatMessage, "ChatMessage"},
                                                    {Change::kRelation, "Relation"}};
  const std::pair<Lands, const char*> moments[] = {
      {Lands::kBeforeTheListing, "BeforeTheListing"},
      {Lands::kWhileTheAnswerIsOnItsWay, "WhileTheAnswerIsOnItsWay"},
      {Lands::kAfterTheRoundsBookkeeping, "AfterTheRoundsBookkeeping"}};
  for (const auto& [change, change_name] : changes)
    for (const auto& [lands, lands_name] : moments)
      out.push_back(RaceCase{std::string(change_name) + "Committed" + lands_name, change, lands});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Commits, CommitDuringARoundTest, ::testing::ValuesIn(RaceCases()),
                         [](const auto& info) { return info.param.name; });

// ---- A device whose clock runs ahead ------------------------------------------------------

struct SkewCase {
  const char* name;
  Ticks ahead;
  bool delete_it;  // A deletes the record B changed, rather than editing it
};

void PrintTo(const SkewCase& c, std::ostream* out) { *out << c.name; }

class ClockAheadTest : public SyncTest, public ::testing::WithParamInterface<SkewCase> {};

// B's clock runs ahead. B edits two records and syncs; A, whose clock is right, then changes
// one of them (B's version carries the later time) and syncs. Once every device has synced
// twice, all three and the server hold A's change and B's other edit.
TEST_P(ClockAheadTest, AChangeMadeAfterANewerStampedVersionWinsEverywhere) {
  const SkewCase& c = GetParam();
  StartServer();
  ServerSession session = Register("cam");
  SyncServiceOptions skewed = ExplicitRunsOnly();
  skewed.clock = std::make_shared<OffsetClock>(c.ahead);
  Device& a = AddDevice("a", session, ExplicitRunsOnly());
  Device& b = AddDevice("b", Login("cam"), skewed);
  Device& third = AddDevice("c", Login("cam"), ExplicitRunsOnly());
  auto sync = [&](Device& d) {
    Use(d).Settle();
    ASSERT_TRUE(d.Sync().SyncOnceAsync()) << d.Sync().LastError().value_or("");
  };

  Use(a);
  std::string error;
  auto x = a.Memory().Ingest("x", std::nullopt, error);
  auto y = a.Memory().Ingest("y", std::nullopt, error);
  ASSERT_TRUE(x && y) << error;
  for (Device* d : {&a, &b, &third}) sync(*d);

  Use(b);
  b.EditTitle(x->Id, "b's x");
  b.EditTitle(y->Id, "b's y");
  sync(b);
  Use(a);
  if (c.delete_it)
    a.Memory().Delete(*a.Memory().Repo().Get(x->Id));
  else
    a.EditTitle(x->Id, "a's x");
  sync(a);
  for (int pass = 0; pass < 2; ++pass)
    for (Device* d : {&a, &b, &third}) sync(*d);
  if (HasFatalFailure()) return;

  auto state = Use(a).State();
  EXPECT_EQ(Use(b).State(), state);
  EXPECT_EQ(Use(third).State(), state);
  auto server_x = ServerEntry(session.user_id, kItemsStream, x->Id);
  ASSERT_TRUE(server_x);
  if (c.delete_it) {
    EXPECT_FALSE(state.count("item " + x->Id));
    EXPECT_EQ(GetBool(*server_x, "Deleted"), true);
  } else {
    EXPECT_EQ(Use(a).Memory().Repo().Get(x->Id)->Title, "a's x");
    EXPECT_EQ(GetString(*server_x, "Title"), "a's x");
  }
  EXPECT_EQ(Use(third).Memory().Repo().Get(y->Id)->Title, "b's y");
}

INSTANTIATE_TEST_SUITE_P(
    Skews, ClockAheadTest,
    ::testing::Values(SkewCase{"TenSecondsAheadThenAnEdit", std::chrono::seconds(10), false},
                      SkewCase{"TenSecondsAheadThenADeletion", std::chrono::seconds(10), true},
                      SkewCase{"AnHourAheadThenAnEdit", std::chrono::hours(1), false},
                      SkewCase{"AnHourAheadThenADeletion", std::chrono::hours(1), true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engram::testing
