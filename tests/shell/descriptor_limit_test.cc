// The real executable with few file descriptors left: it raises its soft limit to the hard one
// when it starts, and when another local program holds more idle connections than descriptors
// remain, the connections that waited longest for a request make room for the page's.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engram_process.h"
#include "seeded_data_dir.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace engram::testing {
namespace {

// A client socket to 127.0.0.1:port whose reads give up after read_seconds.
class IdleClient {
 public:
  IdleClient(int port, int read_seconds) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{read_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~IdleClient() { ::close(fd_); }
  IdleClient(const IdleClient&) = delete;
  IdleClient& operator=(const IdleClient&) = delete;

  bool Send(const std::string& bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
  }
  // Everything until the other side closes, or "" when the deadline passed first.
  std::string ReadToEnd() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) != 0;) {
      if (n < 0) return {};
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out.empty() ? std::string("(closed)") : out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

int PortOf(const std::string& page_url) {
  auto start = page_url.rfind(':') + 1;
  return std::stoi(page_url.substr(start, page_url.find('/', start) - start));
}

// "Max open files" of a process: {soft, hard}.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(DescriptorLimit, TheAppRaisesItsSoftLimitAndIdleConnectionsMakeRoomForThePage) {
  TempDir dir;
  const std::string data_dir = (dir.path() / "data").string();
  EnsurePrivateDirectory(data_dir);
  WriteSettings(data_dir, "http://127.0.0.1:1/v1");

  // Started with a low soft limit, as a desktop session often gives: it raises it.
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max <= 512)
    GTEST_SKIP() << "the hard limit on open files is too low to lower the soft one";
  rlimit lowered = mine;
  lowered.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EngramProcess engram(data_dir);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  const std::string url = engram.WaitForUrl();
  ASSERT_FALSE(url.empty()) << engram.Stderr();
  auto [soft, hard] = OpenFileLimits(engram.Pid());
  EXPECT_EQ(soft, hard) << "the soft limit is raised to the hard one";

  // Now a few descriptors short of what the connections below need.
  std::size_t in_use = 0;
  for ([[maybe_unused]] auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(engram.Pid()) + "/fd"))
    ++in_use;
  rlimit limit{};
  ASSERT_EQ(::prlimit(engram.Pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  const rlimit raised = limit;
  limit.rlim_cur = in_use + 8;
  ASSERT_EQ(::prlimit(engram.Pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  // Another local program opens connections and sends a byte of a request on each, then waits
  // (the app's own time for a request head is 30 s).
  const int port = PortOf(url);
  std::vector<std::unique_ptr<IdleClient>> idle;
  for (int i = 0; i < 32; ++i) {
    idle.push_back(std::make_unique<IdleClient>(port, 20));
    ASSERT_TRUE(idle.back()->Send("G"));
  }
  IdleClient page(port, 20);
  ASSERT_TRUE(page.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n"));
  std::string answer = page.ReadToEnd();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "the page is served: " << answer;
  EXPECT_EQ(idle.front()->ReadToEnd(), "(closed)") << "the longest idle connection made room";
  idle.clear();
  // The stop is not part of this test, and the sanitizers' own checks need descriptors too.
  ASSERT_EQ(::prlimit(engram.Pid(), RLIMIT_NOFILE, &raised, nullptr), 0);
  EXPECT_EQ(engram.Stop(SIGTERM), 0) << engram.Stderr();
}

}  // namespace
}  // namespace engram::testing
