// Memory a burst leaves behind, in the real executable: its resident memory (RSS) and thread
// count before a burst, at the burst's peak, and a settle time after the burst's work ended
// (one minute; --settle=SECONDS shortens it for a quick run, and the figures to compare use the
// minute). Beside them, the baseline: the idle figure of a fresh process on the same data
// folder, read the same settle time after its start-up work ended.
//
// The bursts (EditRounds and CaptureBurst run twice in the same process, and print the settled
// figure after each, so that memory growing from burst to burst shows as after2_mb above
// after_mb):
// - EditRounds: AI on (the fake AI service, 256-dimension embeddings), 10 rounds in which 8
//   clients each replace the text of one record with 100 KB of new text; every round waits
//   until each record is processed and indexed again, and RSS 10 s after each round is printed.
// - CaptureBurst: 10,000 to-do captures from 8 clients, rules mode (no AI), with reminders off
//   and on; the burst ends once every record is ready and the process has gone quiet. The
//   idle baseline is read on the data both bursts left (20,000 records).
// - RestartBackfill: 3,000 stored records holding about 19 MB of text and no vectors yet (as
//   a sync leaves them), AI on; the burst is the start-up, which embeds them all.
// A burst has ended when its records are settled and the process used less than a tenth of a
// CPU-second in the last two seconds (or after a cap, reported as cpu_settle_s).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "doubles/fake_ai_server.h"
#include "engram_process.h"
#include "page_api.h"
#include "process_figures.h"
#include "seeded_data_dir.h"
#include "storage/db.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/json.h"

namespace engram {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::chrono::seconds g_settle{60};
constexpr int kDimension = 256;
constexpr const char* kUser = "user-1";  // SeedSession's account

// ---- The process as /proc shows it ----

struct ProcFigures {
  long rss_kb = -1;
  long threads = -1;
};

ProcFigures ReadProc(pid_t pid) {
  ProcFigures f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kb = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) f.threads = std::stol(line.substr(8));
  }
  return f;
}

