// The chat history and the search-feedback summary of a long-used store: 20,000 chat messages
// of the signed-in user beside 20,000 of another account, and 50,000 feedback rows of the user
// (1,000 distinct queries, one in four marked wrong) beside 50,000 of the other account.
//
//   BM_ChatHistory        GET /api/chat/history through LocalApi::HandleAsync (gate, the newest
//                         500 rows, ordering, the JSON reply), without a socket.
//   BM_SqlChatRows        the baseline: the same SELECT of the newest 500 rows on a fresh
//                         connection, every column read as text.
//   BM_FeedbackSummary    GET /api/search/feedback/summary through LocalApi::HandleAsync.
//   BM_SqlFeedbackRows    the baseline: the summary's three statements on one fresh connection.
//   BM_FeedbackRecord     POST /api/search/feedback with a small results array.
//   BM_SqlFeedbackInsert  the baseline: the same INSERT on a fresh connection.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "accounts/auth_service.h"
#include "api_bench_fixture.h"
#include "memory/memory_service.h"
#include "search/search_service.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "storage/db.h"
#include "storage/item_repository.h"
#include "storage/sqlite.h"
#include "util/crypto.h"
#include "web/http_request.h"
#include "web/local_api.h"

namespace engram {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// With a row every 20 minutes, the last chat message falls 399,980 minutes, about 278 days, after
// the start; feedback every 10 minutes ends after about 347 days. Both stay inside the 365 days
// that the fixture goes back, so no seeded row is dated in the future.
constexpr int kChatRows = 20'000;
constexpr int kFeedbackRows = 50'000;
constexpr int kQueries = 1'000;
constexpr const char* kUser = "bench-user";
constexpr const char* kOther = "other-user";
// The same query, verdict and results array that BM_SqlFeedbackInsert binds; keep the two in step,
// or the route and its baseline write different rows.
constexpr const char* kFeedbackBody =
    R"({"query":"when is the dentist","verdict":"wrong","results":[{"record_id":"r1","score":0.5}]})";

// The base constructor runs first, so the seeding below can already call Db::Open(). The rows are
// committed and the connection is closed before Start() is called.
struct Fixture : ApiBenchFixture {
  Fixture() : ApiBenchFixture("engram-chat-bench-", kUser) {
    const Instant start = NowUtc() - std::chrono::hours(24 * 365);
    {
      Connection c = Db::Open();
      // One transaction covers all 140,000 inserts; without it SQLite would commit each row
      // separately and seeding would take far longer.
      Transaction tx(c);
      Statement chat = c.Prepare(
          "INSERT INTO chat_messages (id, user_id, role, content, created_at) VALUES (:id, :uid, "
          ":role, :content, :at)");
      Statement feedback = c.Prepare(
          "INSERT INTO search_feedback (user_id, query, results_json, note, verdict, created_at) "
          "VALUES (:uid, :query, '[]', NULL, :verdict, :at)");
      // Both accounts get the same times, queries and verdicts, so only the user_id condition
      // keeps the other account's rows out of a result.
      for (const char* uid : {kUser, kOther}) {
        for (int i = 0; i < kChatRows; ++i) {
          // SQLite refuses new bindings on a statement that has been stepped and not reset, so
          // each round resets first.
          chat.Reset();
          // Hashing the account name with the index keeps ids distinct between the accounts and
          // the same from run to run, though unrelated to insertion order.
          chat.Bind(":id", Sha256Hex(std::string(uid) + std::to_string(i)).substr(0, 32))
              .Bind(":uid", uid);
          chat.Bind(":role", i % 2 ? "assistant" : "user");
          chat.Bind(":content",
                    "message number " + std::to_string(i) + " about the garden and the invoices");
          chat.Bind(":at", Db::Iso(start + std::chrono::minutes(i * 20)));
          chat.Run();
        }
        for (int i = 0; i < kFeedbackRows; ++i) {
          feedback.Reset();
          feedback.Bind(":uid", uid).Bind(":query", "question " + std::to_string(i % kQueries));
          // Because 4 divides kQueries, a query's verdict never varies: "question 0", "question 4"
          // and so on are wrong in all their 50 rows. That gives 12,500 wrong rows over 250
          // queries with equal counts, so the summary's top 20 is decided by the latest
          // created_at.
          feedback.Bind(":verdict", i % 4 ? "good" : "wrong");
          feedback.Bind(":at", Db::Iso(start + std::chrono::minutes(i * 10)));
          feedback.Run();
        }
      }
      tx.Commit();
    }
    Start();
  }
};

// Seeded on the first call and then shared by all benchmarks in the process. The feedback inserts
// add rows for kUser that stay, so they are registered after the benchmarks that read feedback.
Fixture& Shared() {
  static Fixture f;
  return f;
}

// The request is built once by the caller and reused, which leaves its construction and the
// seeding out of the timed loop.
void Route(benchmark::State& state, const HttpRequest& request) {
  Fixture& f = Shared();
  for (auto _ : state) {
    HttpResponse response = f.api->HandleAsync(request);
    // Any other status marks the run as failed with the reply's body as the message, so a quick
    // error reply can't pass for a good time.
    if (response.Status != 200) state.SkipWithError(response.Body.c_str());
    benchmark::DoNotOptimize(response.Body.data());
  }
}

void BM_ChatHistory(benchmark::State& state) {
  Route(state, Shared().Request("GET", LocalApi::kChatHistoryPath));
}
BENCHMARK(BM_ChatHistory)->Unit(benchmark::kMillisecond);

void BM_SqlChatRows(benchmark::State& state) {
  // Called only to make sure the store is seeded before timing starts.
  Shared();
  for (auto _ : state) {
    // Opened inside the loop on purpose: the baseline includes the cost of connecting and
    // preparing.
    Connection c = Db::Open();
    Statement st = c.Prepare(
        "SELECT id, role, COALESCE(content, ''), COALESCE(created_at, '') FROM chat_messages "
        "WHERE user_id = :uid ORDER BY created_at DESC, id DESC LIMIT 500");
    st.Bind(":uid", kUser);
    std::size_t bytes = 0;
    // Summing the lengths makes use of every column's text, and DoNotOptimize below keeps the sum
    // alive.
    while (st.Step())
      bytes += st.Text(0).size() + st.Text(1).size() + st.Text(2).size() + st.Text(3).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_SqlChatRows)->Unit(benchmark::kMillisecond);

void BM_FeedbackSummary(benchmark::State& state) {
  Route(state, Shared().Request("GET", LocalApi::kSearchFeedbackSummaryPath));
}
BENCHMARK(BM_FeedbackSummary)->Unit(benchmark::kMillisecond);

void BM_SqlFeedbackRows(benchmark::State& state) {
  Shared();
  for (auto _ : state) {
    Connection c = Db::Open();
    std::size_t n = 0;
    for (const char* sql :
         {"SELECT verdict, COUNT(*) FROM search_feedback WHERE user_id = :uid GROUP BY verdict",
          "SELECT query, COUNT(*) AS n FROM search_feedback WHERE user_id = :uid AND verdict = "
          "'wrong' "
          "GROUP BY query ORDER BY n DESC, MAX(created_at) DESC LIMIT 20",
          "SELECT query, verdict, created_at FROM search_feedback WHERE user_id = :uid "
          "ORDER BY created_at DESC, id DESC LIMIT 20"}) {
      // On the seeded rows the first statement yields two groups, 37,500 good and 12,500 wrong;
      // the other two stop at 20 rows each.
      Statement st = c.Prepare(sql);
      st.Bind(":uid", kUser);
      while (st.Step()) n += st.Text(0).size() + st.Text(1).size();
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_SqlFeedbackRows)->Unit(benchmark::kMillisecond);

void BM_FeedbackRecord(benchmark::State& state) {
  Route(state, Shared().Request("POST", LocalApi::kSearchFeedbackPath, kFeedbackBody));
}
BENCHMARK(BM_FeedbackRecord)->Unit(benchmark::kMicrosecond);

void BM_SqlFeedbackInsert(benchmark::State& state) {
  Shared();
  for (auto _ : state) {
    // No transaction is opened here, so each iteration also pays for SQLite's own commit of the
    // single row.
    Connection c = Db::Open();
    Statement st = c.Prepare(
        "INSERT INTO search_feedback (user_id, query, results_json, note, verdict, created_at) "
        "VALUES (:uid, :query, :results, NULL, 'wrong', :at)");
    st.Bind(":uid", kUser).Bind(":query", "when is the dentist");
    st.Bind(":results", R"([{"record_id":"r1","score":0.5}])").Bind(":at", Db::IsoNow());
    st.Run();
  }
}
BENCHMARK(BM_SqlFeedbackInsert)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace engram

BENCHMARK_MAIN();
