// A data folder that a build from before change numbers wrote to between two runs of this one:
// what that build changed reaches the other devices once this build runs again.

#include "sync_fixture.h"

namespace engram::testing {
namespace {

class OlderBuildTest : public SyncTest {};

// Offline, a build that stamps its changes by time alone retitles a synced record and adds a
// note, writing schema version 5 over this build's; then this build starts again and syncs.
TEST_F(OlderBuildTest, WhatABuildWithoutChangeNumbersWroteIsSentAfterTheUpdate) {
  StartServer();
  ServerSession session = Register("olga");
  Device& a = AddDevice("a", session, ExplicitRunsOnly());
  Device& b = AddDevice("b", Login("olga"), ExplicitRunsOnly());
  auto sync = [&](Device& d) {
    Use(d).Settle();
    ASSERT_TRUE(d.Sync().SyncOnceAsync()) << d.Sync().LastError().value_or("");
  };
  std::string error;
  auto first = Use(a).Memory().Ingest("first note", std::nullopt, error);
  ASSERT_TRUE(first) << error;
  sync(a);
  sync(b);

  Use(b);  // A is not running while the older build has its folder
  const std::string now = Db::Iso(NowUtc());
  {
    Connection c((fs::path(a.DataDir()) / Db::kFileName).string());
    auto retitle = c.Prepare(
        "UPDATE items SET title = 'Retitled by the older build', updated_at = ?1 WHERE id = ?2");
    retitle.Bind(1, now).Bind(2, first->Id);
    retitle.Run();
    auto add = c.Prepare(
        "INSERT INTO items (id, user_id, title, content, tags, people, status, created_at, "
        "updated_at) VALUES ('added-by-the-older-build', ?1, 'Offline note', 'written offline', "
        "'[]', '[]', 'ready', ?2, ?2)");
    add.Bind(1, a.UserId()).Bind(2, now);
    add.Run();
    c.Exec("PRAGMA user_version = 5");
  }

  sync(a);
  EXPECT_GE(a.Sync().LastPushed(), 2);
  sync(b);
  auto retitled = b.Memory().Repo().Get(first->Id);
  ASSERT_TRUE(retitled);
  EXPECT_EQ(retitled->Title, "Retitled by the older build");
  auto added = b.Memory().Repo().Get("added-by-the-older-build");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->Content, "written offline");
}

}  // namespace
}  // namespace engram::testing
