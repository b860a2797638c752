// The meeting view in headless Chromium against the real executable: tests/browser/meeting.test.mjs
// starts a recording through the meeting routes, follows it while the headless microphone
// records silence, and stops it.

#include <gtest/gtest.h>

#include <filesystem>

#include "browser_run.h"
#include "doubles/fake_ai_server.h"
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

  ExpectPageScriptPassesOnEngram("meeting.test.mjs", data_dir, dir.path() / "node.log");
}

}  // namespace
}  // namespace engram::testing
