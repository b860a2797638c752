// Child processes: what they get (arguments, folder, environment, no descriptor of ours),
// programs that cannot start, Kill, and a child that dies with the process that started it.

#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <system_error>
#include <thread>

#include "support/piped_child.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/files.h"

namespace engram {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool WaitUntilGone(int pid) {
  return testing::WaitUntil([pid] { return testing::ProcessGone(pid); });
}

// The config file is written before the options are returned, because the program gets its path as
// its only argument. The mode goes into the JSON unescaped, so pass plain words such as "die" or
// "orphan".
ChildProcessOptions StandIn(const fs::path& folder, const std::string& mode) {
  WriteFileAtomic(folder / "config.json", R"({"mode": ")" + mode + R"("})");
  ChildProcessOptions options;
  options.program = KADRIX_STANDIN_PATH;
  options.args = {(folder / "config.json").string()};
  options.working_directory = folder.string();
  return options;
}

TEST(ChildProcessTest, RunsInItsFolderWithTheGivenEnvironmentAndNoDescriptorOfOurs) {
  testing::TempDir dir;
  ::setenv("ENGRAM_TEST_DROPPED", "secret", 1);
  ::setenv("ENGRAM_TEST_REPLACED", "old", 1);
  // A plain descriptor survives exec, so the child would inherit this one unless Start keeps it
  // out.
  int leaky = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(leaky, 0);
  ChildProcessOptions options = StandIn(dir.path(), "die");
  options.remove_env = {"ENGRAM_TEST_DROPPED"};
  options.set_env = {{"ENGRAM_TEST_REPLACED", "new"}, {"ENGRAM_TEST_ADDED", "a=b"}};
  auto child = ChildProcess::Start(options);
  ::close(leaky);
  ASSERT_TRUE(child->WaitForExit(30s));
  ::unsetenv("ENGRAM_TEST_DROPPED");
  ::unsetenv("ENGRAM_TEST_REPLACED");

  std::map<std::string, std::string> env;
  std::ifstream in(dir.path() / "standin.env");
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    // Splits at the first '=' only: "ENGRAM_TEST_ADDED=a=b" gives the value "a=b".
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(env.count("ENGRAM_TEST_DROPPED"), 0u);
  EXPECT_EQ(env["ENGRAM_TEST_REPLACED"], "new");
  EXPECT_EQ(env["ENGRAM_TEST_ADDED"], "a=b");
  // The fallback text keeps a missing file from passing as an empty list.
  EXPECT_EQ(ReadFileBytes(dir.path() / "fds.txt").value_or("missing"), "");
}

TEST(ChildProcessTest, ProgramsThatCannotStartThrow) {
  testing::TempDir dir;
  // Mode 0600 has no execute bit, so the file exists but cannot be executed.
  WriteFileAtomic(dir.path() / "plain.txt", "not a program", 0600);
  const std::vector<ChildProcessOptions> cases = {
      {"engram-no-such-program", {}, "", {}, {}},
      {(dir.path() / "plain.txt").string(), {}, "", {}, {}},
      {"sleep", {"1"}, (dir.path() / "missing-folder").string(), {}, {}},
  };
  for (const auto& options : cases) {
    EXPECT_THROW(ChildProcess::Start(options), std::system_error) << options.program;
  }
}

TEST(ChildProcessTest, KillEndsAChildThatIsRunningOrGone) {
  auto child = ChildProcess::Start({"sleep", {"600"}, "", {}, {}});
  EXPECT_FALSE(child->HasExited());
  child->Kill();
  EXPECT_TRUE(child->HasExited());
  child->Kill();  // again: nothing happens
  auto quick = ChildProcess::Start({"true", {}, "", {}, {}});
  ASSERT_TRUE(quick->WaitForExit(30s));
  quick->Kill();
}

// The stand-in starts a child with ChildProcess and exits without stopping it; the kernel
// ends the child with it.
TEST(ChildProcessTest, AChildDiesWithTheProcessThatStartedIt) {
  testing::TempDir dir;
  auto parent = ChildProcess::Start(StandIn(dir.path(), "orphan"));
  ASSERT_TRUE(parent->WaitForExit(30s));
  int orphan = 0;
  std::ifstream(dir.path() / "child.pid") >> orphan;
  // The number stays 0 when the file is absent, and 0 is no child to wait for.
  ASSERT_GT(orphan, 0);
  // Polled, since the orphan may end a little after its parent.
  EXPECT_TRUE(WaitUntilGone(orphan));
}

}  // namespace
}  // namespace engram
