// The real executable reads every answer from the account server within a bound fit for it: a
// session check at launch, a sign-in and a pass-through answered with 2 GB each fail with words,
// and the application's memory stays small.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "doubles/http_double.h"
#include "engram_process.h"
#include "page_api.h"
#include "seeded_data_dir.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;

// The most memory the process has held at once, in KiB (VmHWM); -1 when unreadable.
long PeakKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(HugeAccountServerReply, FailsWithWordsAndLeavesTheAppSmall) {
  constexpr std::uint64_t kTwoGb = 2'000'000'000;
  constexpr long kMostKib = 300 * 1024;
  struct Case {
    const char* name;
    bool announced;  // framed by Content-Length, or by the end of the connection
  } cases[] = {{"length announced", true}, {"ends with the connection", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string data_dir = (dir.path() / "data").string();
    EnsurePrivateDirectory(data_dir);
    HttpDouble server;
    server.SetHandler([&c](const RecordedRequest&) {
      ScriptedReply reply;
      reply.body = R"({"success": true, "id": "user-1", "token": ")";
      reply.filler_bytes = kTwoGb;
      reply.filler_unannounced = !c.announced;
      return reply;
    });
    WriteSettings(data_dir, "http://127.0.0.1:1/v1", Json{{"AuthServerUrl", server.BaseUrl()}});
    SeedSession(data_dir);

    EngramProcess engram(data_dir);
    const std::string url = engram.WaitForUrl();
    ASSERT_FALSE(url.empty()) << engram.Stderr();
    const std::string log_path = (std::filesystem::path(data_dir) / kLogFileName).string();
    auto log = [&] { return ReadFileBytes(log_path).value_or(""); };
    // The launch check, with no action of the user's.
    ASSERT_TRUE(
        WaitUntil([&] { return log().find("session check failed") != std::string::npos; }, 120s))
        << log();
    EXPECT_NE(log().find("more than any answer to this request can be"), std::string::npos)
        << log();

    PageApi api(url, 120s);
    // The page's own client stays small too, whatever the app passes on.
    api.SetMaxAnswerBytes(1024 * 1024);
    HttpClientResponse sign_in =
        api.Send("POST", "/api/auth/login", R"({"account": "ann", "password": "password 1"})");
    Json reply = TryParseJson(sign_in.body).value_or(Json::object());
    EXPECT_EQ(reply.value("ok", true), false) << sign_in.body;
    EXPECT_EQ(reply.value("message", "").rfind("The account server's answer was larger", 0), 0u)
        << sign_in.body;

    HttpClientResponse info = api.Send("GET", "/api/auth/server-info");
    EXPECT_EQ(info.status, 502) << info.body;
    EXPECT_NE(info.body.find("larger than 64 KiB"), std::string::npos) << info.body;

    const long peak = PeakKib(engram.Pid());
    std::printf("[ figures  ] %s: the app's peak memory was %ld MiB\n", c.name, peak / 1024);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kMostKib) << "the app held " << peak / 1024 << " MiB at its peak";
    EXPECT_EQ(engram.Stop(SIGTERM), 0);
  }
}

}  // namespace
}  // namespace engram::testing
