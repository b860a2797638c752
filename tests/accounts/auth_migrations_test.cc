/*
 * Runs two upgrade steps of AuthService on a real database and real files in the fixture's data
 * directory: giving ownerless items to the local user, and moving vector files named "default" to
 * the local user's name. The first test plants rows with AddRow and reads them back with Owner;
 * the second plants files and compares them after the move.
 */
#include "accounts/auth_service.h"
#include "accounts_fixture.h"
#include "storage/db.h"
#include "vectors/vector_store.h"

namespace engram::testing {
namespace {

class AuthMigrationsTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    Db::ResetForTesting();
    Db::Initialize(data_dir_);
  }
  void TearDown() override {
    Db::ResetForTesting();
    AccountsTest::TearDown();
  }
  void AddRow(const std::string& id, const char* owner) {
    Connection c = Db::Open();
    // The value bound to ?3 fills both created_at and updated_at.
    auto st = c.Prepare(
        "INSERT INTO items (id, title, content, user_id, created_at, updated_at) VALUES (?1, '', "
        "'', ?2, ?3, ?3)");
    st.Bind(1, id);
    // A null pointer is stored as SQL NULL, which the claim must treat like the empty string.
    if (owner)
      st.Bind(2, owner);
    else
      st.BindNull(2);
    st.Bind(3, Db::IsoNow());
    st.Run();
  }
  std::string Owner(const std::string& id) {
    Connection c = Db::Open();
    auto st = c.Prepare("SELECT user_id FROM items WHERE id = ?1");
    st.Bind(1, id);
    return st.Step() ? st.Text(0) : "<missing>";
  }
};

TEST_F(AuthMigrationsTest, ClaimGivesOnlyOwnerlessRecordsToTheLocalUser) {
  AddRow("a", nullptr);
  AddRow("b", "");
  AddRow("c", "someone");
  AuthService::ClaimLegacyItems();
  EXPECT_EQ(Owner("a"), AuthService::kLocalUserId);
  EXPECT_EQ(Owner("b"), AuthService::kLocalUserId);
  EXPECT_EQ(Owner("c"), "someone");
  // The two are "a" with NULL and "b" with an empty owner.
  EXPECT_NE(LogText().find("Claimed 2 records"), std::string::npos);
  AuthService::ClaimLegacyItems();  // idempotent
  EXPECT_EQ(Owner("c"), "someone");
}

TEST_F(AuthMigrationsTest, VectorWorkspaceMovesNeverOverwrite) {
  fs::path dir = VectorStore::DirectoryIn(data_dir_);
  EnsurePrivateDirectory(dir);
  std::string local = AuthService::kLocalUserId;
  // The vectors exist under both names, so that move has to be skipped, while the meta file's
  // target is free.
  WriteFileAtomic(dir / (std::string("default") + VectorStore::kVectorsSuffix), "old vectors");
  WriteFileAtomic(dir / (local + VectorStore::kVectorsSuffix), "local vectors");
  WriteFileAtomic(dir / (std::string("default") + VectorStore::kMetaSuffix), "old meta");
  AuthService::MigrateVectorWorkspace(data_dir_);
  EXPECT_EQ(ReadText((dir / (local + VectorStore::kVectorsSuffix)).string()), "local vectors");
  EXPECT_TRUE(fs::exists(dir / (std::string("default") + VectorStore::kVectorsSuffix)));
  EXPECT_EQ(ReadText((dir / (local + VectorStore::kMetaSuffix)).string()), "old meta");
  EXPECT_FALSE(fs::exists(dir / (std::string("default") + VectorStore::kMetaSuffix)));
  // Nothing to move and no folder at all: no failure.
  AuthService::MigrateVectorWorkspace((root_.path() / "elsewhere").string());
}

}  // namespace
}  // namespace engram::testing
