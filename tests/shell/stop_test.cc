// The app's stop with work in flight: captures still being processed and embedded against an AI
// that hangs or fails. The stop ends that work before the exit handlers run (a task left running
// would open the database while its static state is destroyed), the process ends through those
// handlers with status 0, and nothing captured is lost: the next start processes what the stop
// cut off.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "doubles/fake_ai_server.h"
#include "engram_process.h"
#include "page_api.h"
#include "seeded_data_dir.h"
#include "shell/boot.h"
#include "support/piped_child.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/executor.h"
#include "util/files.h"
#include "util/json.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kCaptures = 6;
constexpr const char* kDataDirVariable = "ENGRAM_STOP_TEST_DATA_DIR";
constexpr const char* kAiVariable = "ENGRAM_STOP_TEST_AI";

// Exit codes of the child for the steps that failed before the stop.
enum ChildFailure { kNotReady = 3, kCaptureRefused = 4, kAiNotReached = 5, kWorkLeft = 6 };

// Run by the test below in a child process of this program (never on its own): starts the app
// in this process on the data folder named by the environment, with an AI that hangs or fails,
// captures, stops the app once the AI holds its requests, and exits through the exit handlers.
TEST(StopWithWorkInFlight, DISABLED_Child) {
  const char* data_dir = std::getenv(kDataDirVariable);
  const char* ai_kind = std::getenv(kAiVariable);
  ASSERT_TRUE(data_dir && ai_kind);
  auto ai = std::make_unique<FakeAiServer>();
  if (std::string(ai_kind) == "hang") {
    ai->SetDefaultChat(FakeAiServer::Hang());
    ai->SetEmbeddingsFailure(FakeAiServer::Hang());
  } else {
    ai->SetDefaultChat(FakeAiServer::Status(500));
    ai->SetEmbeddingsFailure(FakeAiServer::Status(500));
  }
  EnsurePrivateDirectory(data_dir);
  WriteSettings(data_dir, ai->BaseUrl());
  SeedSession(data_dir);

  BootOptions options;
  options.data_dir = data_dir;
  options.port = 0;
  options.headless = true;
  Boot::Start(options);
  if (!WaitUntil([] { return Boot::Ready() || !Boot::LastError().empty(); }, 60s) || !Boot::Ready())
    std::_Exit(kNotReady);
  PageApi api(Boot::PageUrl());
  for (int i = 0; i < kCaptures; ++i) {
    auto captured = api.PostCapture("Stop test note " + std::to_string(i) + ": call the tiler");
    auto id = GetString(TryParseJson(captured.body).value_or(Json()), "id");
    if (captured.status != 202 || !id) {
      std::printf("capture answered %d: %s\n", captured.status, captured.body.c_str());
      std::fflush(stdout);
      std::_Exit(kCaptureRefused);
    }
    std::printf("captured %s\n", id->c_str());
    std::fflush(stdout);
  }
  if (!ai->WaitForRequests(2, 60s)) std::_Exit(kAiNotReached);

  const bool ended = Boot::Stop();
  if (!ended || Executor::Shared().Pending() != 0) std::_Exit(kWorkLeft);
  // What the AI still holds is answered (or dropped) now: the app no longer waits for it.
  ai.reset();
  std::exit(0);
}

struct ChildRun {
  int status = -1;  // exit status, 128 + signal, or -1 when it did not end in time
  std::vector<std::string> ids;
  std::string out, err;
};

ChildRun RunChild(const std::string& data_dir, const std::string& ai_kind) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kDataDirVariable) + "=" + data_dir);
  env.push_back(std::string(kAiVariable) + "=" + ai_kind);
  PipedChild child({"/proc/self/exe", "--gtest_filter=StopWithWorkInFlight.DISABLED_Child",
                    "--gtest_also_run_disabled_tests"},
                   env, /*die_with_parent=*/true);
  ChildRun run;
  std::string& out = run.out;
  auto deadline = std::chrono::steady_clock::now() + 180s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{child.OutFd(), POLLIN, 0};
    ::poll(&p, 1, 50);
    child.DrainOut(out);
    child.DrainErr(run.err);
    int status = 0;
    if (::waitpid(child.Pid(), &status, WNOHANG) == child.Pid()) {
      child.Reaped();
      child.DrainOut(out);
      child.DrainErr(run.err);
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
  }
  for (std::size_t at = out.find("captured "); at != std::string::npos;
       at = out.find("captured ", at + 1)) {
    auto end = out.find('\n', at);
    if (end != std::string::npos) run.ids.push_back(out.substr(at + 9, end - at - 9));
  }
  return run;
}

TEST(StopWithWorkInFlight, TheWorkEndsBeforeTheExitAndTheNextStartFinishesIt) {
  for (const char* ai_kind : {"hang", "fail"}) {
    SCOPED_TRACE(std::string("AI that answers: ") + ai_kind);
    TempDir dir;
    const std::string data_dir = (dir.path() / "data").string();
    std::vector<std::string> ids;
    for (int run = 0; run < 3; ++run) {
      ChildRun child = RunChild(data_dir, ai_kind);
      ASSERT_EQ(child.status, 0) << "run " << run << ":\n" << child.out << child.err;
      ASSERT_EQ(child.ids.size(), static_cast<std::size_t>(kCaptures));
      ids.insert(ids.end(), child.ids.begin(), child.ids.end());
    }

    // The next start, with an AI that answers, processes and embeds every capture.
    FakeAiServer ai;
    WriteSettings(data_dir, ai.BaseUrl());
    EngramProcess engram(data_dir);
    PageApi api(engram.WaitForUrl(60s));
    for (const auto& id : ids) {
      Json item;
      EXPECT_TRUE(WaitUntil(
          [&] {
            item = TryParseJson(api.Send("GET", "/api/records/" + id).body).value_or(Json());
            return GetString(item, "status") == "ready" &&
                   GetString(item, "index_status") == "indexed";
          },
          120s))
          << id << ": " << DumpJson(item);
    }
    EXPECT_EQ(engram.Stop(SIGTERM, 30s), 0) << engram.Stderr();
  }
}

}  // namespace
}  // namespace engram::testing
