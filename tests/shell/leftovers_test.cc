// Start-up removes what interrupted work left in the data folder, and nothing else.

#include "shell/leftovers.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engram_process.h"
#include "settings/app.h"
#include "storage/db.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "data";
    for (const char* sub : {"", "vectors", "incoming", "uploads"})
      EnsurePrivateDirectory(data_ / sub);
  }
  void TearDown() override {
    Db::ResetForTesting();
    App::ResetForTesting();
  }
  // A file last written an hour ago (old) or just now.
  fs::path Put(const fs::path& relative, bool old = true) {
    fs::path p = data_ / relative;
    WriteFileAtomic(p, "x");
    if (old) fs::last_write_time(p, fs::file_time_type::clock::now() - 1h);
    return p;
  }
  void AddRecord(const std::string& id, const std::string& user, const std::string& stored_name) {
    auto c = Db::Open();
    auto st =
        c.Prepare("INSERT INTO items (id, user_id, stored_name, title) VALUES (?1, ?2, ?3, 't')");
    st.Bind(1, id).Bind(2, user).Bind(3, stored_name);
    st.Run();
  }

  TempDir dir_;
  fs::path data_;
};

TEST_F(LeftoversTest, RemovesEachKindOfLeftoverAndKeepsWhatIsInUse) {
  Db::Initialize(data_.string());
  AddRecord("r1", "alice", "r1.png");
  AddRecord("r2", "bob", "r2.jpg");

  struct Case {
    const char* path;
    bool old;
    bool removed;
  };
  const std::vector<Case> cases = {
      // Temporary files of atomic writes, whatever file they were replacing.
      {".settings.json.tmp-0123456789ab", false, true},
      {".session.json.tmp-a1b2c3d4e5f6", false, true},
      {".remembered_login.json.tmp-ffffffffffff", false, true},
      {".device.key.tmp-000000000000", false, true},
      {"vectors/.default.vectors.bin.tmp-abcdefabcdef", false, true},
      // Not of that form, or the real files.
      {"settings.json", true, false},
      {".notes.tmp-keep", true, false},
      {".session.json.tmp-ABCDEF012345", true, false},
      {"vectors/default.vectors.bin", true, false},
      // Staged uploads: removed once past the grace period.
      {"incoming/engram-upload-0123", true, true},
      {"incoming/engram-upload-4567", false, false},
      // Stored uploads: kept while any user's record names them, or while young.
      {"uploads/r1.png", true, false},
      {"uploads/r2.jpg", true, false},
      {"uploads/gone.png", true, true},
      {"uploads/.r3.png.tmp-0123456789ab", true, true},
      {"uploads/r4.png", false, false},
  };
  for (const Case& c : cases) Put(c.path, c.old);
  // Folders and links are never taken, even when old and unnamed by any record.
  EnsurePrivateDirectory(data_ / "uploads" / "folder");
  fs::path outside = Put("outside.png");
  fs::create_symlink(outside, data_ / "uploads" / "link.png");

  LeftoverCounts counts = RemoveLeftovers(data_);

  for (const Case& c : cases) EXPECT_EQ(fs::exists(data_ / c.path), !c.removed) << c.path;
  EXPECT_TRUE(fs::is_directory(data_ / "uploads" / "folder"));
  EXPECT_TRUE(fs::is_symlink(data_ / "uploads" / "link.png"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(counts.temp_files, 5);
  EXPECT_EQ(counts.staged_uploads, 1);
  EXPECT_EQ(counts.orphan_uploads, 2);
}

TEST_F(LeftoversTest, UnreadableRecordsKeepEveryUpload) {
  // No database: nothing tells which uploads are in use.
  fs::path upload = Put("uploads/r1.png");
  fs::path staged = Put("incoming/engram-upload-0123");
  LeftoverCounts counts = RemoveLeftovers(data_);
  EXPECT_TRUE(fs::exists(upload));
  EXPECT_EQ(counts.orphan_uploads, 0);
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(LeftoversTest, StartUpRemovesThem) {
  fs::path temp = Put(".session.json.tmp-0123456789ab");
  fs::path staged = Put("incoming/engram-upload-0123");
  fs::path orphan = Put("uploads/gone.png");
  EngramProcess engram(data_.string());
  ASSERT_FALSE(engram.WaitForUrl().empty()) << engram.Stderr();
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_EQ(engram.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace engram::testing
