// Signing in for real, through the page in headless Chromium: the real engram-server (codes on
// its output, no e-mail key) and the real engram pointed at it, driven by
// tests/browser/account.test.mjs: register with the code the server printed, sign in, capture a
// note and see it, sign out (the API refuses records again), sign in with the remembered
// account, set a new password with a code, delete the account; register again and have that
// account deleted on another device.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "browser_run.h"
#include "doubles/fake_ai_server.h"
#include "engram_process.h"
#include "seeded_data_dir.h"
#include "support/engram_server_process.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/json.h"

namespace engram::testing {
namespace {

TEST(AccountBrowser, RegistersSignsInCapturesSignsOutAndDeletesThroughThePage) {
  if (std::string why = BrowserSkipReason(); !why.empty()) GTEST_SKIP() << why;
  if (EngramServerProcess::ExePath().empty()) GTEST_SKIP() << "engram-server was not built";

  TempDir dir;
  EngramServerProcess server((dir.path() / "server").string());
  std::string server_url = server.WaitForUrl();
  ASSERT_FALSE(server_url.empty()) << server.Stdout() << server.Stderr();

  // AI with a key of its own, so that processing never waits on the account server's AI proxy.
  FakeAiServer ai;
  ai.SetDefaultChat(FakeAiServer::Chat(R"({"tags":["errands"],"people":[]})"));
  std::string data_dir = (dir.path() / "data").string();
  EnsurePrivateDirectory(data_dir);
  WriteSettings(data_dir, ai.BaseUrl(), Json{{"AuthServerUrl", server_url}});

  EngramProcess engram(data_dir);
  std::string url = engram.WaitForUrl();
  ASSERT_FALSE(url.empty()) << engram.Stderr();

  const std::string email = "ana@example.org";
  ScriptRun run = RunPageScriptWithCodes("account.test.mjs", url, dir.path() / "node.log",
                                         dir.path() / "codes.log", server, email,
                                         {{"ENGRAM_SERVER_URL", server_url}});

  const std::string& output = run.output;
  EXPECT_TRUE(run.ok) << output << "\n--- engram\n"
                      << engram.Stderr() << "\n--- engram-server\n"
                      << server.Stdout() << server.Stderr();
  // The whole account story ran, none of it skipped.
  EXPECT_NE(output.find("deletes the account only with its password and a confirmation"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("erases an account deleted on another device and says why"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("skipped 0"), std::string::npos) << output;
  EXPECT_EQ(engram.Stop(SIGTERM), 0);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace engram::testing
