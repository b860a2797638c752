// The settings view in headless Chromium against the real executable and the real account
// server: tests/browser/settings.test.mjs changes settings through the page (a new API key
// among them), the executable is restarted on the same data folder, and the page finds every
// change again, the key only as "set".

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "accounts/auth_service.h"
#include "accounts/ios_keychain.h"
#include "doubles/fake_ai_server.h"
#include "engram_process.h"
#include "platform/secret_store.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "settings/credential_store.h"
#include "storage/db.h"
#include "support/engram_server_process.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/http_client.h"
#include "util/json.h"

namespace engram::testing {
namespace {

namespace fs = std::filesystem;

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(SettingsBrowser, ChangedSettingsSurviveARestart) {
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
  const std::string server_url = server.WaitForUrl();
  ASSERT_FALSE(server_url.empty()) << server.Stdout() << server.Stderr();

  // A real account, so that the page's "Sync now" syncs with the server.
  HttpClient client;
  auto post = [&](const std::string& path, const Json& body) {
    HttpClientRequest r;
    r.method = "POST";
    r.url = server_url + path;
    r.body = DumpJson(body);
    r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    return client.Send(r);
  };
  const std::string email = "sam@example.org";
  ASSERT_EQ(post("/api/auth/send-code", Json{{"email", email}}).status, 200);
  const std::string code = server.WaitForCode(email);
  auto registered =
      post("/api/auth/register", Json{{"email", email}, {"username", "sam"}, {"password", "password 1"}, {"code", code}});
  ASSERT_EQ(registered.status, 200) << registered.body;
  Json account = TryParseJson(registered.body).value_or(Json::object());

  const std::string data_dir = (dir.path() / "data").string();
  EnsurePrivateDirectory(data_dir);
  App::ResetForTesting();
  App::SetDataDir(data_dir);
  IosKeychain::SetStore(SecretStore::Headless());
  IosKeychain::InstallKeyHooks();
  Db::Initialize(data_dir);
  AuthService::Initialize(data_dir);
  AuthService::SetKeepLoggedIn(true);
  AuthService::AcceptCloudSession(GetString(account, "token").value_or(""), GetString(account, "id").value_or(""),
                                  "sam", email, NowUtc() + std::chrono::hours(24 * 30));
  AuthService::ResetForTesting();
  CredentialStore::ResetForTesting();
  IosKeychain::ResetForTesting();
  Db::ResetForTesting();
  App::ResetForTesting();

  FakeAiServer ai;
  ai.SetDefaultChat(FakeAiServer::Chat("pong"));
  Json settings = Json::object();
  settings["ApiKey"] = "test-key";
  settings["BaseUrl"] = ai.BaseUrl();
  settings["AiUseProxy"] = false;
  settings["AuthServerUrl"] = server_url;
  settings["SyncEnabled"] = false;
  settings["ReminderEnabled"] = true;
  WriteFileAtomic(fs::path(data_dir) / AppConfig::kFileName, DumpJson(settings, 2));

  const std::string secret = "sk-browser-secret-key-7f3a";
  fs::path shots = fs::path(ENGRAM_BUILD_DIR) / "browser";
  auto run_phase = [&](const std::string& phase, const std::string& url) {
    fs::path log = dir.path() / ("node-" + phase + ".log");
    std::string command = "cd " + ShellQuote(browser_dir.string()) + " && ENGRAM_PAGE_URL=" + ShellQuote(url) +
                          " ENGRAM_SETTINGS_PHASE=" + phase + " ENGRAM_SECRET_KEY=" + ShellQuote(secret) +
                          " ENGRAM_SCREENSHOT_DIR=" + ShellQuote(shots.string()) +
                          " node --test --test-reporter=spec settings.test.mjs > " + ShellQuote(log.string()) + " 2>&1";
    int status = std::system(command.c_str());
    std::string output = ReadFileBytes(log).value_or("");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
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
