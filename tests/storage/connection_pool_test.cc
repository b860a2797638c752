// The pool that the app's database and the account server's share: only clean connections
// come back, at most kMaxIdle of them, and a connection may end after its pool.

#include "storage/connection_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "support/temp_dir.h"

namespace engram {
namespace {

using testing::TempDir;

class ConnectionPoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<ConnectionPool> MakePool() {
    return std::make_unique<ConnectionPool>((dir_.path() / "pool.db").string(),
                                            [this](Connection& c) {
                                              ++opened_;
                                              c.Exec("PRAGMA synchronous=NORMAL;");
                                            });
  }

  TempDir dir_;
  int opened_ = 0;  // connections opened and set up
};

TEST_F(ConnectionPoolTest, CleanConnectionsComeBackUpToTheIdleLimit) {
  auto pool = MakePool();
  sqlite3* first = nullptr;
  {
    Connection c = pool->Take();
    c.Exec("CREATE TABLE t (x INTEGER)");
    first = c.Handle();
  }
  {
    Connection c = pool->Take();
    EXPECT_EQ(c.Handle(), first);
    EXPECT_EQ(c.QueryInt64("PRAGMA synchronous"), 1);  // set up once, kept
  }
  EXPECT_EQ(opened_, 1);

  // More at once than may wait idle: the ones past the limit are closed when they end.
  const int many = static_cast<int>(ConnectionPool::kMaxIdle) + 3;
  std::vector<Connection> out;
  for (int i = 0; i < many; ++i) out.push_back(pool->Take());
  EXPECT_EQ(opened_, many);
  out.clear();
  for (int i = 0; i < many; ++i) out.push_back(pool->Take());
  EXPECT_EQ(opened_, many + 3);
}

TEST_F(ConnectionPoolTest, AConnectionEndedMidStatementIsNotReused) {
  auto pool = MakePool();
  std::optional<Statement> reading;
  {
    Connection c = pool->Take();
    reading.emplace(c.Prepare("SELECT 1 UNION ALL SELECT 2"));
    ASSERT_TRUE(reading->Step());
  }
  {
    Connection c = pool->Take();
    EXPECT_EQ(c.QueryInt64("SELECT 7"), 7);
  }
  EXPECT_EQ(opened_, 2);
  reading.reset();
}

TEST_F(ConnectionPoolTest, AConnectionMayOutliveItsPool) {
  auto pool = MakePool();
  Connection c = pool->Take();
  pool.reset();
  c.Exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)");
  EXPECT_EQ(c.QueryInt64("SELECT COUNT(*) FROM t"), 1);
}

}  // namespace
}  // namespace engram
