// The weekly review over a year of use: 10,000 records, one every 52.6 minutes over 365 days
// (about 190 in the last week), every 20th carrying a to-do, 52 saved reports, reminder state
// for 200 of the to-dos (20 closed this week).
//
//   BM_BuildReview    WeeklyReview::Build: the week's records projected, the mood scan, the
//                     open to-dos with their state and the done ones, through the reminder
//                     service.
//   BM_Digest         GET /api/review/digest through LocalApi::HandleAsync (gate, review,
//                     saved reports, the JSON reply), without a socket.
//   BM_ReportRules    POST /api/review/report with the AI off: the review, the template and
//                     the upsert of the day's report.
//   BM_SqlSameRows    the baseline: the same SQL the review and the digest run, each on a
//                     fresh connection as the repositories open them, every column read as text.
//   BM_SqlSameRowsAndUpsert  the baseline plus the report's lookup and update in one write
//                     transaction.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "accounts/auth_service.h"
#include "ai/ai_service.h"
#include "api_bench_fixture.h"
#include "memory/memory_service.h"
#include "reminders/reminder_service.h"
#include "search/search_service.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "storage/db.h"
#include "storage/item.h"
#include "storage/item_repository.h"
#include "storage/sqlite.h"
#include "util/crypto.h"
#include "util/files.h"
#include "web/http_request.h"
#include "web/local_api.h"

namespace engram {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The spacing of the records follows from this number, but the 192 between reports and the limits
// 360 and 400 on the to-dos are written out for 10,000 and have to be worked out again if it
// changes.
constexpr int kRecords = 10'000;
constexpr const char* kUser = "bench-user";
// Spliced into three of the SELECTs in SameRows, so that those read whole item rows of 22 columns,
// long content included.
constexpr const char* kColumns =
    "id, title, content, summary, tags, people, event_date, todo, file_name, stored_name, "
    "mime_type, "
    "status, content_type, source_type, index_status, indexed_at, index_error, created_at, "
    "updated_at, "
    "origin, source_id, user_id";

const char* const kWords[] = {"meeting", "tired",  "calm",    "groceries", "deadline", "happy",
                              "train",   "garden", "invoice", "quiet",     "family",   "done",
                              "run",     "book",   "call",    "plan"};

// Repeatable text without a random generator: the start moves 7 places per record and each word 3
// places on. With 16 words, i = 1 takes places 7, 10, 13 and 0: "garden family book meeting". As 3
// and 16 share no factor, a word comes back only after 16 others have had their turn.
std::string Sentence(int i, int words) {
  std::string s;
  for (int w = 0; w < words; ++w) {
    if (w) s += ' ';
    s += kWords[(i * 7 + w * 3) % std::size(kWords)];
  }
  return s;
}

// Writes the year of records straight through SQL before the services start, then hangs the
// reminder service on the API. The benchmarks below share one instance, so what one of them writes
// is there for the next.
struct Fixture : ApiBenchFixture {
  Fixture() : ApiBenchFixture("engram-review-bench-", kUser) {
    const Instant now = NowUtc();
    {
      // One transaction for the whole year: a commit per row would make the setup far slower. The
      // block ends the statements and the connection before Start.
      Connection c = Db::Open();
      Transaction tx(c);
      Statement s = c.Prepare(
          "INSERT INTO items (id, title, content, summary, tags, people, event_date, todo, status, "
          "content_type, "
          "source_type, index_status, created_at, updated_at, origin, source_id, user_id) VALUES "
          "(:id, :title, "
          ":content, :summary, :tags, '[]', NULL, :todo, 'ready', 'text', 'manual', 'indexed', "
          ":at, :at, :origin, "
          ":source, :uid)");
      Statement state = c.Prepare(
          "INSERT INTO reminder_state (item_id, next_at, done_at, mode, interval_minutes, "
          "reminded_count, "
          "last_decision, title_snapshot) VALUES (:id, :next, :done, :mode, 60, :count, :decision, "
          ":snapshot)");
      // 365 days are 525,600 minutes, so a step is 52.56 minutes.
      const auto step = std::chrono::duration_cast<Ticks>(std::chrono::hours(24 * 365)) / kRecords;
      int todos = 0;
      for (int i = 0; i < kRecords; ++i) {
        // Record 0 lies a full 365 days back and the last one a single step before now, so none is
        // in the future. Seven days hold 191 steps.
        const Instant at = FloorToMicros(now - step * (kRecords - i));
        const std::string id = NewGuid();
        const bool todo = i % 20 == 0;
        // 192 steps of 52.56 minutes are just over seven days, which gives about one report a
        // week.
        const bool report = i % 192 == 0;
        s.Reset();
        s.Bind(":id", id).Bind(":title", Sentence(i, 4)).Bind(":content", Sentence(i, 40));
        s.Bind(":summary", Sentence(i + 1, 12))
            .Bind(":tags", std::string(i % 3 ? "[\"work\"]" : "[]"));
        // The optional parameters are bound on every pass, with nullopt for NULL, so that no row
        // depends on what the reused statement held for the row before.
        s.Bind(":todo", todo ? std::optional<std::string>(Sentence(i + 2, 5)) : std::nullopt);
        // The named parameter :at stands twice in the INSERT, so this one value fills both
        // created_at and updated_at.
        s.Bind(":at", Db::Iso(at)).Bind(":uid", std::string(kUser));
        s.Bind(":origin",
               report ? std::optional<std::string>(LocalApi::kReportOrigin) : std::nullopt);
        s.Bind(":source", report ? std::optional<std::string>("weekly-review:" + std::to_string(i))
                                 : std::nullopt);
        s.Run();
        // The counter goes up for each to-do, even those that get no state, and it has already
        // gone up when it is compared with 400. So the first, third, fifth and so on up to the
        // 399th get a row: 200 in all. Above 360 are 361, 363 up to 399, the 20 closed ones.
        if (todo && todos++ % 2 == 0 && todos <= 400) {
          // The last 20 of them were closed this week; the rest are planned.
          const bool done = todos > 360;
          state.Reset();
          state.Bind(":id", id).Bind(":next", Db::Iso(now + 1h));
          state.Bind(":done", done ? std::optional<std::string>(Db::Iso(now - 2h)) : std::nullopt);
          state.Bind(":mode", std::string(todos % 4 ? "nudge" : "habit")).Bind(":count", todos % 3);
          state.Bind(":decision", std::string(done ? "rated: soon" : "snooze"));
          // The same call that made the to-do's text above, so the snapshot matches it.
          state.Bind(":snapshot", Sentence(i + 2, 5));
          state.Run();
        }
      }
      tx.Commit();
    }
    // Rules: the report is the template, no AI time in the figures.
    Start([](Settings& st) { st.AutoTidy = false; });
    reminders = std::make_shared<ReminderService>(memory);
    api->SetReminders(reminders);
  }
  // The API holds the reminder service, so it goes first; the other way round it could still reach
  // a service already disposed of. The base class is torn down after this body.
  ~Fixture() {
    api.reset();
    reminders->Dispose();
  }

