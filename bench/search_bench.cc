// Answering a question at 10k records and 50k vector chunks (dimension 256): SearchService's
// AskAsync (cache emptied before every ask; the AI's answer comes at once from the fake AI
// server on loopback) beside its two main legs measured alone in the same run:
//  - the full-text leg: ItemRepository::SearchFts of the question;
//  - the vector leg: VectorStore::SearchAsync of the question (embedding it over loopback,
//    then scoring every chunk).
// Each figure is reported as median and p99 of single calls; the ask also as its median
// over the slower leg's median (target: at most 1.5).
//
// Records are written in one transaction, and the vector file in one save, with the vectors
// the fake server gives each chunk (rounded to three decimals to keep the file small; the
// scan cost does not depend on the values).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ai/ai_service.h"
#include "search/search_service.h"
#include "settings/app_config.h"
#include "storage/db.h"
#include "storage/item.h"
#include "storage/item_repository.h"
#include "storage/sqlite.h"
#include "vectors/vector_store.h"

#if __has_include("doubles/fake_ai_server.h")
#include "doubles/fake_ai_server.h"
#define ENGRAM_BENCH_HAS_AI_DOUBLE 1
#endif

#ifdef ENGRAM_BENCH_HAS_AI_DOUBLE
namespace engram {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr int kRecords = 10'000;
constexpr int kChunksPerRecord = 5;
constexpr int kDimension = 256;
constexpr const char* kWorkspace = "bench";
constexpr const char* kUser = "bench-user";
constexpr const char* kQuestion = "dentist appointment on friday";
// One record in this many carries the question's words as a phrase.
constexpr int kPhraseEvery = 150;

constexpr const char* kInsertSql =
    "INSERT INTO items (id, title, content, summary, tags, people, event_date, todo, file_name, "
    "stored_name, mime_type, status, created_at, updated_at, origin, source_id, user_id, "
    "content_type, "
    "source_type, index_status, indexed_at, index_error, edited_fields) VALUES (:id, :title, "
    ":content, "
    ":summary, :tags, :people, :event_date, :todo, :file_name, :stored_name, :mime_type, :status, "
    ":created_at, "
    ":updated_at, :origin, :source_id, :user_id, :content_type, :source_type, :index_status, "
    ":indexed_at, "
    ":index_error, :edited_fields)";

const std::vector<std::string>& Words() {
  static const std::vector<std::string> words = {
      "garden",  "budget", "meeting",   "invoice",  "holiday",   "train", "doctor",   "project",
      "review",  "lunch",  "report",    "school",   "flight",    "hotel", "birthday", "present",
      "kitchen", "repair", "insurance", "tax",      "letter",    "phone", "call",     "email",
      "team",    "design", "coffee",    "market",   "groceries", "bike",  "running",  "swimming",
      "concert", "ticket", "museum",    "library",  "book",      "movie", "recipe",   "dinner",
      "friend",  "family", "neighbour", "landlord", "contract",  "bank",  "pension",  "salary",
      "offer",   "plan"};
  return words;
}

// Five sentences of about 180 characters each: five chunks per record.
std::string RecordText(std::mt19937& rng, bool with_phrase) {
  const auto& words = Words();
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::string text;
  for (int s = 0; s < kChunksPerRecord; ++s) {
    std::string sentence;
    if (with_phrase && s == 2)
      sentence = "Moved the dentist appointment on friday to the afternoon";
    while (sentence.size() < 175) {
      if (!sentence.empty()) sentence += ' ';
      sentence += words[pick(rng)];
    }
    if (!text.empty()) text += ' ';
    text += sentence + ".";
  }
  return text;
}

std::vector<float> Rounded(std::vector<float> v) {
  for (auto& x : v) x = std::round(x * 1000.0f) / 1000.0f;
  return v;
}

struct Setup {
  fs::path dir;
  testing::FakeAiServer server{"/v1", kDimension};
  std::shared_ptr<AppConfig> config = std::make_shared<AppConfig>();
  std::shared_ptr<AiService> ai;
  std::shared_ptr<ItemRepository> repo = std::make_shared<ItemRepository>();
  std::shared_ptr<VectorStore> vectors;
  std::shared_ptr<SearchService> search;
  std::size_t chunks = 0;
  std::uintmax_t vector_file_bytes = 0;

