// The settings view in headless Chromium against the real executable and the real account
// server: tests/browser/settings.test.mjs changes settings through the page (a new API key
// among them), the executable is restarted on the same data folder, and the page finds every
// change again, the key only as "set".

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "browser_run.h"
#include "doubles/fake_ai_server.h"
#include "engram_process.h"
#include "seeded_data_dir.h"
#include "settings/app_config.h"
#include "support/engram_server_process.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/json.h"

namespace engram::testing {
namespace {

namespace fs = std::filesystem;

TEST(SettingsBrowser, ChangedSettingsSurviveARestart) {
  if (std::string why = BrowserSkipReason(); !why.empty()) GTEST_SKIP() << why;
  if (EngramServerProcess::ExePath().empty()) GTEST_SKIP() << "engram-server was not built";

  TempDir dir;
  // The account server has an AI service, so that the page's switch to AI through the account
  // shows as such.
  FakeAiServer ai;
  ai.SetDefaultChat(FakeAiServer::Chat("pong"));
  EngramServerProcess server((dir.path() / "server").string(),
                             {{"ENGRAM_SERVER_AI_BASE_URL", ai.BaseUrl()}});
  const std::string server_url = server.WaitForUrl();
  ASSERT_FALSE(server_url.empty()) << server.Stdout() << server.Stderr();

  // A real account, so that the page's "Sync now" syncs with the server.
  const std::string email = "sam@example.org";
  const Json account = server.Register("sam", email);
  ASSERT_FALSE(account.empty());

  const std::string data_dir = (dir.path() / "data").string();
  EnsurePrivateDirectory(data_dir);
  SeedSession(data_dir, GetString(account, "token").value_or(""),
              GetString(account, "id").value_or(""), "sam", email);

  WriteSettings(data_dir, ai.BaseUrl(),
                Json{{"AuthServerUrl", server_url}, {"ReminderEnabled", true}});

  const std::string secret = "sk-browser-secret-key-7f3a";
  auto run_phase = [&](const std::string& phase, const std::string& url) {
    ScriptRun run =
        RunPageScript("settings.test.mjs", url, dir.path() / ("node-" + phase + ".log"),
                      {{"ENGRAM_SETTINGS_PHASE", phase}, {"ENGRAM_SECRET_KEY", secret}});
    const std::string& output = run.output;
    EXPECT_TRUE(run.ok) << output;
    EXPECT_NE(output.find("skipped 0"), std::string::npos) << output;
    EXPECT_NE(output.find("fail 0"), std::string::npos) << output;
  };

  {
    EngramProcess engram(data_dir);
    std::string url = engram.WaitForUrl();
    ASSERT_FALSE(url.empty()) << engram.Stderr();
    run_phase("change", url);
    EXPECT_EQ(engram.Stop(SIGTERM), 0) << engram.Stderr();
  }
  // On disk between the two runs: the changes, the key sealed.
  std::string text = ReadFileBytes(fs::path(data_dir) / AppConfig::kFileName).value_or("");
  Json stored = TryParseJson(text).value_or(Json::object());
  EXPECT_EQ(stored.value("ReminderEnabled", true), false) << text;
  EXPECT_EQ(stored.value("ProactiveChat", false), true) << text;
  EXPECT_EQ(stored.value("SyncEnabled", false), true) << text;
  EXPECT_EQ(stored.value("SyncIntervalMinutes", 0), 17) << text;
  EXPECT_EQ(stored.value("Model", ""), "model-b") << text;
  EXPECT_EQ(text.find(secret), std::string::npos) << "the key is stored in the clear";

  {
    EngramProcess engram(data_dir);
    std::string url = engram.WaitForUrl();
    ASSERT_FALSE(url.empty()) << engram.Stderr();
    run_phase("check", url);
    EXPECT_EQ(engram.Stop(SIGTERM), 0) << engram.Stderr();
  }
  // The connection test after the restart went out with the saved key and model.
  bool used = false;
  for (const auto& r : ai.ChatRequests()) {
    used = used || (r.Header("authorization") == "Bearer " + secret &&
                    TryParseJson(r.body).value_or(Json::object()).value("model", "") == "model-b");
  }
  EXPECT_TRUE(used);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace engram::testing
