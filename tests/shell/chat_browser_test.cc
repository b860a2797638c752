// The chat view in headless Chromium against the real executable: tests/browser/chat.test.mjs
// chats two turns, reloads the history, clears it, saves a note by asking to remember it and
// marks a search answer helpful. The fake AI says how many messages came before the one it
// answers, so the page shows that it sent the conversation.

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

std::optional<FakeAiServer::Reply> Answer(const RecordedRequest&,
                                          const std::vector<std::pair<std::string, std::string>>& messages) {
  if (messages.empty() || messages[0].first != "system") return std::nullopt;
  const std::string& system = messages[0].second;
  if (system.find("personal memory assistant") != std::string::npos) {
    const std::string& last = messages.back().second;
    const std::string remember = "Remember that ";
    if (last.rfind(remember, 0) == 0) {
      return FakeAiServer::Chat("[[remember: " + last.substr(remember.size()) + ".]] I saved that for you.");
    }
    return FakeAiServer::Chat("You said: " + last + " (" + std::to_string(messages.size() - 2) + " earlier messages)");
  }
  if (system.find("Decide whether") != std::string::npos) return FakeAiServer::Chat(R"({"capture": false})");
  return FakeAiServer::Chat("The boiler service is on 12 March.");
}

TEST(ChatBrowser, ChatsTwoTurnsClearsRemembersAndTakesAVerdict) {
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
  ai.SetDefaultChat(FakeAiServer::Chat(R"({"tags":["life"],"people":[]})"));
  ai.SetChatHandler(Answer);
  EnsurePrivateDirectory(data_dir);
  WriteSettings(data_dir, ai.BaseUrl());
  SeedSession(data_dir);

  EngramProcess engram(data_dir);
  std::string url = engram.WaitForUrl();
  ASSERT_FALSE(url.empty()) << engram.Stderr();

  fs::path shots = fs::path(ENGRAM_BUILD_DIR) / "browser";
  std::string command = "cd " + ShellQuote(browser_dir.string()) + " && ENGRAM_PAGE_URL=" + ShellQuote(url) +
                        " ENGRAM_SCREENSHOT_DIR=" + ShellQuote(shots.string()) +
                        " node --test --test-reporter=spec chat.test.mjs > " +
                        ShellQuote((dir.path() / "node.log").string()) + " 2>&1";
  int status = std::system(command.c_str());
  std::string output = ReadFileBytes(dir.path() / "node.log").value_or("");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output << "\n" << engram.Stderr();
  EXPECT_EQ(engram.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace engram::testing
