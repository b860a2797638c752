// Start-up of the real executable starts sync for a remembered account that can sync when the
// settings allow it: its first round follows shortly after launch, with the session's token.

#include <gtest/gtest.h>
#include <signal.h>

#include "doubles/http_double.h"
#include "engram_process.h"
#include "seeded_data_dir.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/json.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;

// One HTTP double plays the account server and records what reaches it, while the session and
// settings are put on disk before the launch, because the program finds both there. The test then
// searches the recorded requests for a sync call, checks how it was sent and, after the stop,
// reads the log.
TEST(SyncStartUp, ARememberedAccountSyncsSoonAfterLaunch) {
  TempDir dir;
  std::string data_dir = (dir.path() / "data").string();
  EnsurePrivateDirectory(data_dir);
  HttpDouble account_server;
  account_server.SetHandler([](const RecordedRequest& r) {
    if (r.Path() == "/api/sync")
      return ScriptedReply{.body = R"({"SinceSeqItems":3,"Items":[],"More":false})"};
    return ScriptedReply{.body = R"({"success": true, "expires_at": "2031-03-04T05:06:07Z"})"};
  });
  WriteSettings(data_dir, "http://127.0.0.1:1/v1");
  SeedSession(data_dir);
  auto settings_path = std::filesystem::path(data_dir) / "settings.json";
  // The file is read back and extended, so that what WriteSettings put there stays.
  Json settings = Json::parse(ReadFileBytes(settings_path.string()).value_or("{}"));
  settings["AuthServerUrl"] = account_server.BaseUrl() + "/";
  settings["SyncEnabled"] = true;
  WriteFileAtomic(settings_path, DumpJson(settings, 2));

  EngramProcess engram(data_dir);
  ASSERT_FALSE(engram.WaitForUrl().empty()) << engram.Stderr();
  std::optional<RecordedRequest> sync;
  // At most 600 waits of 100 ms, about a minute. Other requests may come first, so each pass scans
  // the whole list; one that arrives between the scan and the count is found on the next pass.
  for (int i = 0; i < 600 && !sync; ++i) {
    for (const auto& r : account_server.Requests())
      if (r.Path() == "/api/sync") sync = r;
    if (!sync) account_server.WaitForRequests(account_server.RequestCount() + 1, 100ms);
  }
  ASSERT_TRUE(sync) << "no sync round after launch";
  EXPECT_EQ(sync->method, "POST");
  EXPECT_EQ(sync->target, "/api/sync");
  EXPECT_EQ(sync->Header("authorization"), "Bearer session-token-1");
  EXPECT_EQ(engram.Stop(SIGTERM), 0);
  std::string log = ReadFileBytes(std::filesystem::path(data_dir) / "engram.log").value_or("");
  EXPECT_NE(log.find("Sync enabled"), std::string::npos) << log;
  EXPECT_EQ(log.find("session-token-1"), std::string::npos) << "the token never reaches the log";
}

}  // namespace
}  // namespace engram::testing
