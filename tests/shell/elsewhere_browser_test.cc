// The open page against the real executable without AI (records are filled by the rules), in
// headless Chromium: tests/browser/elsewhere.test.mjs sees changes made elsewhere (a capture
// through the API, another tab, another device's sync through the real account server, the
// collector's drop folder) reach an open page while a draft stays as typed;
// keeps_its_word.test.mjs checks that what the page suggests and says holds; and
// session_ended.test.mjs finds the reason a refused session ended on the sign-in view.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "browser_run.h"
#include "engram_process.h"
#include "seeded_data_dir.h"
#include "support/engram_server_process.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/json.h"

namespace engram::testing {
namespace {

namespace fs = std::filesystem;

// An AI address where nothing listens, and no key: processing uses the rules.
constexpr const char* kNoAi = "http://127.0.0.1:9/v1";

TEST(ElsewhereBrowser, ChangesMadeElsewhereReachAnOpenPage) {
  if (std::string why = BrowserSkipReason(); !why.empty()) GTEST_SKIP() << why;
  if (EngramServerProcess::ExePath().empty()) GTEST_SKIP() << "engram-server was not built";

  TempDir dir;
  EngramServerProcess server((dir.path() / "server").string());
  const std::string server_url = server.WaitForUrl();
  ASSERT_FALSE(server_url.empty()) << server.Stdout() << server.Stderr();
  const Json account = server.Register("walt", "walt@example.org");
  ASSERT_FALSE(account.empty());

  const std::string data_dir = (dir.path() / "data").string();
  const fs::path drop = dir.path() / "sms";
  EnsurePrivateDirectory(data_dir);
  fs::create_directories(drop);
  SeedSession(data_dir, GetString(account, "token").value_or(""),
              GetString(account, "id").value_or(""), "walt", std::string("walt@example.org"));
  // Sync on, but only when asked (the periodic round is an hour away); the collector passes
  // 5 s after start and then every minute.
  WriteSettings(data_dir, kNoAi,
                Json{{"ApiKey", ""},
                     {"AuthServerUrl", server_url},
                     {"SyncEnabled", true},
                     {"SyncIntervalMinutes", 60},
                     {"SmsFolder", drop.string()},
                     {"AutoCollect", true},
                     {"CollectIntervalMinutes", 1}});

  EngramProcess engram(data_dir);
  const std::string url = engram.WaitForUrl();
  ASSERT_FALSE(url.empty()) << engram.Stderr();
  ScriptRun run = RunPageScript("elsewhere.test.mjs", url, dir.path() / "node.log",
                                {{"ENGRAM_DROP_DIR", drop.string()},
                                 {"ENGRAM_SERVER_URL", server_url},
                                 {"ENGRAM_ACCOUNT", "walt"},
                                 {"ENGRAM_PASSWORD", "password 1"}});
  EXPECT_TRUE(run.ok) << run.output << "\n--- engram\n" << engram.Stderr();
  EXPECT_NE(run.output.find("skipped 0"), std::string::npos) << run.output;
  // How long each change took to reach the page, as the script measured it.
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);)
    if (line.find("ms after the change") != std::string::npos) std::cout << line << "\n";
  EXPECT_EQ(engram.Stop(SIGTERM), 0);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(ElsewhereBrowser, ThePageKeepsItsWord) {
  if (std::string why = BrowserSkipReason(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string data_dir = (dir.path() / "data").string();
  EnsurePrivateDirectory(data_dir);
  WriteSettings(data_dir, kNoAi, Json{{"ApiKey", ""}});
  SeedSession(data_dir);
  ExpectPageScriptPassesOnEngram("keeps_its_word.test.mjs", data_dir, dir.path() / "node.log");
}

TEST(ElsewhereBrowser, ARefusedSessionSaysWhyItEnded) {
  if (std::string why = BrowserSkipReason(); !why.empty()) GTEST_SKIP() << why;
  if (EngramServerProcess::ExePath().empty()) GTEST_SKIP() << "engram-server was not built";

  TempDir dir;
  EngramServerProcess server((dir.path() / "server").string());
  const std::string server_url = server.WaitForUrl();
  ASSERT_FALSE(server_url.empty()) << server.Stdout() << server.Stderr();
  const std::string data_dir = (dir.path() / "data").string();
  EnsurePrivateDirectory(data_dir);
  // A session this server never issued: the check at start-up ends it.
  SeedSession(data_dir, "a-token-the-server-never-issued");
  WriteSettings(data_dir, kNoAi, Json{{"ApiKey", ""}, {"AuthServerUrl", server_url}});
  ExpectPageScriptPassesOnEngram("session_ended.test.mjs", data_dir, dir.path() / "node.log");
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace engram::testing
