/*
 * Checks the account table on a real database in the test's data folder: creating and finding
 * users, taking over server accounts, upgrading an old table, and password hashes. Create answers
 * 0 for success, 1 for a taken name and 2 for a taken e-mail, and the tests rely on these numbers.
 * It stores e-mails in lower case, while UpsertCloudUser keeps them as given. Db is shared static
 * state, so it is reset around each test and has to be initialized before the repository.
 */
#include "accounts/user_repository.h"

#include <atomic>
#include <thread>
#include <vector>

#include "accounts_fixture.h"
#include "storage/db.h"
#include "util/crypto.h"

namespace engram::testing {
namespace {

class UserRepositoryTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // Drops what an earlier test may have left in Db before it is pointed at this test's folder.
    // The repository comes last because it sets up its table in that database.
    Db::ResetForTesting();
    Db::Initialize(data_dir_);
    repo_.Initialize();
  }
  void TearDown() override {
    Db::ResetForTesting();
    AccountsTest::TearDown();
  }
  static User MakeUser(const std::string& id, const std::string& name,
                       std::optional<std::string> email) {
    User u;
    u.Id = id;
    u.Username = name;
    u.Email = std::move(email);
    u.PasswordHash = "aGFzaA==";
    u.Salt = "c2FsdA==";
    // CreateAndLookUp compares this time with the one read back, so it must survive storage
    // unchanged; hence the floored clock.
    u.CreatedAt = Db::UtcNowFloored();
    return u;
  }
  UserRepository repo_;
};

TEST_F(UserRepositoryTest, CreateAndLookUp) {
  User alice = MakeUser("u1", "alice", "Alice@Example.COM");
  EXPECT_EQ(repo_.Create(alice), 0);
  auto by_id = repo_.GetById("u1");
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->Username, "alice");
  EXPECT_EQ(by_id->Email, "alice@example.com");
  EXPECT_EQ(by_id->PasswordHash, alice.PasswordHash);
  EXPECT_EQ(by_id->CreatedAt, alice.CreatedAt);
  EXPECT_EQ(repo_.GetByEmail("ALICE@example.com")->Id, "u1");
  EXPECT_EQ(repo_.GetByUsername("alice")->Id, "u1");
  EXPECT_FALSE(repo_.GetByUsername("Alice"));  // names compare exactly
  EXPECT_FALSE(repo_.GetByEmail(std::nullopt));
  EXPECT_EQ(repo_.Count(), 1);
}

TEST_F(UserRepositoryTest, CreateRefusesTakenNameAndEmail) {
  ASSERT_EQ(repo_.Create(MakeUser("u1", "alice", "alice@example.com")), 0);
  EXPECT_EQ(repo_.Create(MakeUser("u2", "alice", "other@example.com")), 1);
  // The spelling differs from the stored one only in case, which still counts as taken.
  EXPECT_EQ(repo_.Create(MakeUser("u3", "bob", "ALICE@Example.com")), 2);
  EXPECT_EQ(repo_.Create(MakeUser("u4", "carol", "  ")), 0);  // blank e-mail: NULL, no check
  EXPECT_EQ(repo_.Create(MakeUser("u5", "dave", std::nullopt)), 0);
  EXPECT_FALSE(repo_.GetById("u4")->Email.has_value());
  // u1, u4 and u5: accounts without an e-mail do not collide with each other, and the two refused
  // ones left no row.
  EXPECT_EQ(repo_.Count(), 3);
}

// Sign-ups racing for one name: exactly one gets it, the others are told it is taken.
TEST_F(UserRepositoryTest, RacingCreatesOfOneNameMakeOneAccount) {
  // 8 threads times 25 names make 200 attempts, of which 25 must succeed and 175 be refused.
  constexpr int kThreads = 8, kNames = 25;
  std::atomic<int> ready{0}, created{0}, taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread reports in and waits until all eight are running, so that they really compete
      // for the same names.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int n = 0; n < kNames; ++n) {
        const std::string id = "u" + std::to_string(t) + "-" + std::to_string(n);
        // The ids are unique and there are no e-mails, so the name is the only thing two attempts
        // can clash on.
        int result = repo_.Create(MakeUser(id, "name-" + std::to_string(n), std::nullopt));
        (result == 0 ? created : taken).fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(created.load(), kNames);
  EXPECT_EQ(taken.load(), (kThreads - 1) * kNames);
  EXPECT_EQ(repo_.Count(), kNames);
}

