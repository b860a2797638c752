// The review view in headless Chromium against the real executable:
// tests/browser/review.test.mjs reads the empty week, captures two notes, reads the week's
// review, marks its to-do done, writes the report twice, and sees the greeting and the
// proactive suggestion on the records view.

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

// The report and the proactive message get prose; record extraction gets tags only (title and
// to-do then come from the note itself).
std::optional<FakeAiServer::Reply> Answer(
    const RecordedRequest&, const std::vector<std::pair<std::string, std::string>>& messages) {
  const std::string& last = messages.empty() ? std::string() : messages.back().second;
  if (last.find("review of the user's last seven days") != std::string::npos)
    return FakeAiServer::Chat("A good week: you ran, rested and kept your to-dos moving.");
  if (last.find("bring this note of the user back to mind") != std::string::npos)
    return FakeAiServer::Chat("Time for a stretch?");
  return FakeAiServer::Chat(R"({"tags":["life"],"people":[]})");
}

TEST(ReviewBrowser, ReadsTheWeekWritesTheReportAndGreets) {
  if (std::string why = BrowserSkipReason(); !why.empty()) GTEST_SKIP() << why;

  TempDir dir;
  std::string data_dir = (dir.path() / "data").string();
  FakeAiServer ai;
  ai.SetChatHandler(Answer);
  EnsurePrivateDirectory(data_dir);
  SeedSession(data_dir);
  WriteSettings(data_dir, ai.BaseUrl(), Json{{"ProactiveChat", true}});

  ExpectPageScriptPassesOnEngram("review.test.mjs", data_dir, dir.path() / "node.log");
}

}  // namespace
}  // namespace engram::testing