// Samples RSS and threads every 50 ms while it lives, keeping the highest, and drains the
// child's standard error so that a chatty child never blocks on a full pipe.
class PeakSampler {
 public:
  explicit PeakSampler(testing::EngramProcess& process) : process_(process) {
    thread_ = std::thread([this] {
      while (!stop_) {
        Sample();
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~PeakSampler() {
    stop_ = true;
    thread_.join();
  }
  void Reset() {
    peak_rss_kb_ = 0;
    peak_threads_ = 0;
  }
  long PeakRssKb() const { return peak_rss_kb_; }
  long PeakThreads() const { return peak_threads_; }

 private:
  void Sample() {
    ProcFigures f = ReadProc(process_.Pid());
    long rss = peak_rss_kb_.load();
    while (f.rss_kb > rss && !peak_rss_kb_.compare_exchange_weak(rss, f.rss_kb)) {
    }
    long threads = peak_threads_.load();
    while (f.threads > threads && !peak_threads_.compare_exchange_weak(threads, f.threads)) {
    }
    process_.Stderr();
  }

  testing::EngramProcess& process_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_rss_kb_{0};
  std::atomic<long> peak_threads_{0};
  std::thread thread_;
};

// ---- The app over HTTP ----

class Api : public testing::PageApi {
 public:
  explicit Api(const std::string& page_url) : PageApi(page_url, 60s) {}
  // The id of the new record; empty when the capture failed.
  std::string Capture(const std::string& text) {
    try {
      auto res = PostCapture(text);
      if (res.status != 202) return {};
      return GetString(TryParseJson(res.body).value_or(Json()), "id").value_or("");
    } catch (const std::exception&) {
      return {};
    }
  }
};

// Records not yet ready (and, with the AI on, not yet indexed), read from the database file.
long Unsettled(const std::string& data_dir, bool ai) {
  Connection c((fs::path(data_dir) / Db::kFileName).string(), /*read_only=*/true);
  c.SetBusyTimeout(5000);
  std::string sql = "SELECT COUNT(*) FROM items WHERE status <> 'ready'";
  if (ai) sql += " OR index_status IN ('pending', 'indexing')";
  return static_cast<long>(c.QueryInt64(sql));
}

// Waits until no record is unsettled, then until the process is quiet; returns the CPU
// seconds the process used from the moment every record was settled.
double WaitForBurstEnd(const std::string& data_dir, bool ai, pid_t pid,
                       std::chrono::seconds records_cap = 1800s,
                       std::chrono::seconds quiet_cap = 300s) {
  const auto records_deadline = Clock::now() + records_cap;
  while (Clock::now() < records_deadline) {
    try {
      if (Unsettled(data_dir, ai) == 0) break;
    } catch (const std::exception&) {
      // Locked or not there yet: asked again.
    }
    std::this_thread::sleep_for(200ms);
  }
  const double settled_cpu = bench::CpuSeconds(pid);
  const auto quiet_deadline = Clock::now() + quiet_cap;
  double before = settled_cpu;
  while (Clock::now() < quiet_deadline) {
    std::this_thread::sleep_for(2s);
    double now = bench::CpuSeconds(pid);
    if (now - before < 0.1) break;
    before = now;
  }
  return bench::CpuSeconds(pid) - settled_cpu;
}

struct Started {
  std::unique_ptr<testing::EngramProcess> process;
  std::string url;
  std::unique_ptr<Api> api;
};

Started Start(const std::string& data_dir) {
  Started s;
  s.process = std::make_unique<testing::EngramProcess>(data_dir);
  std::string url = s.process->WaitForUrl(120s);
  if (url.empty()) {
    std::fprintf(stderr, "engram did not start: %s\n", s.process->Stderr().c_str());
    std::exit(1);
  }
  s.url = url;
  s.api = std::make_unique<Api>(url);
  return s;
}

double Mb(long kb) { return static_cast<double>(kb) / 1024.0; }

// The baseline: a fresh process on the same data folder, its idle figures once its start-up
// work has ended and the settle time has passed.
ProcFigures IdleAfterRestart(const std::string& data_dir, bool ai) {
  Started s = Start(data_dir);
  WaitForBurstEnd(data_dir, ai, s.process->Pid());
  std::this_thread::sleep_for(g_settle);
  ProcFigures idle = ReadProc(s.process->Pid());
  s.process->Stop(SIGTERM, 60s);
  return idle;
}

// `second` is the figure after a second burst in the same process, when the benchmark runs
// one (rss -1 otherwise); the ratio compares the last burst's figure with the idle one, both
// on the same data.
void Report(benchmark::State& state, const ProcFigures& before, const PeakSampler& peak,
            const ProcFigures& after, const ProcFigures& second, const ProcFigures& idle,
            double cpu_settle) {
  const ProcFigures& last = second.rss_kb >= 0 ? second : after;
  state.counters["before_mb"] = Mb(before.rss_kb);
  state.counters["peak_mb"] = Mb(peak.PeakRssKb());
  state.counters["after_mb"] = Mb(after.rss_kb);
  if (second.rss_kb >= 0) state.counters["after2_mb"] = Mb(second.rss_kb);
  state.counters["idle_mb"] = Mb(idle.rss_kb);
  state.counters["after/idle"] =
      idle.rss_kb > 0 ? static_cast<double>(last.rss_kb) / static_cast<double>(idle.rss_kb) : 0;
  state.counters["thr_peak"] = static_cast<double>(peak.PeakThreads());
  state.counters["thr_after"] = static_cast<double>(last.threads);
  state.counters["thr_idle"] = static_cast<double>(idle.threads);
  state.counters["cpu_settle_s"] = cpu_settle;
}

// Text of a given size, different on every call.
std::string Prose(std::mt19937& rng, std::size_t bytes) {
  static const char* const kWords[] = {
      "remember", "the",     "meeting", "about",   "budget", "with",     "Anna",   "and",
      "project",  "plan",    "review",  "Tuesday", "notes",  "garden",   "call",   "bill",
      "dentist",  "travel",  "report",  "numbers", "quiet",  "morning",  "market", "river",
      "letter",   "kitchen", "draft",   "summer",  "train",  "schedule", "friend", "office"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string out;
  out.reserve(bytes + 16);
  int in_sentence = 0;
  while (out.size() < bytes) {
    out += kWords[pick(rng)];
    if (++in_sentence == 12) {
      out += ". ";
      in_sentence = 0;
    } else {
      out += ' ';
    }
  }
  out.resize(bytes);
  return out;
}

void PrepareDataDir(const std::string& data_dir, const std::string& ai_base, const Json& changes) {
  EnsurePrivateDirectory(data_dir);
  testing::WriteSettings(data_dir, ai_base, changes);
  testing::SeedSession(data_dir);
}

// ---- The bursts ----

constexpr int kEditClients = 8;
constexpr int kEditRounds = 10;
constexpr std::size_t kEditBytes = 100 * 1024;

void BM_EditRounds(benchmark::State& state) {
  for (auto _ : state) {
    testing::TempDir dir;
    const std::string data_dir = (dir.path() / "data").string();
    testing::FakeAiServer ai("/v1", kDimension);
    ai.SetDefaultChat(testing::FakeAiServer::Chat(
        R"({"title":"Notes","summary":"Long notes","tags":["notes"],"people":[],"event_date":"","todo":""})"));
    PrepareDataDir(data_dir, ai.BaseUrl(), Json{{"ReminderEnabled", false}});

    Started s = Start(data_dir);
    std::vector<std::string> ids;
    for (int i = 0; i < kEditClients; ++i)
      ids.push_back(s.api->Capture("Notes " + std::to_string(i)));
    WaitForBurstEnd(data_dir, true, s.process->Pid());
    std::this_thread::sleep_for(std::min<std::chrono::seconds>(g_settle, 10s));
    const ProcFigures before = ReadProc(s.process->Pid());

    PeakSampler peak(*s.process);
    std::mt19937 rng(7);
    double cpu_settle = 0;
    std::string rounds;
    // One burst: kEditRounds rounds, then the settle time.
    auto burst = [&] {
      for (int round = 0; round < kEditRounds; ++round) {
        std::vector<std::string> texts;
        for (int i = 0; i < kEditClients; ++i) texts.push_back(Prose(rng, kEditBytes));
        std::vector<std::thread> clients;
        for (int i = 0; i < kEditClients; ++i) {
          clients.emplace_back([&, i] {
            Api api(s.url);
            api.Send("PATCH", "/api/records/" + ids[static_cast<std::size_t>(i)],
                     DumpJson(Json{{"content", texts[static_cast<std::size_t>(i)]}}));
          });
        }
        for (auto& c : clients) c.join();
        cpu_settle = WaitForBurstEnd(data_dir, true, s.process->Pid());
        // What stays of each round, so that growth from round to round shows.
        std::this_thread::sleep_for(std::min<std::chrono::seconds>(g_settle, 10s));
        rounds += " " + std::to_string(ReadProc(s.process->Pid()).rss_kb / 1024);
      }
      std::this_thread::sleep_for(g_settle);
      return ReadProc(s.process->Pid());
    };
    const auto start = Clock::now();
    const ProcFigures after = burst();
    rounds += " |";
    const ProcFigures second = burst();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    std::fprintf(stderr, "EditRounds: RSS MB 10 s after each round:%s\n", rounds.c_str());
    s.process->Stop(SIGTERM, 60s);
    Report(state, before, peak, after, second, IdleAfterRestart(data_dir, true), cpu_settle);
  }
}
BENCHMARK(BM_EditRounds)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

constexpr int kCaptureClients = 8;
constexpr int kCaptures = 10'000;

void BM_CaptureBurst(benchmark::State& state) {
  const bool reminders = state.range(0) != 0;
  for (auto _ : state) {
    testing::TempDir dir;
    const std::string data_dir = (dir.path() / "data").string();
    PrepareDataDir(data_dir, "http://127.0.0.1:9/v1",
                   Json{{"ApiKey", ""}, {"ReminderEnabled", reminders}});

    Started s = Start(data_dir);
    WaitForBurstEnd(data_dir, false, s.process->Pid());
    std::this_thread::sleep_for(std::min<std::chrono::seconds>(g_settle, 10s));
    const ProcFigures before = ReadProc(s.process->Pid());

    PeakSampler peak(*s.process);
    std::atomic<int> failed{0};
    double cpu_settle = 0;
    // One burst: kCaptures captures from kCaptureClients clients, then the settle time.
    auto burst = [&](int first) {
      std::atomic<int> next{first};
      std::vector<std::thread> clients;
      for (int c = 0; c < kCaptureClients; ++c) {
        clients.emplace_back([&] {
          Api api(s.url);
          for (int i; (i = next++) < first + kCaptures;) {
            if (api.Capture("remember to call the dentist about the bill on Tuesday, number " +
                            std::to_string(i))
                    .empty())
              ++failed;
          }
        });
      }
      for (auto& c : clients) c.join();
      cpu_settle = WaitForBurstEnd(data_dir, false, s.process->Pid());
      std::this_thread::sleep_for(g_settle);
      return ReadProc(s.process->Pid());
    };
    const auto start = Clock::now();
    const ProcFigures after = burst(0);
    const ProcFigures second = burst(kCaptures);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    s.process->Stop(SIGTERM, 60s);
    Report(state, before, peak, after, second, IdleAfterRestart(data_dir, false), cpu_settle);
    state.counters["failed"] = failed.load();
  }
}
BENCHMARK(BM_CaptureBurst)
    ->ArgName("reminders")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

constexpr int kStoredRecords = 3'000;
constexpr std::size_t kStoredBytes = 19 * 1000 * 1000;

void SeedRecords(const std::string& data_dir) {
  Connection c((fs::path(data_dir) / Db::kFileName).string());
  c.SetBusyTimeout(5000);
  Transaction tx(c);
  auto st = c.Prepare(
      "INSERT INTO items (id, title, content, summary, tags, people, status, index_status, "
      "created_at, updated_at, user_id) "
      "VALUES (?1, ?2, ?3, '', '[]', '[]', 'ready', 'pending', ?4, ?4, ?5)");
  std::mt19937 rng(11);
  const std::string now = Db::IsoNow();
  for (int i = 0; i < kStoredRecords; ++i) {
    st.Reset();
    st.Bind(1, NewGuid())
        .Bind(2, "Record " + std::to_string(i))
        .Bind(3, Prose(rng, kStoredBytes / kStoredRecords))
        .Bind(4, now)
        .Bind(5, kUser);
    st.Run();
  }
  tx.Commit();
}

void BM_RestartBackfill(benchmark::State& state) {
  for (auto _ : state) {
    testing::TempDir dir;
    const std::string data_dir = (dir.path() / "data").string();
    testing::FakeAiServer ai("/v1", kDimension);
    PrepareDataDir(data_dir, ai.BaseUrl(), Json{{"ReminderEnabled", false}});
    SeedRecords(data_dir);

    const auto start = Clock::now();
    Started s = Start(data_dir);
    const ProcFigures before = ReadProc(s.process->Pid());
    PeakSampler peak(*s.process);
    const double cpu_settle = WaitForBurstEnd(data_dir, true, s.process->Pid());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    std::this_thread::sleep_for(g_settle);
    const ProcFigures after = ReadProc(s.process->Pid());
    s.process->Stop(SIGTERM, 60s);
    Report(state, before, peak, after, ProcFigures{}, IdleAfterRestart(data_dir, true), cpu_settle);
  }
}
BENCHMARK(BM_RestartBackfill)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace engram

int main(int argc, char** argv) {
  // --settle=SECONDS before the benchmark's own flags.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--settle=", 0) == 0) {
      engram::g_settle = std::chrono::seconds(std::atol(a.c_str() + 9));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  std::fprintf(stderr, "settle time: %lld s\n", static_cast<long long>(engram::g_settle.count()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
