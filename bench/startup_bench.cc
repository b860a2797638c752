// Start-up of the real executable: time from exec to the first successful health answer,
// with an empty data folder and with 10k stored records, and the resident memory once ready.
// Beside them, the baseline: spawning the same binary only to print its usage.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "engram_process.h"
#include "settings/app.h"
#include "storage/db.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/http_client.h"

namespace engram {
namespace {

void SeedRecords(const std::string& data_dir, int count) {
  Db::ResetForTesting();
  Db::Initialize(data_dir);
  Connection c = Db::Open();
  Transaction tx(c);
  auto st = c.Prepare(
      "INSERT INTO items (id, title, content, summary, tags, people, status, index_status, "
      "created_at, updated_at, user_id) "
      "VALUES (?1, ?2, ?3, '', '[]', '[]', 'ready', 'indexed', ?4, ?4, 'local')");
  std::string now = Db::IsoNow();
  for (int i = 0; i < count; ++i) {
    st.Reset();
    st.Bind(1, NewGuidN())
        .Bind(2, "Record " + std::to_string(i))
        .Bind(3, "Some remembered text number " + std::to_string(i))
        .Bind(4, now);
    st.Run();
  }
  tx.Commit();
  Db::ResetForTesting();
}

// Reads VmRSS of the child whose command line names the data folder.
long ResidentKbOf(const std::string& data_dir) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmd = ReadFileBytes(e.path() / "cmdline");
    if (!cmd || cmd->find(data_dir) == std::string::npos ||
        cmd->find("engram") == std::string::npos)
      continue;
    std::ifstream status(e.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void StartToHealth(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  testing::TempDir dir;
  std::string data_dir = (dir.path() / "data").string();
  EnsurePrivateDirectory(data_dir);
  if (records > 0) SeedRecords(data_dir, records);
  HttpClient client(std::chrono::seconds(5));
  long rss = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    testing::EngramProcess engram(data_dir);
    std::string url = engram.WaitForUrl();
    if (url.empty()) {
      state.SkipWithError("engram did not start");
      break;
    }
    auto q = url.find("?token=");
    HttpClientRequest r;
    r.url = url.substr(0, q) + "api/health";
    r.headers = {{"X-Engram-Token", url.substr(q + 7)}};
    while (true) {
      try {
        if (client.Send(r).status == 200) break;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    rss = ResidentKbOf(data_dir);
    engram.Stop(SIGTERM);
  }
  state.counters["rss_kb"] = static_cast<double>(rss);
}
BENCHMARK(StartToHealth)
    ->Arg(0)
    ->Arg(10000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Baseline: spawning the same binary that only prints its usage.
void SpawnOnly(benchmark::State& state) {
  for (auto _ : state) {
    int rc = std::system((std::string(ENGRAM_EXE_PATH) + " --help >/dev/null").c_str());
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(SpawnOnly)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace engram

BENCHMARK_MAIN();
