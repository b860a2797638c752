// The meeting view in headless Chromium against the real executable: tests/browser/meeting.test.mjs
// starts a recording through the meeting routes, follows it while the headless microphone
// records silence, and stops it.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "browser_run.h"
#include "doubles/fake_ai_server.h"
#include "engram_process.h"
#include "seeded_data_dir.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/json.h"

namespace engram::testing {
namespace {

TEST(MeetingBrowser, RecordsFromThePageAndFollowsTheRecording) {
  if (std::string why = BrowserSkipReason(); !why.empty()) GTEST_SKIP() << why;

  TempDir dir;
  std::string data_dir = (dir.path() / "data").string();
  // A recording needs the AI to be configured; silence never reaches it.
  FakeAiServer ai;
  EnsurePrivateDirectory(data_dir);
  SeedSession(data_dir);
  WriteSettings(data_dir, ai.BaseUrl());

  EngramProcess engram(data_dir);
  std::string url = engram.WaitForUrl();
  ASSERT_FALSE(url.empty()) << engram.Stderr();

  ScriptRun run = RunPageScript("meeting.test.mjs", url, dir.path() / "node.log");
  EXPECT_TRUE(run.ok) << run.output << "\n" << engram.Stderr();
  EXPECT_EQ(engram.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace engram::testing
