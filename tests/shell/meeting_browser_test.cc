// The meeting view in headless Chromium against the real executable: tests/browser/meeting.test.mjs
// starts a recording through the meeting routes, follows it while the headless microphone
// records silence, and stops it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "doubles/fake_ai_server.h"
#include "engram_process.h"
#include "seeded_data_dir.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/json.h"

namespace engram::testing {
namespace {

namespace fs = std::filesystem;

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(MeetingBrowser, RecordsFromThePageAndFollowsTheRecording) {
  if (const char* skip = std::getenv("ENGRAM_SKIP_BROWSER_TEST"); skip && std::string(skip) == "1")
    GTEST_SKIP() << "ENGRAM_SKIP_BROWSER_TEST=1";
  const char* source = std::getenv("ENGRAM_SOURCE_DIR");
  fs::path browser_dir = fs::path(source ? source : ENGRAM_SOURCE_DIR_DEFAULT) / "tests" / "browser";
  if (!fs::exists(browser_dir / "node_modules" / "playwright-core") || !fs::exists("/usr/bin/chromium") ||
      std::system("command -v node >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node, playwright-core (npm ci in tests/browser) or chromium missing";

  TempDir dir;
  std::string data_dir = (dir.path() / "data").string();
  // A recording needs the AI to be configured; silence never reaches it.
  FakeAiServer ai;
  EnsurePrivateDirectory(data_dir);
  SeedSession(data_dir);
  Json settings = Json::object();
  settings["ApiKey"] = "test-key";
  settings["BaseUrl"] = ai.BaseUrl();
  settings["AiUseProxy"] = false;
  settings["SyncEnabled"] = false;
  settings["ReminderEnabled"] = false;
  settings["AuthServerUrl"] = "";  // the seeded session is never checked against a server
  WriteFileAtomic(fs::path(data_dir) / "settings.json", DumpJson(settings, 2));

  EngramProcess engram(data_dir);
  std::string url = engram.WaitForUrl();
  ASSERT_FALSE(url.empty()) << engram.Stderr();

  fs::path shots = fs::path(ENGRAM_BUILD_DIR) / "browser";
  std::string command = "cd " + ShellQuote(browser_dir.string()) + " && ENGRAM_PAGE_URL=" + ShellQuote(url) +
                        " ENGRAM_SCREENSHOT_DIR=" + ShellQuote(shots.string()) +
                        " node --test --test-reporter=spec meeting.test.mjs > " +
                        ShellQuote((dir.path() / "node.log").string()) + " 2>&1";
  int status = std::system(command.c_str());
  std::string output = ReadFileBytes(dir.path() / "node.log").value_or("");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output << "\n" << engram.Stderr();
  EXPECT_EQ(engram.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace engram::testing
