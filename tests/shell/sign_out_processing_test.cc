// Processing that a sign-out cuts off: the real executable against the real account server,
// with the AI stand-in holding its answer until the account has signed out.

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "doubles/fake_ai_server.h"
#include "engram_process.h"
#include "page_api.h"
#include "seeded_data_dir.h"
#include "storage/item.h"
#include "support/engram_server_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;

// A fake AI whose answer blocks on a future turns a race into a fixed order: capture accepted,
// request at the AI, sign-out complete, answer given, answer found to have no record. Each stage
// is confirmed by an HTTP status, the fake's request count or a log line before the next begins.
// After the new sign-in the future is already set, so a repeated AI call is answered without
// waiting and the record can become ready.
constexpr const char* kAnswer =
    R"({"title":"Call Ann","summary":"Call Ann about the report","tags":["work"],"people":["Ann"]})";

// A capture is at the AI when its account signs out; the answer comes after. Signing the
// account in again processes the record: it does not stay "New memory", waiting for a restart.
TEST(SignOutProcessing, ARecordCutOffBySignOutIsProcessedWhenItsAccountSignsInAgain) {
  if (EngramServerProcess::ExePath().empty()) GTEST_SKIP() << "engram-server was not built";
  TempDir dir;
  EngramServerProcess server((dir.path() / "server").string());
  const std::string server_url = server.WaitForUrl();
  ASSERT_FALSE(server_url.empty()) << server.Stderr();
  const Json account = server.Register("sam", "sam@example.org");
  ASSERT_FALSE(account.empty());

  FakeAiServer ai;
  std::promise<void> release;
  // Shared, so that the handler can hold a copy and wait on it in every call; after the release
  // each later wait returns at once.
  std::shared_future<void> released = release.get_future().share();
  // Lets a waiting handler go when a failed ASSERT returns early; declared after ai, it is
  // destroyed before it. On the normal path the promise is already set and set_value throws, which
  // must be caught because an exception leaving a destructor ends the program.
  struct Release {
    std::promise<void>& p;
    ~Release() {
      try {
        p.set_value();
      } catch (const std::future_error&) {
        // Released already.
      }
    }
  } release_at_end{release};
  ai.SetChatHandler([released](const auto&, const auto&) -> std::optional<FakeAiServer::Reply> {
    released.wait();
    return FakeAiServer::Chat(kAnswer);
  });

  const std::string data_dir = (dir.path() / "data").string();
  EnsurePrivateDirectory(data_dir);
  SeedSession(data_dir, GetString(account, "token").value_or(""),
              GetString(account, "id").value_or(""), "sam", "sam@example.org");
  WriteSettings(data_dir, ai.BaseUrl(), Json{{"AuthServerUrl", server_url}});
  EngramProcess engram(data_dir);
  const std::string url = engram.WaitForUrl();
  ASSERT_FALSE(url.empty()) << engram.Stderr();
  PageApi api(url);

  auto captured = api.PostCapture("Call Ann about the quarterly report");
  ASSERT_EQ(captured.status, 202) << captured.body;
  const std::string id =
      GetString(TryParseJson(captured.body).value_or(Json::object()), "id").value_or("");
  ASSERT_FALSE(id.empty()) << captured.body;
  // Without this wait the sign-out could come before the request is sent, and no answer would
  // arrive late.
  ASSERT_TRUE(WaitUntil([&] { return ai.ChatCount() >= 1; }));
  auto signed_out = api.Send("POST", "/api/auth/logout", "{}");
  ASSERT_EQ(signed_out.status, 200) << signed_out.body;
  release.set_value();
  const auto log_path = std::filesystem::path(data_dir) / kLogFileName;
  // Signing in before this line is logged could give the late answer its record back, and the test
  // could pass without any second processing.
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFileBytes(log_path).value_or("").find(
               "[Process] " + id + ": the record is no longer there") != std::string::npos;
  })) << ReadFileBytes(log_path).value_or("");

  auto signed_in = api.Send("POST", "/api/auth/login",
                            DumpJson(Json{{"account", "sam"}, {"password", "password 1"}}));
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  Json record;
  EXPECT_TRUE(WaitUntil([&] {
    auto read = api.Send("GET", "/api/records/" + id);
    record = TryParseJson(read.body).value_or(Json::object());
    return read.status == 200 && GetString(record, "status") == std::string(kStatusReady);
  })) << DumpJson(record);
  // The captured text differs from this title, which is the one in kAnswer.
  EXPECT_EQ(GetString(record, "title"), "Call Ann");
  EXPECT_EQ(engram.Stop(SIGTERM), 0) << engram.Stderr();
}

}  // namespace
}  // namespace engram::testing
