// A start-up that fails on a file of the data folder says which file and what to do, in words
// rather than parser codes, and leaves the file as it was.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engram_process.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/log.h"

namespace engram::testing {
namespace {

namespace fs = std::filesystem;

// Each case gets a fresh data folder with one prepared file, written before the launch because
// start-up reads it. The real program is then judged by its exit status, its stderr and what it
// leaves on disk. Refused content must end the process by itself with status 1; tolerated content
// must lead to a page address, after which the test stops the process and expects status 0.
TEST(StartUpFailure, NamesTheBrokenFileAndWhatToDo) {
  struct Case {
    const char* file;
    std::string content;
    const char* advice;
  };
  // The three settings files fail at different depths: the first lacks its closing brace and does
  // not parse, the second parses but is an array, the third is an object with a string for
  // SyncEnabled.
  const std::vector<Case> cases = {
      {"settings.json", R"({"AiUseProxy": true, "AuthServerUrl": "https://example.org")",
       "move it away"},
      {"settings.json", "[1, 2]", "move it away"},
      {"settings.json", R"({"SyncEnabled": "yes"})", "move it away"},
      {"engram.db",
       std::string("not a database at all, but kept as it is") + std::string(4096, 'x'),
       "keep a copy"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path data_dir = dir.path() / "data";
    EnsurePrivateDirectory(data_dir);
    const fs::path path = data_dir / c.file;
    WriteFileAtomic(path, c.content);

    EngramProcess engram(data_dir.string());
    EXPECT_EQ(engram.Wait(), 1) << c.file;
    const std::string err = engram.Stderr();
    EXPECT_NE(err.find("start-up failed"), std::string::npos) << err;
    EXPECT_NE(err.find(path.string()), std::string::npos) << err;
    EXPECT_NE(err.find(c.advice), std::string::npos) << err;
    EXPECT_EQ(err.find("json.exception"), std::string::npos) << err;
    // A file that is gone reads as an empty optional, which equals no content, so moving or
    // deleting it fails here too.
    EXPECT_EQ(ReadFileBytes(path), c.content) << c.file;
  }
}

// An account server or AI proxy over plain http:// to another machine would receive passwords
// and tokens unencrypted: start-up stops and says how to fix it, unless the file allows it.
TEST(StartUpFailure, PlainHttpToAnotherMachineStopsStartUp) {
  struct Case {
    std::string settings;
    bool starts;
  };
  // The second address has a third slash, which leaves the host empty to a strict parser, and must
  // still be refused. The third case blanks AuthServerUrl so that the proxy address alone has to
  // stop start-up. The last repeats the first address with AllowPlainHttp set.
  const std::vector<Case> cases = {
      {R"({"AuthServerUrl": "http://accounts.example:5180"})", false},
      {R"({"AuthServerUrl": "http:///evil.example:5180"})", false},
      {R"({"AuthServerUrl": "", "AiProxyBaseUrl": "http://10.1.2.3/api/ai/v1"})", false},
      {R"({"AuthServerUrl": "http://accounts.example:5180", "AllowPlainHttp": true, "SyncEnabled": false})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    TempDir dir;
    const fs::path data_dir = dir.path() / "data";
    EnsurePrivateDirectory(data_dir);
    WriteFileAtomic(data_dir / "settings.json", c.settings);
    EngramProcess engram(data_dir.string());
    if (c.starts) {
      ASSERT_FALSE(engram.WaitForUrl().empty()) << engram.Stderr();
      EXPECT_EQ(engram.Stop(SIGTERM), 0);
      continue;
    }
    EXPECT_EQ(engram.Wait(), 1);
    const std::string err = engram.Stderr();
    EXPECT_NE(err.find("start-up failed"), std::string::npos) << err;
    EXPECT_NE(err.find("plain http://"), std::string::npos) << err;
    EXPECT_NE(err.find("AllowPlainHttp"), std::string::npos) << err;
  }
}

TEST(StartUpFailure, UnreadableSessionFileIsLoggedAndStartUpGoesOn) {
  TempDir dir;
  const fs::path data_dir = dir.path() / "data";
  EnsurePrivateDirectory(data_dir);
  // The JSON breaks off after a key, so it cannot be parsed.
  WriteFileAtomic(data_dir / "session.json", "{\"UserId\": ");

  EngramProcess engram(data_dir.string());
  ASSERT_FALSE(engram.WaitForUrl().empty()) << engram.Stderr();
  // Stopping first means the log is read after the process wrote its last line.
  EXPECT_EQ(engram.Stop(SIGTERM), 0);
  const std::string log = ReadFileBytes(data_dir / kLogFileName).value_or("");
  EXPECT_NE(log.find("session file " + (data_dir / "session.json").string()), std::string::npos)
      << log;
}

}  // namespace
}  // namespace engram::testing
