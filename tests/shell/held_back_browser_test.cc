// A record too large for the account server, in headless Chromium against the real executable
// and the real account server (per-entry limit 200 KiB): tests/browser/held_back.test.mjs
// captures a long and a short note, syncs, and finds the long one named "Too large to sync" in
// the sync settings and in the open record; the short one reaches the server.

#include <gtest/gtest.h>
#include <signal.h>

#include "browser_run.h"
#include "engram_process.h"
#include "seeded_data_dir.h"
#include "support/engram_server_process.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/http_client.h"
#include "util/json.h"

namespace engram::testing {
namespace {

TEST(HeldBackBrowser, ARecordTooLargeToSyncIsNamedInThePage) {
  if (std::string why = BrowserSkipReason(); !why.empty()) GTEST_SKIP() << why;
  if (EngramServerProcess::ExePath().empty()) GTEST_SKIP() << "engram-server was not built";

  TempDir dir;
  EngramServerProcess server((dir.path() / "server").string(),
                             {{"ENGRAM_SERVER_SYNC_ENTRY_KB", "200"}});
  const std::string server_url = server.WaitForUrl();
  ASSERT_FALSE(server_url.empty()) << server.Stdout() << server.Stderr();

  HttpClient client;
  auto post = [&](const std::string& path, const Json& body, const std::string& token = "") {
    HttpClientRequest r;
    r.method = "POST";
    r.url = server_url + path;
    r.body = DumpJson(body);
    r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    return client.Send(r);
  };
  const std::string email = "walt@example.org";
  const Json account = server.Register("walt", email);
  ASSERT_FALSE(account.empty());

  const std::string data_dir = (dir.path() / "data").string();
  EnsurePrivateDirectory(data_dir);
  SeedSession(data_dir, GetString(account, "token").value_or(""),
              GetString(account, "id").value_or(""), "walt", email);
  // No AI: the notes are processed by rules.
  WriteSettings(data_dir, "http://127.0.0.1:9/v1",
                Json{{"ApiKey", ""}, {"AuthServerUrl", server_url}, {"SyncEnabled", true}});
  ExpectPageScriptPassesOnEngram("held_back.test.mjs", data_dir, dir.path() / "node.log");

  // Another device of the account gets the short note and not the long one.
  auto login = post("/api/auth/login", Json{{"account", "walt"}, {"password", "password 1"}});
  ASSERT_EQ(login.status, 200) << login.body;
  auto pulled =
      post("/api/sync", Json::object(),
           GetString(TryParseJson(login.body).value_or(Json::object()), "token").value_or(""));
  ASSERT_EQ(pulled.status, 200) << pulled.body.substr(0, 300);
  Json reply = TryParseJson(pulled.body).value_or(Json::object());
  ASSERT_EQ(reply["Items"].size(), 1u) << pulled.body.substr(0, 300);
  EXPECT_NE(reply["Items"][0]["Content"].get<std::string>().find("harbour"), std::string::npos);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace engram::testing
