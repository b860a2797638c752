// The names of WriteFileAtomic's temporary files, and the sweep of a folder that removes only
// those.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/files.h"

namespace engram::testing {
namespace {

namespace fs = std::filesystem;

TEST(AtomicWriteTempName, RecognisesOnlyItsOwnForm) {
  struct Case {
    const char* name;
    bool temp;
  };
  const std::vector<Case> cases = {
      {".settings.json.tmp-0123456789ab", true},
      {".a.tmp-ffffffffffff", true},
      {".x.tmp-y.tmp-000000000000", true},
      {".settings.json.tmp-0a1b2c", true},         // an older, shorter random part
      {"settings.json.tmp-0123456789ab", false},   // no leading dot
      {".settings.json.tmp-", false},              // no random part
      {".settings.json.tmp-0123456789AB", false},  // upper case
      {".settings.json.tmp-0123456789ag", false},  // not hex
      {".settings.json.tmp-01 23", false},
      {"..tmp-0123456789ab", false},  // no target name
      {".tmp-0123456789ab", false},
      {".settings.json", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAtomicWriteTempName(c.name), c.temp) << c.name;
}

TEST(AtomicWriteTempName, WriterNamesAreRecognisedAndSweptFromTheFolder) {
  TempDir dir;
  // A failing producer leaves no temporary file; a crash would. Make one the way the writer
  // names it by stopping a write half-way and keeping the file.
  fs::path target = dir.path() / "vectors.json";
  std::string seen_temp;
  try {
    WriteFileAtomicStreamed(target, [&](const std::function<void(std::string_view)>& write) {
      write("partial");
      for (const auto& e : fs::directory_iterator(dir.path()))
        seen_temp = e.path().filename().string();
      fs::copy_file(dir.path() / seen_temp, dir.path() / (seen_temp + ".copy"));
      throw std::runtime_error("stop");
    });
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(IsAtomicWriteTempName(seen_temp)) << seen_temp;
  fs::rename(dir.path() / (seen_temp + ".copy"), dir.path() / seen_temp);
  WriteFileAtomic(dir.path() / "kept.json", "{}");
  fs::create_directory(dir.path() / ".folder.tmp-0123456789ab");

  EXPECT_EQ(RemoveStaleTempFilesIn(dir.path()), 1);
  EXPECT_FALSE(fs::exists(dir.path() / seen_temp));
  EXPECT_TRUE(fs::exists(dir.path() / "kept.json"));
  EXPECT_TRUE(fs::is_directory(dir.path() / ".folder.tmp-0123456789ab"));
}

}  // namespace
}  // namespace engram::testing
