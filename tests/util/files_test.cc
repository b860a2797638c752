#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"
#include "util/files.h"

namespace engram {
namespace {

TEST(Files, SafePathComponentTable) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"photo.png", "photo.png"},
      {"a/b/c.txt", "c.txt"},
      {"..\\..\\win.ini", "win.ini"},
      {"/etc/passwd", "passwd"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"dir/..", std::nullopt},
      {"dir/", std::nullopt},
      {"bad\nname", std::nullopt},
      {"tab\tname", std::nullopt},
      {"%2e%2e", "%2e%2e"},  // no decoding: the literal text is a harmless name
      {"日本.txt", "日本.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafePathComponent(c.in), c.want) << c.in;
}

TEST(Files, ResolveInsideStaysInTheFolder) {
  EXPECT_EQ(ResolveInside("/data/uploads", "../../etc/passwd"), fs::path("/data/uploads/passwd"));
  EXPECT_EQ(ResolveInside("/data/uploads/", "x.png"), fs::path("/data/uploads/x.png"));
  EXPECT_EQ(ResolveInside("/data/uploads", ".."), std::nullopt);
}

TEST(Files, AtomicWriteReplacesWholeFileWithPrivateMode) {
  testing::TempDir dir;
  fs::path p = dir.path() / "settings.json";
  WriteFileAtomic(p, "first");
  WriteFileAtomic(p, "second, longer");
  EXPECT_EQ(ReadFileBytes(p), "second, longer");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  int files = 0;
  for (auto& e : fs::directory_iterator(dir.path())) (void)e, ++files;
  EXPECT_EQ(files, 1);
  EXPECT_FALSE(TryWriteFileAtomic(dir.path() / "missing" / "x", "y"));
  EXPECT_EQ(ReadFileBytes(dir.path() / "nope"), std::nullopt);
}

TEST(Files, StaleTempFilesOfOneFileAreRemoved) {
  testing::TempDir dir;
  WriteFileAtomic(dir.path() / ".settings.json.tmp-0a1b2c", "half");
  WriteFileAtomic(dir.path() / ".session.json.tmp-0a1b2c", "other file's");
  WriteFileAtomic(dir.path() / "settings.json", "kept");
  RemoveStaleTempFiles(dir.path() / "settings.json");
  EXPECT_FALSE(fs::exists(dir.path() / ".settings.json.tmp-0a1b2c"));
  EXPECT_TRUE(fs::exists(dir.path() / ".session.json.tmp-0a1b2c"));
  EXPECT_EQ(ReadFileBytes(dir.path() / "settings.json"), "kept");
  RemoveStaleTempFiles(dir.path() / "missing" / "x.json");  // no folder: nothing happens
}

TEST(Files, PrivateDirectory) {
  testing::TempDir dir;
  fs::path d = dir.path() / "a" / "b";
  EnsurePrivateDirectory(d);
  struct stat st {};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace engram
