// The chat view in headless Chromium against the real executable: tests/browser/chat.test.mjs
// chats two turns, reloads the history, clears it, saves a note by asking to remember it and
// marks a search answer helpful. The fake AI says how many messages came before the one it
// answers, so the page shows that it sent the conversation.

#include <gtest/gtest.h>

#include <filesystem>

#include "browser_run.h"
#include "doubles/fake_ai_server.h"
#include "seeded_data_dir.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace engram::testing {
namespace {

std::optional<FakeAiServer::Reply> Answer(
    const RecordedRequest&, const std::vector<std::pair<std::string, std::string>>& messages) {
  if (messages.empty() || messages[0].first != "system") return std::nullopt;
  const std::string& system = messages[0].second;
  if (system.find("personal memory assistant") != std::string::npos) {
    const std::string& last = messages.back().second;
    const std::string remember = "Remember that ";
    if (last.rfind(remember, 0) == 0) {
      return FakeAiServer::Chat("[[remember: " + last.substr(remember.size()) +
                                ".]] I saved that for you.");
    }
    return FakeAiServer::Chat("You said: " + last + " (" + std::to_string(messages.size() - 2) +
                              " earlier messages)");
  }
  if (system.find("Decide whether") != std::string::npos)
    return FakeAiServer::Chat(R"({"capture": false})");
  return FakeAiServer::Chat("The boiler service is on 12 March.");
}

TEST(ChatBrowser, ChatsTwoTurnsClearsRemembersAndTakesAVerdict) {
  if (std::string why = BrowserSkipReason(); !why.empty()) GTEST_SKIP() << why;

  TempDir dir;
  std::string data_dir = (dir.path() / "data").string();
  FakeAiServer ai;
  ai.SetDefaultChat(FakeAiServer::Chat(R"({"tags":["life"],"people":[]})"));
  ai.SetChatHandler(Answer);
  EnsurePrivateDirectory(data_dir);
  WriteSettings(data_dir, ai.BaseUrl());
  SeedSession(data_dir);

  ExpectPageScriptPassesOnEngram("chat.test.mjs", data_dir, dir.path() / "node.log");
}

}  // namespace
}  // namespace engram::testing
