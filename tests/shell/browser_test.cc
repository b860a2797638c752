// The page in headless Chromium against the real executable: the Playwright script in
// tests/browser captures a note through the page, finds it in the list, searches it and saves
// screenshots under the build folder.

#include <gtest/gtest.h>

#include <filesystem>

#include "browser_run.h"
#include "doubles/fake_ai_server.h"
#include "seeded_data_dir.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace engram::testing {
namespace {

TEST(Browser, PageCapturesListsAndSearches) {
  if (std::string why = BrowserSkipReason(); !why.empty()) GTEST_SKIP() << why;

  TempDir dir;
  std::string data_dir = (dir.path() / "data").string();
  FakeAiServer ai;
  // Tags only: title and summary come from the note itself, which the script looks for.
  ai.SetDefaultChat(FakeAiServer::Chat(R"({"tags":["life"],"people":[]})"));
  EnsurePrivateDirectory(data_dir);
  WriteSettings(data_dir, ai.BaseUrl());
  SeedSession(data_dir);

  ExpectPageScriptPassesOnEngram("page.test.mjs", data_dir, dir.path() / "node.log");
}

// The page's route module alone, under Node: a record id from sync ("zz/../../../../api/ai/ping?")
// is one path segment of every request made with it, and a dot segment is refused.
TEST(Browser, SyncedIdsAreOnePathSegmentOfEveryPageRequest) {
  if (std::string why = BrowserSkipReason(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  ScriptRun run = RunPageScript("api_paths.test.mjs", "", dir.path() / "node.log");
  EXPECT_TRUE(run.ok) << run.output;
}

}  // namespace
}  // namespace engram::testing
