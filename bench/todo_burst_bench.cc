// A burst of to-do captures against the real executable in rules mode (no AI): 8 clients post
// the captures at once, then the figures are read once every record carries its to-do:
//
//   cpu_s_after: CPU-seconds the process spends in the 20 s after the burst is processed
//                (reminder runs, notification re-planning, anything else still going on);
//   rss_mb:      resident memory at the end of those 20 s;
//   burst_s:     wall time from the first capture to the last to-do in place.
//
// Burst/1 runs with reminders on; beside it, Burst/0 is the same burst with reminders off,
// the baseline of what the rest of the app costs. ENGRAM_BURST_EXE names another engram
// executable to measure (an older build); ENGRAM_BURST_CAPTURES the burst's size.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "seeded_data_dir.h"
#include "support/piped_child.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/http_client.h"
#include "util/json.h"

namespace engram {
namespace {

constexpr int kClients = 8;
constexpr auto kQuietWindow = std::chrono::seconds(20);
constexpr const char* kBoundary = "engram-burst-boundary";

int Captures() {
  const char* n = std::getenv("ENGRAM_BURST_CAPTURES");
  return n ? std::max(1, std::atoi(n)) : 4000;
}

// utime + stime of the process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields after the name, from the state (3rd field) on: utime and stime are the 14th and 15th.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ResidentMb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

// engram --headless on the data folder: ENGRAM_BURST_EXE, else the executable of this build.
class Engram {
 public:
  explicit Engram(const std::string& data_dir)
      : child_({Exe(), "--headless", "--data-dir", data_dir, "--port", "0"}, std::nullopt,
               /*die_with_parent=*/false) {}
  ~Engram() {
    if (child_.Pid() <= 0) return;
    ::kill(child_.Pid(), SIGTERM);
    ::waitpid(child_.Pid(), nullptr, 0);
    child_.Reaped();
  }
  pid_t Pid() const { return child_.Pid(); }
  // The page URL it prints; empty when it printed none within 30 s.
  std::string WaitForUrl() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{child_.OutFd(), POLLIN, 0};
      ::poll(&p, 1, 50);
      Drain();
      const auto at = out_.find("http://");
      const auto end = at == std::string::npos ? at : out_.find('\n', at);
      if (end != std::string::npos) return out_.substr(at, end - at);
    }
    return {};
  }
  // Keeps the pipes from filling up.
  void Drain() {
    child_.DrainOut(out_);
    std::string err;
    child_.DrainErr(err);
  }

 private:
  static std::string Exe() {
    const char* exe = std::getenv("ENGRAM_BURST_EXE");
    return exe ? exe : ENGRAM_EXE_PATH;
  }
  testing::PipedChild child_;
  std::string out_;
};

struct Page {
  std::string base;
  std::string token;
  HttpClientRequest Request(const std::string& method, const std::string& path) const {
    HttpClientRequest r;
    r.method = method;
    r.url = base + path;
    r.headers = {{"X-Engram-Token", token}};
    r.timeout = std::chrono::seconds(60);
    return r;
  }
};

void Capture(HttpClient& client, const Page& page, const std::string& text) {
  HttpClientRequest r = page.Request("POST", "api/capture");
  r.headers.push_back({"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary});
  r.body = std::string("--") + kBoundary +
           "\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\n" + text + "\r\n--" +
           kBoundary + "--\r\n";
  auto answer = client.Send(r);
  if (answer.status != 202)
    throw std::runtime_error("capture answered " + std::to_string(answer.status));
}

int TodoCount(HttpClient& client, const Page& page) {
  auto answer = client.Send(page.Request("GET", "api/records?tag=todo&limit=1"));
  if (answer.status != 200) return -1;
  return ParseJson(answer.body).at("total").get<int>();
}

void Burst(benchmark::State& state) {
  const bool reminders = state.range(0) != 0;
  const int captures = Captures();
  double cpu_after = 0, rss = 0, burst_s = 0;
  for (auto _ : state) {
    testing::TempDir dir;
    const std::string data_dir = (dir.path() / "data").string();
    EnsurePrivateDirectory(data_dir);
    testing::SeedSession(data_dir);
    // Rules mode: no AI key, no proxy.
    testing::WriteSettings(
        data_dir, "", Json{{"ApiKey", ""}, {"ReminderEnabled", reminders}, {"AutoTidy", false}});
    Engram engram(data_dir);
    const std::string url = engram.WaitForUrl();
    if (url.empty()) {
      state.SkipWithError("engram did not start");
      break;
    }
    const auto q = url.find("?token=");
    const Page page{url.substr(0, q), url.substr(q + 7)};

    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        HttpClient client(std::chrono::seconds(60));
        for (int i = next++; i < captures && !failed; i = next++) {
          try {
            Capture(client, page,
                    "remember to call the dentist about the bill on Tuesday, note " +
                        std::to_string(i));
          } catch (const std::exception&) {
            failed = true;
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    if (failed) {
      state.SkipWithError("a capture failed");
      break;
    }
    HttpClient client(std::chrono::seconds(60));
    while (TodoCount(client, page) < captures) {
      engram.Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    burst_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const double cpu_ready = CpuSeconds(engram.Pid());
    for (auto end = std::chrono::steady_clock::now() + kQuietWindow;
         std::chrono::steady_clock::now() < end;) {
      engram.Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    cpu_after = CpuSeconds(engram.Pid()) - cpu_ready;
    rss = ResidentMb(engram.Pid());
    state.SetIterationTime(burst_s);
  }
  state.counters["captures"] = captures;
  state.counters["cpu_s_after"] = cpu_after;
  state.counters["rss_mb"] = rss;
  state.counters["burst_s"] = burst_s;
}
BENCHMARK(Burst)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace engram

BENCHMARK_MAIN();
