// The real executable with message folders and a stand-in sidecar in its settings: dropped
// files become records without anybody asking, the sidecar starts on the first task, and it
// ends when Engram stops or dies.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "doubles/fake_ai_server.h"
#include "engram_process.h"
#include "page_api.h"
#include "seeded_data_dir.h"
#include "support/held_port.h"
#include "support/piped_child.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/files.h"
#include "util/json.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The real executable starts a sidecar and reads folders: a slow machine gets a minute.
constexpr std::chrono::milliseconds kProcessWait = 60s;

int ReadPid(const fs::path& file) {
  int pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

class CollectorSidecarProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = dir_.path() / "data";
    EnsurePrivateDirectory(data_dir_);
    WriteSettings(data_dir_.string(), ai_.BaseUrl());
    SeedSession(data_dir_.string());
    // A port for the stand-in, held by a bound socket that never listens.
    HeldPort held = HoldLoopbackPort();
    reserve_fd_ = held.fd;
    ASSERT_GE(reserve_fd_, 0);
    port_ = held.port;

    sidecar_ = dir_.path() / "sidecar";
    fs::create_directories(sidecar_);
    WriteFileAtomic(sidecar_ / "config.json",
                    R"({"port": )" + std::to_string(port_) + R"(, "mode": "ok"})");
    meetings_ = dir_.path() / "meetings";
    drop_ = dir_.path() / "sms";
    fs::create_directories(meetings_);
    fs::create_directories(drop_);

    const fs::path settings_file = data_dir_ / "settings.json";
    Json s = TryParseJson(ReadFileBytes(settings_file).value_or("{}")).value_or(Json::object());
    s["MeetingFolder"] = meetings_.string();
    s["SmsFolder"] = drop_.string();
    s["AutoCollect"] = true;
    s["CollectIntervalMinutes"] = 1;
    s["KadrixEnabled"] = true;
    s["KadrixAutoStart"] = true;
    s["KadrixEndpoint"] = "http://127.0.0.1:" + std::to_string(port_);
    s["KadrixPython"] = KADRIX_STANDIN_PATH;
    s["KadrixSidecarPath"] = (sidecar_ / "config.json").string();
    WriteFileAtomic(settings_file, DumpJson(s, 2));
  }
  void TearDown() override {
    // A helper the stand-in started outlives a stand-in killed with Engram; it is ours to end.
    if (int helper = ReadPid(sidecar_ / "child.pid"); helper > 0) ::kill(helper, SIGKILL);
    if (reserve_fd_ >= 0) ::close(reserve_fd_);
  }

  HttpClientResponse Send(const std::string& url, const std::string& method,
                          const std::string& path, const std::string& body = "") {
    return PageApi(url, 60s).Send(method, path, body);
  }

  TempDir dir_;
  FakeAiServer ai_;
  fs::path data_dir_, sidecar_, meetings_, drop_;
  int reserve_fd_ = -1;
  int port_ = 0;
};

TEST_F(CollectorSidecarProcessTest, DroppedFilesBecomeRecordsAndTheSidecarStopsWithEngram) {
  std::ofstream(meetings_ / "kickoff.txt") << "Kickoff: plan the launch";
  // Written a while ago: a file written just now waits until it has been quiet for a minute.
  fs::last_write_time(meetings_ / "kickoff.txt", fs::file_time_type::clock::now() - 1h);
  std::ofstream(drop_ / "sms1.json")
      << R"({"From":"Ann","Body":"Pick up the parcel","TimestampUtc":1700000000})";

  EngramProcess engram(data_dir_.string());
  std::string url = engram.WaitForUrl();
  ASSERT_FALSE(url.empty()) << engram.Stderr();

  // The first collection comes a few seconds after start-up.
  Json list;
  EXPECT_TRUE(WaitUntil(
      [&] {
        list = TryParseJson(Send(url, "GET", "/api/records").body).value_or(Json());
        return DumpJson(list).find("Pick up the parcel") != std::string::npos &&
               DumpJson(list).find("plan the launch") != std::string::npos;
      },
      kProcessWait))
      << DumpJson(list);
  EXPECT_TRUE(
      WaitUntil([&] { return fs::exists(drop_ / "processed" / "sms1.json"); }, kProcessWait));

  auto run = Send(url, "POST", "/api/kadrix/run", R"({"task":"t"})");
  ASSERT_EQ(run.status, 200) << run.body;
  const int sidecar = ReadPid(sidecar_ / "starts.log");
  const int helper = ReadPid(sidecar_ / "child.pid");
  ASSERT_GT(sidecar, 0);
  ASSERT_GT(helper, 0);

  // A normal stop ends the sidecar and everything it started.
  EXPECT_EQ(engram.Stop(SIGTERM), 0) << engram.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(sidecar) && ProcessGone(helper); }, kProcessWait));
  std::string log = ReadFileBytes(data_dir_ / "engram.log").value_or("");
  EXPECT_NE(log.find("[Collector]"), std::string::npos);
}

TEST_F(CollectorSidecarProcessTest, TheSidecarDiesWhenEngramIsKilled) {
  EngramProcess engram(data_dir_.string());
  std::string url = engram.WaitForUrl();
  ASSERT_FALSE(url.empty()) << engram.Stderr();
  ASSERT_EQ(Send(url, "POST", "/api/kadrix/run", R"({"task":"t"})").status, 200);
  const int sidecar = ReadPid(sidecar_ / "starts.log");
  ASSERT_GT(sidecar, 0);
  engram.Stop(SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(sidecar); }, kProcessWait));
}

}  // namespace
}  // namespace engram::testing