TEST_F(UserRepositoryTest, UpsertCloudUser) {
  ASSERT_EQ(repo_.Create(MakeUser("u1", "alice", "alice@example.com")), 0);
  repo_.UpsertCloudUser(MakeUser("srv-1", "server-bob", "Bob@Example.com"));
  auto bob = repo_.GetById("srv-1");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->Email, "Bob@Example.com");  // stored unchanged
  EXPECT_NE(bob->PasswordHash, "aGFzaA==");  // an unusable random hash
  EXPECT_FALSE(UserRepository::VerifyPassword("", bob->PasswordHash, bob->Salt));

  // A known id updates its row, so the count stays at two: alice and this user.
  repo_.UpsertCloudUser(MakeUser("srv-1", "bob-renamed", "bob2@example.com"));
  EXPECT_EQ(repo_.Count(), 2);
  EXPECT_EQ(repo_.GetById("srv-1")->Username, "bob-renamed");

  // A clash over the e-mail must not block the server account: the row is written with no e-mail
  // and the log says so.
  repo_.UpsertCloudUser(MakeUser("srv-2", "eve", "alice@example.com"));  // e-mail held by u1
  auto eve = repo_.GetById("srv-2");
  ASSERT_TRUE(eve);
  EXPECT_FALSE(eve->Email.has_value());
  EXPECT_NE(LogText().find("without its e-mail"), std::string::npos);
}

TEST_F(UserRepositoryTest, UpdateProfile) {
  ASSERT_EQ(repo_.Create(MakeUser("u1", "alice", "alice@example.com")), 0);
  // A missing e-mail clears the stored one; it does not mean "leave as is".
  repo_.UpdateProfile("u1", "alice2", std::nullopt);
  auto u = repo_.GetById("u1");
  EXPECT_EQ(u->Username, "alice2");
  EXPECT_FALSE(u->Email.has_value());
}

TEST_F(UserRepositoryTest, OldTableGainsTheEmailColumnOnce) {
  {
    // Rebuilds the table without an e-mail column and with one row in it. The block closes this
    // connection before the repository upgrades the table.
    Connection c = Db::Open();
    c.Exec("DROP TABLE users");
    c.Exec(
        "CREATE TABLE users (id TEXT PRIMARY KEY, username TEXT NOT NULL, password_hash TEXT NOT "
        "NULL,"
        " salt TEXT NOT NULL, created_at TEXT NOT NULL)");
    c.Exec("INSERT INTO users VALUES ('old', 'oldname', 'h', 's', '2020-01-01T00:00:00.000000Z')");
  }
  repo_.Initialize();
  // The second call must notice that the column is already there, since adding it again would be
  // an SQL error.
  repo_.Initialize();
  auto old = repo_.GetById("old");
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->Email.has_value());
  EXPECT_EQ(repo_.Create(MakeUser("n", "new", "n@example.com")), 0);
  EXPECT_EQ(repo_.Count(), 2);
}

TEST_F(UserRepositoryTest, PasswordHashes) {
  auto [h1, s1] = UserRepository::HashPassword("correct horse");
  auto [h2, s2] = UserRepository::HashPassword("correct horse");
  // Each call draws a new salt, so equal passwords get different hashes, and a hash verifies only
  // together with its own salt.
  EXPECT_NE(s1, s2);
  EXPECT_NE(h1, h2);
  // Both values are stored as Base64 text: 32 bytes of hash and 16 bytes of salt.
  EXPECT_EQ(Base64Decode(h1)->size(), 32u);
  EXPECT_EQ(Base64Decode(s1)->size(), 16u);
  EXPECT_TRUE(UserRepository::VerifyPassword("correct horse", h1, s1));
  EXPECT_TRUE(UserRepository::VerifyPassword("correct horse", h2, s2));
  EXPECT_FALSE(UserRepository::VerifyPassword("wrong horse", h1, s1));
  struct Case {
    const char* name;
    std::string hash, salt;
  } bad[] = {
      {"empty hash", "", s1},
      {"empty salt", h1, ""},
      {"hash not base64", "***", s1},
      {"salt not base64", h1, "@@@="},
      {"hash decodes to nothing", "====", s1},
  };
  // Damaged stored values must give a plain "no match", even though the password itself is right.
  for (const auto& c : bad)
    EXPECT_FALSE(UserRepository::VerifyPassword("correct horse", c.hash, c.salt)) << c.name;
  // An empty stored hash that decodes to no bytes must never match anything.
  EXPECT_FALSE(UserRepository::VerifyPassword("", "", ""));
}

}  // namespace
}  // namespace engram::testing
