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
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engram_process.h"
#include "page_api.h"
#include "process_figures.h"
#include "seeded_data_dir.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/json.h"

namespace engram {
namespace {

constexpr int kClients = 8;
constexpr auto kQuietWindow = std::chrono::seconds(20);
constexpr auto kRequestTimeout = std::chrono::seconds(60);

int Captures() {
  const char* n = std::getenv("ENGRAM_BURST_CAPTURES");
  return n ? std::max(1, std::atoi(n)) : 4000;
}

double ResidentMb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

void Capture(testing::PageApi& api, const std::string& text) {
  auto answer = api.PostCapture(text);
  if (answer.status != 202)
    throw std::runtime_error("capture answered " + std::to_string(answer.status));
}

int TodoCount(testing::PageApi& api) {
  auto answer = api.Send("GET", "/api/records?tag=todo&limit=1");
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
    // engram --headless on the data folder: ENGRAM_BURST_EXE, else the executable of this build.
    const char* exe = std::getenv("ENGRAM_BURST_EXE");
    auto engram = testing::EngramProcess::OfExecutable(exe ? exe : ENGRAM_EXE_PATH, data_dir);
    const std::string url = engram.WaitForUrl();
    if (url.empty()) {
      state.SkipWithError("engram did not start");
      break;
    }

    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        testing::PageApi api(url, kRequestTimeout);
        for (int i = next++; i < captures && !failed; i = next++) {
          try {
            Capture(api, "remember to call the dentist about the bill on Tuesday, note " +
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
    testing::PageApi api(url, kRequestTimeout);
    while (TodoCount(api) < captures) {
      engram.Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    burst_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const double cpu_ready = bench::CpuSeconds(engram.Pid());
    for (auto end = std::chrono::steady_clock::now() + kQuietWindow;
         std::chrono::steady_clock::now() < end;) {
      engram.Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    cpu_after = bench::CpuSeconds(engram.Pid()) - cpu_ready;
    rss = ResidentMb(engram.Pid());
    state.SetIterationTime(burst_s);
    engram.Stop(SIGTERM, std::chrono::minutes(10));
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
