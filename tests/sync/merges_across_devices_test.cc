// Merges and deletions on one device while other devices edit and link the same records: the
// edits survive, the links follow a merged record and go with a deleted one, on every device and
// on the real account server, whichever change reaches the server first.

#include <signal.h>

#include <set>
#include <string>
#include <vector>

#include "sync_fixture.h"

namespace engram::testing {
namespace {

constexpr int kLinksStream = 4;

// Which device's change reaches the server first.
enum class First { kOtherDevice, kMergingDevice };

struct OrderCase {
  const char* name;
  First first;
};
constexpr OrderCase kOrders[] = {{"the other device's change first", First::kOtherDevice},
                                 {"the merge or deletion first", First::kMergingDevice}};

class MergesAcrossDevicesTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    // No AI: captures get their values by rules, and merges join their sources' texts.
    config_->Update([&](Settings& s) {
      s.AiUseProxy = false;
      s.ApiKey = "";
    });
    StartServer();
  }

  // Three devices of a new account of this name (one per case, so that the cases' records and
  // links never meet).
  std::vector<Device*> Devices(const std::string& account) {
    session_ = Register(account);
    std::vector<Device*> out;
    for (const char* name : {"a", "b", "c"})
      out.push_back(&AddDevice(account + "-" + name, out.empty() ? session_ : Login(account),
                               ExplicitRunsOnly()));
    return out;
  }
  void Sync(Device& d) {
    Use(d).Settle();
    ASSERT_TRUE(d.Sync().SyncOnceAsync()) << d.Sync().LastError().value_or("");
    d.Settle();
  }
  void SyncAll(const std::vector<Device*>& devices, int passes = 2) {
    for (int pass = 0; pass < passes; ++pass)
      for (Device* d : devices) Sync(*d);
  }
  std::string Capture(Device& d, const std::string& text) {
    std::string error;
    auto item = Use(d).Memory().Ingest(text, std::nullopt, error);
    EXPECT_TRUE(item) << error;
    d.Settle();
    return item ? item->Id : std::string();
  }
  std::string Merge(Device& d, const std::vector<std::string>& ids) {
    auto merged = Use(d).Memory().MergeAsync(ids);
    EXPECT_TRUE(merged);
    d.Settle();
    return merged ? merged->Id : std::string();
  }
  // The live links of the device, as "from->to".
  std::set<std::string> LiveLinks(Device& d) {
    std::set<std::string> out;
    Use(d);
    for (const auto& r : d.Relations().ListChangedSince(ZeroInstant(), 1000))
      if (r.IsLive()) out.insert(r.FromRecordId + "->" + r.ToRecordId);
    return out;
  }
  bool LiveOnServer(const std::string& from, const std::string& to) {
    auto entry = ServerEntry(
        session_.user_id, kLinksStream,
        RelationRepository::CanonicalId(session_.user_id, from, to, RelationTypes::kRelated));
    return entry && !GetBool(*entry, "Deleted").value_or(false);
  }
  void ExpectSameEverywhere(const std::vector<Device*>& devices) {
    auto first = Use(*devices.front()).State();
    for (Device* d : devices) EXPECT_EQ(Use(*d).State(), first) << d->DataDir();
  }

  ServerSession session_;  // of the account of the case
};

// B rewrites X1 while A, which has not seen that, merges X1 and X2. B's words stay where the user
// finds them: X1 stays beside the merged record, with B's text, on every device; X2 goes.
TEST_F(MergesAcrossDevicesTest, AnEditRacingAMergeSurvivesBesideTheMergedRecord) {
  int n = 0;
  for (const OrderCase& c : kOrders) {
    SCOPED_TRACE(c.name);
    auto devices = Devices("edit" + std::to_string(n++));
    Device &a = *devices[0], &b = *devices[1];
    const std::string x1 = Capture(a, "Plan the trip to Lisbon");
    const std::string x2 = Capture(a, "Book the hotel in Lisbon");
    SyncAll(devices, 1);

    Item edited = *Use(b).Memory().Repo().Get(x1);
    edited.Content = "Plan the trip to Lisbon and Porto, by train";
    b.Memory().UpdateFields(edited, {"content"});
    b.Settle();
    const std::string merged = Merge(a, {x1, x2});
    if (c.first == First::kOtherDevice) {
      Sync(b);
      Sync(a);
    } else {
      Sync(a);
      Sync(b);
    }
    SyncAll(devices);

    for (Device* d : devices) {
      SCOPED_TRACE(d->DataDir());
      auto kept = Use(*d).Memory().Repo().Get(x1);
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->Content, "Plan the trip to Lisbon and Porto, by train");
      EXPECT_TRUE(d->Memory().Repo().Get(merged));
      EXPECT_FALSE(d->Memory().Repo().Get(x2));
    }
    ExpectSameEverywhere(devices);
  }
}

