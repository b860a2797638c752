// Signing in for real, through the page in headless Chromium: the real engram-server (codes on
// its output, no e-mail key) and the real engram pointed at it, driven by
// tests/browser/account.test.mjs: register with the code the server printed, sign in, capture a
// note and see it, sign out (the API refuses records again), sign in with the remembered
// account, set a new password with a code, delete the account.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "doubles/fake_ai_server.h"
#include "engram_process.h"
#include "support/engram_server_process.h"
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

TEST(AccountBrowser, RegistersSignsInCapturesSignsOutAndDeletesThroughThePage) {
  if (const char* skip = std::getenv("ENGRAM_SKIP_BROWSER_TEST"); skip && std::string(skip) == "1")
    GTEST_SKIP() << "ENGRAM_SKIP_BROWSER_TEST=1";
  if (EngramServerProcess::ExePath().empty()) GTEST_SKIP() << "engram-server was not built";
  const char* source = std::getenv("ENGRAM_SOURCE_DIR");
  fs::path browser_dir = fs::path(source ? source : ENGRAM_SOURCE_DIR_DEFAULT) / "tests" / "browser";
  if (!fs::exists(browser_dir / "node_modules" / "playwright-core") || !fs::exists("/usr/bin/chromium") ||
      std::system("command -v node >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node, playwright-core (npm ci in tests/browser) or chromium missing";

  TempDir dir;
  EngramServerProcess server((dir.path() / "server").string());
  std::string server_url = server.WaitForUrl();
  ASSERT_FALSE(server_url.empty()) << server.Stdout() << server.Stderr();

  // AI with a key of its own, so that processing never waits on the account server's AI proxy.
  FakeAiServer ai;
  ai.SetDefaultChat(FakeAiServer::Chat(R"({"tags":["errands"],"people":[]})"));
  std::string data_dir = (dir.path() / "data").string();
  EnsurePrivateDirectory(data_dir);
  Json settings = Json::object();
  settings["ApiKey"] = "test-key";
  settings["BaseUrl"] = ai.BaseUrl();
  settings["AiUseProxy"] = false;
  settings["AuthServerUrl"] = server_url;
  settings["SyncEnabled"] = false;
  settings["ReminderEnabled"] = false;
  WriteFileAtomic(fs::path(data_dir) / "settings.json", DumpJson(settings, 2));

  EngramProcess engram(data_dir);
  std::string url = engram.WaitForUrl();
  ASSERT_FALSE(url.empty()) << engram.Stderr();

  const std::string email = "ana@example.org";
  fs::path code_log = dir.path() / "codes.log";
  { std::ofstream touch(code_log); }
  fs::path shots = fs::path(ENGRAM_BUILD_DIR) / "browser";
  std::string command = "cd " + ShellQuote(browser_dir.string()) + " && ENGRAM_PAGE_URL=" + ShellQuote(url) +
                        " ENGRAM_CODE_LOG=" + ShellQuote(code_log.string()) +
                        " ENGRAM_TEST_EMAIL=" + ShellQuote(email) +
                        " ENGRAM_SCREENSHOT_DIR=" + ShellQuote(shots.string()) +
                        " node --test --test-reporter=spec account.test.mjs > " +
                        ShellQuote((dir.path() / "node.log").string()) + " 2>&1";

  // The script runs while this thread hands it each code the server prints, in the server's
  // own line format.
  std::atomic<bool> done{false};
  int status = -1;
  std::thread script([&] {
    status = std::system(command.c_str());
    done = true;
  });
  while (!done) {
    std::string code = server.WaitForCode(email, std::chrono::milliseconds(100));
    if (code.empty()) continue;
    std::ofstream out(code_log, std::ios::app);
    out << "code for " << email << ": " << code << "\n";
  }
  script.join();

  std::string output = ReadFileBytes(dir.path() / "node.log").value_or("");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << output << "\n--- engram\n" << engram.Stderr() << "\n--- engram-server\n" << server.Stdout() << server.Stderr();
  // The whole account story ran, none of it skipped.
  EXPECT_NE(output.find("deletes the account only with its password and a confirmation"), std::string::npos) << output;
  EXPECT_NE(output.find("skipped 0"), std::string::npos) << output;
  EXPECT_EQ(engram.Stop(SIGTERM), 0);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace engram::testing
