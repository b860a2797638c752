// The reminders view in headless Chromium against the real executable with reminders on:
// tests/browser/reminders.test.mjs captures two to-dos through the page, waits for their plan
// in the reminders view, snoozes one and marks the other done.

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

TEST(RemindersBrowser, ListsSnoozesAndCompletesCapturedTodos) {
  if (std::string why = BrowserSkipReason(); !why.empty()) GTEST_SKIP() << why;

  TempDir dir;
  std::string data_dir = (dir.path() / "data").string();
  // Extraction answers with a tag (the reminder's group); the to-do comes from the note's own
  // "Todo:" line. Planning gets no plan from this answer and falls back to its own.
  FakeAiServer ai;
  ai.SetDefaultChat(FakeAiServer::Chat(R"({"tags":["home"],"people":[]})"));
  EnsurePrivateDirectory(data_dir);
  SeedSession(data_dir);
  WriteSettings(data_dir, ai.BaseUrl(), Json{{"ReminderEnabled", true}});

  ExpectPageScriptPassesOnEngram("reminders.test.mjs", data_dir, dir.path() / "node.log");
}

}  // namespace
}  // namespace engram::testing
