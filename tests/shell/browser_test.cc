// The page in headless Chromium against the real executable: the Playwright script in
// tests/browser captures a note through the page, finds it in the list, searches it and saves
// screenshots under the build folder.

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

namespace engram::testing {
namespace {

namespace fs = std::filesystem;

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(Browser, PageCapturesListsAndSearches) {
  if (const char* skip = std::getenv("ENGRAM_SKIP_BROWSER_TEST"); skip && std::string(skip) == "1")
    GTEST_SKIP() << "ENGRAM_SKIP_BROWSER_TEST=1";
  const char* source = std::getenv("ENGRAM_SOURCE_DIR");
  fs::path browser_dir = fs::path(source ? source : ENGRAM_SOURCE_DIR_DEFAULT) / "tests" / "browser";
  if (!fs::exists(browser_dir / "node_modules" / "playwright-core") || !fs::exists("/usr/bin/chromium") ||
      std::system("command -v node >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node, playwright-core (npm ci in tests/browser) or chromium missing";

  TempDir dir;
  std::string data_dir = (dir.path() / "data").string();
  FakeAiServer ai;
  // Tags only: title and summary come from the note itself, which the script looks for.
  ai.SetDefaultChat(FakeAiServer::Chat(
      R"({"tags":["life"],"people":[]})"));
  EnsurePrivateDirectory(data_dir);
  WriteSettings(data_dir, ai.BaseUrl());
  SeedSession(data_dir);

  EngramProcess engram(data_dir);
  std::string url = engram.WaitForUrl();
  ASSERT_FALSE(url.empty()) << engram.Stderr();

  fs::path shots = fs::path(ENGRAM_BUILD_DIR) / "browser";
  std::string command = "cd " + ShellQuote(browser_dir.string()) + " && ENGRAM_PAGE_URL=" + ShellQuote(url) +
                        " ENGRAM_SCREENSHOT_DIR=" + ShellQuote(shots.string()) +
                        " node --test --test-reporter=spec page.test.mjs > " + ShellQuote((dir.path() / "node.log").string()) +
                        " 2>&1";
  int status = std::system(command.c_str());
  std::string output = ReadFileBytes(dir.path() / "node.log").value_or("");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output << "\n" << engram.Stderr();
  EXPECT_EQ(engram.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace engram::testing