  std::shared_ptr<ReminderService> reminders;
};

// Built on the first call. Each benchmark calls it ahead of its loop, which keeps the seeding out
// of the timings.
Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_BuildReview(benchmark::State& state) {
  auto& f = Shared();
  std::size_t items = 0, open = 0, done = 0;
  for (auto _ : state) {
    // Calls the review directly, without a request or a JSON reply; the difference to BM_Digest is
    // what those and the saved reports add.
    auto data = f.api->Review().Build();
    items = data.Items.size();
    open = data.Open.size();
    done = data.Done.size();
    benchmark::DoNotOptimize(data);
  }
  state.counters["records"] = static_cast<double>(items);
  state.counters["open"] = static_cast<double>(open);
  state.counters["done"] = static_cast<double>(done);
}
BENCHMARK(BM_BuildReview)->Unit(benchmark::kMillisecond);

void BM_Digest(benchmark::State& state) {
  auto& f = Shared();
  const HttpRequest request = f.Request("GET", std::string(LocalApi::kDigestPath));
  std::size_t bytes = 0;
  for (auto _ : state) {
    HttpResponse response = f.api->HandleAsync(request);
    // Marks the run as failed, with the status in the message, so that a quick error reply can't
    // pass for a quick digest.
    if (response.Status != 200)
      state.SkipWithError(("digest answered " + std::to_string(response.Status)).c_str());
    bytes = response.Body.size();
    benchmark::DoNotOptimize(response);
  }
  state.counters["reply_kB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_Digest)->Unit(benchmark::kMillisecond);

void BM_ReportRules(benchmark::State& state) {
  auto& f = Shared();
  const HttpRequest request = f.Request("POST", std::string(LocalApi::kReviewReportPath));
  for (auto _ : state) {
    // The same request is posted on every pass, so the passes work on the same day's report unless
    // midnight falls between them.
    HttpResponse response = f.api->HandleAsync(request);
    if (response.Status != 200) state.SkipWithError("report failed");
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_ReportRules)->Unit(benchmark::kMillisecond);

// Reads every column of every row as text.
std::size_t Drain(Statement& st) {
  std::size_t n = 0, bytes = 0;
  const int columns = st.ColumnCount();
  while (st.Step()) {
    ++n;
    // Summing the sizes uses each value, and the sum is handed to DoNotOptimize below, so the
    // compiler can't drop the reads.
    for (int i = 0; i < columns; ++i) bytes += st.Text(i).size();
  }
  benchmark::DoNotOptimize(bytes);
  return n;
}

// Each block opens its own connection and closes it at its end, so the cost of opening is paid
// five times. The result adds up rows read, not distinct records: a to-do from this week counts in
// the first query and again in the second. On the seeded data that is roughly 200 + 500 + 200 + 20
// + 12.
std::size_t SameRows(const Instant now) {
  const std::string uid = kUser;
  std::size_t n = 0;
  {
    // The week's records.
    Connection c = Db::Open();
    Statement st =
        c.Prepare(std::string("SELECT ") + kColumns +
                  " FROM items WHERE user_id = :uid AND created_at >= :day ORDER BY created_at ASC "
                  "LIMIT 2000");
    // Keeps only the date, the first 10 characters. As text, "2026-03-08" sorts before any
    // timestamp of that day, so the week starts at that day's midnight and can hold up to a day
    // more than seven times 24 hours.
    st.Bind(":uid", uid).Bind(":day", Db::Iso(now - std::chrono::hours(24 * 7)).substr(0, 10));
    n += Drain(st);
  }
  {
    // The open to-dos and their reminder state.
    Connection c = Db::Open();
    Statement st =
        c.Prepare(std::string("SELECT ") + kColumns +
                  " FROM items WHERE user_id = :uid AND (todo IS NOT NULL AND trim(todo) <> '') "
                  "ORDER BY created_at DESC");
    // The condition looks only at the to-do's text, so the 20 closed ones are read here too, 500
    // rows in all.
    st.Bind(":uid", uid);
    n += Drain(st);
  }
  {
    Connection c = Db::Open();
    // The user is known only through the joined item; the 200 state rows come back whether done or
    // not.
    Statement st = c.Prepare(
        "SELECT r.item_id, r.next_at, r.snoozed_until, r.done_at, r.mode, r.interval_minutes, "
        "r.reminded_count, "
        "r.last_decision FROM reminder_state r JOIN items i ON i.id = r.item_id WHERE i.user_id = "
        ":uid");
    st.Bind(":uid", uid);
    n += Drain(st);
  }
  {
    // The to-dos done this week.
    Connection c = Db::Open();
    Statement st = c.Prepare(
        "SELECT r.item_id, r.title_snapshot, r.done_at, r.last_decision FROM reminder_state r "
        "JOIN items i ON i.id = r.item_id WHERE i.user_id = :uid AND r.done_at IS NOT NULL AND "
        "r.done_at >= :since "
        "ORDER BY r.done_at DESC, r.item_id");
    // Unlike the first query, this compares with the full timestamp, exactly seven days back.
    st.Bind(":uid", uid).Bind(":since", Db::Iso(now - std::chrono::hours(24 * 7)));
    n += Drain(st);
  }
  {
    // The saved reports.
    Connection c = Db::Open();
    Statement st = c.Prepare(
        std::string("SELECT ") + kColumns +
        " FROM items WHERE user_id = :uid AND origin = :origin ORDER BY created_at DESC LIMIT 12");
    // There are more reports in the year than the LIMIT of 12, so this reads full 12 rows.
    st.Bind(":uid", uid).Bind(":origin", std::string(LocalApi::kReportOrigin));
    n += Drain(st);
  }
  return n;
}

void BM_SqlSameRows(benchmark::State& state) {
  // Called only so that the database is seeded and open before the timing starts.
  Shared();
  std::size_t rows = 0;
  // Takes the time anew on each pass, and both limits of a pass, the day and the timestamp, come
  // from that one value.
  for (auto _ : state) rows = SameRows(NowUtc());
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SqlSameRows)->Unit(benchmark::kMillisecond);

// The row is inserted on the first pass only; later ones find it and update it, also when the
// library calls this function again with more iterations, because the fixture stays. Its
// created_at is then recent, so the week's query in SameRows reads one row more from the second
// pass on.
void BM_SqlSameRowsAndUpsert(benchmark::State& state) {
  Shared();
  const std::string uid = kUser;
  for (auto _ : state) {
    SameRows(NowUtc());
    Connection c = Db::Open();
    Transaction tx(c);
    std::optional<std::string> found;
    {
      // The seeded source ids end in a number, so "weekly-review:bench" matches none of them. The
      // block ends the lookup's statement before the write; the id is kept as a string of its own.
      Statement st =
          c.Prepare("SELECT id FROM items WHERE user_id = :uid AND source_id = :sid LIMIT 1");
      st.Bind(":uid", uid).Bind(":sid", std::string("weekly-review:bench"));
      if (st.Step()) found = st.Text(0);
    }
    if (found) {
      Statement st = c.Prepare(
          "UPDATE items SET title = :title, content = :content, summary = :summary, tags = :tags, "
          "updated_at = :now "
          "WHERE id = :id AND user_id = :uid");
      st.Bind(":title", std::string("report"))
          .Bind(":content", Sentence(1, 40))
          .Bind(":summary", Sentence(1, 10));
      st.Bind(":tags", std::string("[\"review\"]"))
          .Bind(":now", Db::IsoNow())
          .Bind(":id", *found)
          .Bind(":uid", uid);
      st.Run();
    } else {
      Statement st = c.Prepare(
          "INSERT INTO items (id, title, content, summary, tags, people, status, index_status, "
          "created_at, "
          "updated_at, origin, source_id, user_id) VALUES (:id, 'report', '', '', '[]', '[]', "
          "'ready', 'pending', "
          ":now, :now, 'bench', 'weekly-review:bench', :uid)");
      st.Bind(":id", NewGuid()).Bind(":now", Db::IsoNow()).Bind(":uid", uid);
      st.Run();
    }
    tx.Commit();
  }
}
// Registered after BM_SqlSameRows, which would otherwise count the row inserted here.
BENCHMARK(BM_SqlSameRowsAndUpsert)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace engram

BENCHMARK_MAIN();
