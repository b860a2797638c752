// What the person who started Engram from a terminal is told, and the status the terminal gets:
// a port that was taken is named there (and in engram.log), and Ctrl+C on the start script is one
// clean stop with one exit status.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engram_process.h"
#include "support/engram_server_process.h"
#include "support/piped_child.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "util/files.h"
#include "util/log.h"

extern char** environ;

namespace engram::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A socket that listens on a port of 127.0.0.1 the system chose; the port stays taken while it
// lives.
class ListeningSocket {
 public:
  ListeningSocket() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~ListeningSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Terminal, APortThatIsTakenIsNamedOnTheTerminalAndInTheLog) {
  ListeningSocket taken;
  ASSERT_GT(taken.Port(), 0);
  TempDir dir;
  const std::string data_dir = (dir.path() / "data").string();
  const std::string asked = std::to_string(taken.Port());
  EngramProcess engram(data_dir, {"--port", asked});
  const std::string url = engram.WaitForUrl();
  ASSERT_FALSE(url.empty()) << engram.Stderr();
  const std::string port =
      url.substr(url.rfind(':') + 1, url.find('/', url.rfind(':')) - url.rfind(':') - 1);
  ASSERT_NE(port, asked);
  const std::string said = "port " + asked +
                           " is not available (binding the listener failed: Address already in "
                           "use); Engram listens on port " +
                           port + " instead";
  EXPECT_NE(engram.Stderr().find("engram warning: " + said), std::string::npos) << engram.Stderr();
  EXPECT_EQ(engram.Stop(SIGTERM), 0);
  const std::string log = ReadFileBytes(fs::path(data_dir) / kLogFileName).value_or("");
  EXPECT_NE(log.find(said), std::string::npos) << log;
}

// A port of 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort() {
  ListeningSocket probe;
  return probe.Port();
}

// The child of pid whose program is named name, or -1.
pid_t ChildNamed(pid_t pid, const std::string& name) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string process = entry.path().filename().string();
    if (process.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, the last ')' ends it.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t parent = -1;
    rest >> state >> parent;
    if (parent != pid) continue;
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error).filename() == name && !error)
      return static_cast<pid_t>(std::stoi(process));
  }
  return -1;
}

// Ctrl+C in a terminal signals every process of the foreground group at once: the script, the
// account server it started and Engram race to end, and Engram may well end before the script
// hears of it. However the race goes, the stop is clean and ends with status 0, with an account
// server of the script's own and with one already running.
TEST(Terminal, CtrlCOnTheStartScriptEndsWithStatusZeroEveryTime) {
  if (EngramServerProcess::ExePath().empty()) GTEST_SKIP() << "engram-server was not built";
  TempDir dir;
  // The script finds this account server listening and uses it, as it does one left running.
  EngramServerProcess server((dir.path() / "server").string());
  const std::string server_url = server.WaitForUrl();
  ASSERT_FALSE(server_url.empty()) << server.Stderr();
  const std::string running_port = server_url.substr(server_url.rfind(':') + 1);

  const char* source = std::getenv("ENGRAM_SOURCE_DIR");
  const fs::path script =
      fs::path(source ? source : ENGRAM_SOURCE_DIR_DEFAULT) / "scripts" / "start.sh";
  for (int run = 0; run < 8; ++run) {
    const bool own_server = run % 2 == 0;
    const bool engram_first = run % 4 >= 2;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("ENGRAM_BUILD_DIR=" + std::string(ENGRAM_BUILD_DIR));
    env.push_back("ENGRAM_SERVER_PORT=" +
                  (own_server ? std::to_string(FreeLoopbackPort()) : running_port));
    env.push_back("ENGRAM_SERVER_DATA_DIR=" +
                  (dir.path() / ("server" + std::to_string(run))).string());
    const std::string data_dir = (dir.path() / ("data" + std::to_string(run))).string();
    // In a session of its own, as a terminal's foreground job is a process group of its own.
    PipedChild child(
        {"/usr/bin/setsid", script.string(), "--headless", "--port", "0", "--data-dir", data_dir},
        env, /*die_with_parent=*/false);
    // Engram's own line: the account server the script starts prints an address too.
    const std::string running = "Engram is running. Open this address in your browser:\nhttp://";
    std::string out;
    WaitUntil(
        [&] {
          child.DrainOut(out);
          return out.find(running) != std::string::npos || ProcessGone(child.Pid());
        },
        60s);
    ASSERT_NE(out.find(running), std::string::npos) << "run " << run << ": " << out;
    if (engram_first) {
      const pid_t engram = ChildNamed(child.Pid(), "engram");
      ASSERT_GT(engram, 0) << "run " << run;
      ::kill(engram, SIGINT);
    } else {
      ::kill(-child.Pid(), SIGINT);
    }
    int status = 0;
    ASSERT_TRUE(
        WaitUntil([&] { return ::waitpid(child.Pid(), &status, WNOHANG) == child.Pid(); }, 30s))
        << "run " << run << ": the script did not end";
    child.Reaped();
    ASSERT_TRUE(WIFEXITED(status)) << "run " << run << ": status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "run " << run;
  }
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace engram::testing
