/*
 * Exercises the file helpers against a real temporary folder: reducing untrusted names to one
 * component, atomic writes, reads that tell absence from failure, moves that do not overwrite, and
 * private folders. Each test that touches the disk makes its own folder, so none depends on
 * another. Results are checked through the file system itself, by mode bits, folder listings and
 * contents, as well as by return values.
 */
#include "util/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "support/temp_dir.h"

namespace engram {
namespace {

// What remains is the part after the last slash or backslash. An empty remainder, a dot name or a
// control character gives no name at all; the input is not repaired.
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
  // The climbing part is discarded, not resolved: only "passwd" is joined to the folder.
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
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  int files = 0;
  for (auto& e : fs::directory_iterator(dir.path())) (void)e, ++files;
  EXPECT_EQ(files, 1);
  // The missing parent folder is not created; the Try form reports the failure as false.
  EXPECT_FALSE(TryWriteFileAtomic(dir.path() / "missing" / "x", "y"));
  EXPECT_EQ(ReadFileBytes(dir.path() / "nope"), std::nullopt);
}

TEST(Files, StaleTempFilesOfOneFileAreRemoved) {
  testing::TempDir dir;
  WriteFileAtomic(dir.path() / ".settings.json.tmp-0a1b2c", "half");
  // Same random part but another target name: a sweep for one file must leave a temporary file
  // that another file's writer may still be using.
  WriteFileAtomic(dir.path() / ".session.json.tmp-0a1b2c", "other file's");
  WriteFileAtomic(dir.path() / "settings.json", "kept");
  RemoveStaleTempFiles(dir.path() / "settings.json");
  EXPECT_FALSE(fs::exists(dir.path() / ".settings.json.tmp-0a1b2c"));
  EXPECT_TRUE(fs::exists(dir.path() / ".session.json.tmp-0a1b2c"));
  EXPECT_EQ(ReadFileBytes(dir.path() / "settings.json"), "kept");
  RemoveStaleTempFiles(dir.path() / "missing" / "x.json");  // no folder: nothing happens
}

// Absent is what a caller may create afresh; everything else that is there but gives no
// bytes must read as unreadable, never as absent.
TEST(Files, ReadIfPresentTellsAbsentFromUnreadable) {
  testing::TempDir dir;
  const fs::path p = dir.path() / "x";
  // The explicit length 2 keeps the NUL and the z after it; without it the literal would end at
  // the NUL.
  const std::string big = std::string(40000, 'a') + std::string("\0z", 2);  // several reads, a NUL
  struct Case {
    const char* name;
    // Sets up what stands at x before the read; it runs after the previous case's x has been
    // removed.
    std::function<void()> make;
    FileRead want;
    std::string contents;
    const char* below = "";  // read this name inside x instead of x
    Links links = Links::kFollow;
  } cases[] = {
      {"nothing there", [] {}, FileRead::kAbsent, ""},
      {"dangling link", [&] { fs::create_symlink(dir.path() / "gone", p); }, FileRead::kAbsent, ""},
      {"empty file", [&] { WriteFileAtomic(p, ""); }, FileRead::kRead, ""},
      {"file", [&] { WriteFileAtomic(p, big); }, FileRead::kRead, big},
      {"folder", [&] { fs::create_directory(p); }, FileRead::kUnreadable, ""},
      {"FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       FileRead::kUnreadable, ""},
      {"path through a file", [&] { WriteFileAtomic(p, "f"); }, FileRead::kUnreadable, "", "y"},
      {"link to a file",
       [&] {
         WriteFileAtomic(dir.path() / "target", "t");
         fs::create_symlink(dir.path() / "target", p);
       },
       FileRead::kRead, "t"},
      // A link where a caller refuses links is something there that it will not read.
      {"link to a file, links refused",
       [&] {
         WriteFileAtomic(dir.path() / "target", "t");
         fs::create_symlink(dir.path() / "target", p);
       },
       FileRead::kUnreadable, "", "", Links::kRefuse},
      {"dangling link, links refused", [&] { fs::create_symlink(dir.path() / "gone", p); },
       FileRead::kUnreadable, "", "", Links::kRefuse},
      {"file, links refused", [&] { WriteFileAtomic(p, "f"); }, FileRead::kRead, "f", "",
       Links::kRefuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself and not what it points to, so "target" outlives its case and is simply
    // written again by the next one.
    fs::remove_all(p);
    c.make();
    // Starts non-empty to prove that the read clears old contents, also when it finds nothing or
    // fails.
    std::string contents = "stale";
    // The FIFO case must return at once: a plain blocking open for reading would wait for a writer
    // and hang the test.
    EXPECT_EQ(ReadFileIfPresent(*c.below ? p / c.below : p, contents, c.links), c.want);
    // Compared as a bool so that a mismatch does not print 40002 bytes.
    EXPECT_TRUE(contents == c.contents) << contents.size() << " bytes read";
  }
}

TEST(Files, MovingNeverReplacesAFile) {
  testing::TempDir dir;
  const fs::path to = dir.path() / "to";
  fs::create_directories(to);
  // Makes a new source for each move, since the one before has left the folder. The stream is a
  // temporary, closed at the end of its statement, so the text is on disk before the move.
  auto drop = [&](const std::string& name, const std::string& text) {
    const fs::path p = dir.path() / name;
    std::ofstream(p) << text;
    return p;
  };
  std::error_code ec;
  EXPECT_EQ(MoveWithoutReplacing(drop("a.json", "1"), to, "a.json", ec), to / "a.json");
  // On a clash the number goes before the extension and counts up from 2 until a name is free.
  EXPECT_EQ(MoveWithoutReplacing(drop("a.json", "2"), to, "a.json", ec), to / "a (2).json");
  EXPECT_EQ(MoveWithoutReplacing(drop("a.json", "3"), to, "a.json", ec), to / "a (3).json");
  EXPECT_EQ(MoveWithoutReplacing(drop("noext", "4"), to, "noext", ec), to / "noext");
  EXPECT_EQ(ReadFileBytes(to / "a.json"), "1");
  EXPECT_EQ(ReadFileBytes(to / "a (3).json"), "3");
  EXPECT_FALSE(MoveWithoutReplacing(dir.path() / "gone.json", to, "gone.json", ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  // A name with a folder part is refused, not shortened, and the source stays where it was.
  EXPECT_FALSE(MoveWithoutReplacing(drop("b.json", "5"), to, "../b.json", ec));
  EXPECT_TRUE(fs::exists(dir.path() / "b.json"));
}

TEST(Files, PrivateDirectory) {
  testing::TempDir dir;
  fs::path d = dir.path() / "a" / "b";
  // Neither a nor b exists yet, so missing parents are created as well.
  EnsurePrivateDirectory(d);
  struct stat st {};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder that was there before is made private too; what it denied stays denied.
  struct Case {
    unsigned before;
    unsigned after;
  } cases[] = {{0755, 0700}, {0777, 0700}, {02770, 0700}, {0700, 0700}, {0500, 0500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    // The number is printed in decimal (0755 becomes 493), which still gives each case its own
    // folder.
    fs::path existing = dir.path() / ("existing-" + std::to_string(c.before));
    fs::create_directory(existing);
    // Set by chmod because the mode of a newly created folder depends on the umask.
    ASSERT_EQ(::chmod(existing.c_str(), c.before), 0);
    EnsurePrivateDirectory(existing);
    ASSERT_EQ(::stat(existing.c_str(), &st), 0);
    // The wider mask 07777 takes in setgid, which 0777 would hide.
    EXPECT_EQ(st.st_mode & 07777, c.after);
  }
}

}  // namespace
}  // namespace engram
