// One engram per data folder: a second start on the same folder is refused at once and points
// at the page of the one that runs; once that one ends, the folder is free again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "engram_process.h"
#include "shell/instance_lock.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/text.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(SingleInstance, SecondStartIsRefusedAndNamesTheRunningPage) {
  TempDir dir;
  const std::string data_dir = (dir.path() / "data").string();
  const fs::path url_file = fs::path(data_dir) / InstanceLock::kPageUrlFileName;

  EngramProcess first(data_dir);
  const std::string url = first.WaitForUrl();
  ASSERT_FALSE(url.empty()) << first.Stderr();
  struct stat st {};
  ASSERT_EQ(::stat(url_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    EngramProcess second(data_dir);
    EXPECT_EQ(second.Wait(20s), 1);
    const std::string err = second.Stderr();
    EXPECT_NE(err.find("already running"), std::string::npos) << err;
    EXPECT_NE(err.find(data_dir), std::string::npos) << err;
    EXPECT_NE(err.find(url), std::string::npos) << err;
    EXPECT_EQ(second.Stdout().find("http://"), std::string::npos);
  }
  // The refused start wrote nothing of its own: the running one's log has no second start.
  const std::string log = ReadFileBytes(fs::path(data_dir) / "engram.log").value_or("");
  EXPECT_EQ(log.find("Starting"), log.rfind("Starting")) << log;

  EXPECT_EQ(first.Stop(SIGTERM), 0) << first.Stderr();
  EXPECT_FALSE(fs::exists(url_file));

  // A process that dies without cleaning up leaves its URL file; the lock dies with it.
  EngramProcess killed(data_dir);
  ASSERT_FALSE(killed.WaitForUrl().empty()) << killed.Stderr();
  EXPECT_EQ(killed.Stop(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(fs::exists(url_file));

  EngramProcess third(data_dir);
  const std::string third_url = third.WaitForUrl();
  EXPECT_FALSE(third_url.empty()) << third.Stderr();
  EXPECT_EQ(Trim(ReadFileBytes(url_file).value_or("")), third_url);
  EXPECT_EQ(third.Stop(SIGTERM), 0);
}

TEST(SingleInstance, OtherFoldersAreIndependent) {
  TempDir dir;
  EngramProcess a((dir.path() / "a").string());
  EngramProcess b((dir.path() / "b").string());
  EXPECT_FALSE(a.WaitForUrl().empty()) << a.Stderr();
  EXPECT_FALSE(b.WaitForUrl().empty()) << b.Stderr();
  EXPECT_EQ(a.Stop(SIGTERM), 0);
  EXPECT_EQ(b.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace engram::testing