  Setup() {
    std::string templ = (fs::temp_directory_path() / "engram-sbench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    dir = templ;
    Db::Initialize(dir.string());
    config->Update([&](Settings& s) {
      s.AiUseProxy = false;
      s.ApiKey = "bench";
      s.BaseUrl = server.Origin();
    });
    server.SetDefaultChat(
        testing::FakeAiServer::Chat("Your dentist appointment moved to Friday [1]."));
    ai = std::make_shared<AiService>(config);
    vectors = std::make_shared<VectorStore>(dir.string());
    repo->SetScopeUserId(kUser);

    std::mt19937 rng(42);
    VectorStore::StoreFile store;
    const Instant start =
        Db::UtcNowFloored() - std::chrono::duration_cast<Ticks>(std::chrono::hours(24 * 700));
    {
      Connection c = Db::Open();
      Transaction tx(c);
      Statement st = c.Prepare(kInsertSql);
      for (int i = 0; i < kRecords; ++i) {
        Item item;
        item.Id = "record-" + std::to_string(i);
        item.Title = "Note " + std::to_string(i);
        item.Content = RecordText(rng, i % kPhraseEvery == 0);
        item.Tags = {"note"};
        item.UserId = kUser;
        item.CreatedAt = item.UpdatedAt =
            start + std::chrono::duration_cast<Ticks>(std::chrono::minutes(100) * i);
        ItemRepository::Bind(st, item);
        st.Run();
        st.Reset();
        auto& list = store.Items[item.Id];
        for (const auto& text : VectorStore::SplitIntoChunks(item.SearchText())) {
          VectorStore::ChunkEntry e;
          e.ChunkIndex = static_cast<std::int32_t>(list.size());
          e.ChunkId = item.Id + VectorStore::kIdSeparator + std::to_string(e.ChunkIndex);
          e.Text = text;
          e.Vector = Rounded(testing::FakeAiServer::EmbedText(text, kDimension));
          e.EmbeddingModel = ai->EmbeddingModelName();
          e.EmbeddingVersion = 1;
          list.push_back(std::move(e));
          ++chunks;
        }
      }
      tx.Commit();
    }
    vectors->SaveAsync(kWorkspace, store, std::nullopt);
    vector_file_bytes = fs::file_size(vectors->VectorsPath(kWorkspace));

    SearchServiceOptions options;
    options.workspace_id = [] { return std::string(kWorkspace); };
    options.config = config;
    search = std::make_shared<SearchService>(repo, vectors, ai, options);
    // Load and index the vector file outside the timing.
    vectors->SearchAsync(*ai, kWorkspace, kQuestion, 40);
  }
  ~Setup() {
    search.reset();
    vectors.reset();
    Db::ResetForTesting();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Setup& Get() {
  static Setup setup;
  return setup;
}

// Medians of the two legs, measured before the ask.
double g_fts_median_ms = 0;
double g_vector_median_ms = 0;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

template <typename F>
double TimeCalls(benchmark::State& state, F&& call) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = SteadyClock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
  }
  const double median = Percentile(ms, 0.5);
  state.counters["median_ms"] = median;
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  return median;
}

void BM_FullTextLeg(benchmark::State& state) {
  auto& s = Get();
  std::size_t found = 0;
  g_fts_median_ms = TimeCalls(state, [&] { found = s.repo->SearchFts(kQuestion, 60).size(); });
  state.counters["matches"] = static_cast<double>(found);
}

void BM_VectorLeg(benchmark::State& state) {
  auto& s = Get();
  std::size_t found = 0;
  g_vector_median_ms = TimeCalls(
      state, [&] { found = s.vectors->SearchAsync(*s.ai, kWorkspace, kQuestion, 40).size(); });
  state.counters["hits"] = static_cast<double>(found);
  state.counters["chunks"] = static_cast<double>(s.chunks);
  state.counters["file_MB"] = static_cast<double>(s.vector_file_bytes) / 1e6;
}

void BM_AskFused(benchmark::State& state) {
  auto& s = Get();
  std::size_t sources = 0;
  const double median = TimeCalls(state, [&] {
    s.search->InvalidateCache();
    sources = s.search->AskAsync(kQuestion, 5)->Sources.size();
  });
  state.counters["sources"] = static_cast<double>(sources);
  const double slowest = std::max(g_fts_median_ms, g_vector_median_ms);
  if (slowest > 0) state.counters["x_slowest_leg"] = median / slowest;
}

}  // namespace

BENCHMARK(BM_FullTextLeg)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_VectorLeg)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_AskFused)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace engram
#endif

BENCHMARK_MAIN();