// B links W to U1 while A, which has not seen the link, merges U1 and U2 into M. Everywhere the
// link ends up from W to M, and nothing links to U1 or U2.
TEST_F(MergesAcrossDevicesTest, ALinkRacingAMergeFollowsTheMergedRecord) {
  int n = 0;
  for (const OrderCase& c : kOrders) {
    SCOPED_TRACE(c.name);
    auto devices = Devices("link" + std::to_string(n++));
    Device &a = *devices[0], &b = *devices[1];
    const std::string w = Capture(a, "Weekly team meeting");
    const std::string u1 = Capture(a, "Budget draft for the team");
    const std::string u2 = Capture(a, "Budget numbers from finance");
    SyncAll(devices, 1);

    Use(b);
    ASSERT_TRUE(b.Relations().Add(w, u1, RelationTypes::kRelated));
    const std::string m = Merge(a, {u1, u2});
    if (c.first == First::kOtherDevice) {
      Sync(b);
      Sync(a);
    } else {
      Sync(a);
      Sync(b);
    }
    SyncAll(devices);

    for (Device* d : devices)
      EXPECT_EQ(LiveLinks(*d), std::set<std::string>{w + "->" + m}) << d->DataDir();
    EXPECT_TRUE(LiveOnServer(w, m));
    EXPECT_FALSE(LiveOnServer(w, u1));
    ExpectSameEverywhere(devices);
  }
}

// C links X3 to Y while A, which has not seen the link, deletes Y. The link is gone everywhere,
// on the server too, so that no device that joins later receives it.
TEST_F(MergesAcrossDevicesTest, ALinkRacingADeletionGoesWithTheRecord) {
  int n = 0;
  for (const OrderCase& c : kOrders) {
    SCOPED_TRACE(c.name);
    auto devices = Devices("gone" + std::to_string(n++));
    Device &a = *devices[0], &third = *devices[2];
    const std::string x3 = Capture(a, "Renew the passport");
    const std::string y = Capture(a, "Passport photo booth address");
    SyncAll(devices, 1);

    Use(third);
    ASSERT_TRUE(third.Relations().Add(x3, y, RelationTypes::kRelated));
    Use(a).Memory().Delete(*a.Memory().Repo().Get(y));
    if (c.first == First::kOtherDevice) {
      Sync(third);
      Sync(a);
    } else {
      Sync(a);
      Sync(third);
    }
    SyncAll(devices);

    for (Device* d : devices) EXPECT_TRUE(LiveLinks(*d).empty()) << d->DataDir();
    EXPECT_FALSE(LiveOnServer(x3, y));
    ExpectSameEverywhere(devices);
  }
}

// Links to deleted records that a server stored before it ended them with their records are
// ended when it starts, and every device learns of it.
TEST_F(MergesAcrossDevicesTest, LinksLeftToDeletedRecordsEndWhenTheServerStarts) {
  auto devices = Devices("old");
  Device& a = *devices[0];
  const std::string x = Capture(a, "Call the plumber");
  const std::string y = Capture(a, "Plumber's phone number");
  Use(a);
  ASSERT_TRUE(a.Relations().Add(x, y, RelationTypes::kRelated));
  SyncAll(devices, 1);
  ASSERT_TRUE(LiveOnServer(x, y));

  // What a server of before stored when a device deleted Y: its tombstone beside the live link.
  server_->Stop(SIGTERM);
  {
    Connection c((root_.path() / "server" / "server.db").string());
    auto st = c.Prepare(
        "UPDATE sync_entries SET deleted = 1, body = json_set(body, '$.Deleted', json('true')), "
        "seq = (SELECT MAX(seq) + 1 FROM sync_entries WHERE account_id = ?1 AND stream = 0) "
        "WHERE account_id = ?1 AND stream = 0 AND key = ?2");
    st.Bind(1, session_.user_id).Bind(2, y);
    st.Run();
    c.Prepare(
         "UPDATE sync_counters SET seq = (SELECT MAX(seq) FROM sync_entries WHERE account_id = ?1 "
         "AND stream = 0) WHERE account_id = ?1 AND stream = 0")
        .Bind(1, session_.user_id)
        .Run();
  }
  StartServer();
  SyncAll(devices);

  EXPECT_FALSE(LiveOnServer(x, y));
  for (Device* d : devices) {
    EXPECT_TRUE(LiveLinks(*d).empty()) << d->DataDir();
    EXPECT_FALSE(Use(*d).Memory().Repo().Get(y)) << d->DataDir();
  }
  ExpectSameEverywhere(devices);
}

}  // namespace
}  // namespace engram::testing
