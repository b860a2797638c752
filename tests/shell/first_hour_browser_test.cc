// The first hour with Engram through the page in headless Chromium, against the real executable
// and a real engram-server that has neither AI nor speech-to-text (as scripts/run.sh starts it):
// tests/browser/first_hour.test.mjs registers, captures three notes that the rules process
// without a failure shown, checks every view at 1280, 420 and 360 px, then saves the API key of
// an AI service and sees the old notes embedded within a minute, without a restart.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "browser_run.h"
#include "doubles/fake_ai_server.h"
#include "engram_process.h"
#include "support/engram_server_process.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"

namespace engram::testing {
namespace {

TEST(FirstHourBrowser, RulesWithoutAiThenAKeyEmbedsTheOldNotes) {
  if (std::string why = BrowserSkipReason(); !why.empty()) GTEST_SKIP() << why;
  if (EngramServerProcess::ExePath().empty()) GTEST_SKIP() << "engram-server was not built";

  TempDir dir;
  EngramServerProcess server((dir.path() / "server").string());
  const std::string server_url = server.WaitForUrl();
  ASSERT_FALSE(server_url.empty()) << server.Stdout() << server.Stderr();

  FakeAiServer ai;
  ai.SetDefaultChat(FakeAiServer::Chat(R"({"tags":["life"],"people":[]})"));

  // A fresh start: the settings name the account server and nothing else (AI through it).
  const std::string data_dir = (dir.path() / "data").string();
  EnsurePrivateDirectory(data_dir);
  WriteFileAtomic(std::filesystem::path(data_dir) / "settings.json",
                  DumpJson(Json{{"AuthServerUrl", server_url}}));

  EngramProcess engram(data_dir);
  const std::string url = engram.WaitForUrl();
  ASSERT_FALSE(url.empty()) << engram.Stderr();

  ScriptRun run = RunPageScriptWithCodes("first_hour.test.mjs", url, dir.path() / "node.log",
                                         dir.path() / "codes.log", server, "sam@example.org",
                                         {{"ENGRAM_AI_URL", ai.BaseUrl()}});
  const std::string& output = run.output;
  EXPECT_TRUE(run.ok) << output << "\n--- engram\n"
                      << engram.Stderr() << "\n--- engram-server\n"
                      << server.Stdout() << server.Stderr();
  EXPECT_NE(output.find("skipped 0"), std::string::npos) << output;
  // The three old notes went to the AI service with the key the page saved, and nothing went to
  // the account server's AI proxy, which could only have refused.
  bool keyed = false;
  for (const auto& r : ai.Requests())
    keyed = keyed || r.Header("authorization") == "Bearer sk-first-hour-key";
  EXPECT_TRUE(keyed);
  EXPECT_GE(ai.EmbeddingCount(), 1u);
  EXPECT_EQ(engram.Stop(SIGTERM), 0);
  std::string log = ReadFileBytes(std::filesystem::path(data_dir) / kLogFileName).value_or("");
  EXPECT_EQ(log.find("HTTP 503"), std::string::npos) << log;
  EXPECT_EQ(log.find("Embedding failed"), std::string::npos) << log;
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace engram::testing
