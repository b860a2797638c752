// The record store against raw SQLite: each repository operation (a fresh connection, named
// parameters, row mapping) beside the same SQL on one kept-open connection, so the cost of
// the store's own layer can be read as a ratio.
//
//   storage_bench --benchmark_filter=10000   (the 100k cases take longer to set up)

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "storage/db.h"
#include "storage/item_repository.h"

namespace engram {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "bench-user";
// Absent from kWords, so it gets into the text only where Fill appends it: 100 records of 10,000
// and 1,000 of 100,000, both more than the limit of 60 the searches pass.
constexpr const char* kRareWord = "zephyrine";

// One database per size, filled once in a single transaction and kept for the process.
class Store {
 public:
  // A folder left by an earlier run is removed first, so the inserts can't collide with its ids.
  // The raw connection opens only after Fill, when the tables, the rows and the ANALYZE statistics
  // are in the file.
  explicit Store(int n)
      : dir_(fs::temp_directory_path() / ("engram-storage-bench-" + std::to_string(n))) {
    fs::remove_all(dir_);
    Db::ResetForTesting();
    Db::Initialize(dir_.string());
    Fill(n);
    // Without SQLITE_OPEN_CREATE a wrong path fails here instead of giving an empty new database.
    if (sqlite3_open_v2(Db::DbPath().c_str(), &raw_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open raw connection");
    sqlite3_busy_timeout(raw_, Db::kBusyTimeoutMs);
    repo_.SetScopeUserId(kUser);
    path_ = Db::DbPath();
  }
  // The connection is closed before its folder goes. The error_code overload keeps a failed
  // removal from throwing out of a destructor.
  ~Store() {
    sqlite3_close_v2(raw_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Makes this store the one Db::Open connects to.
  ItemRepository& Repo() {
    // Db points at one database for the whole process, and building another Store moves it.
    // Comparing paths repeats the set-up only after such a move; Raw() needs no switch, as its
    // connection stays on its own file.
    if (Db::DbPath() != path_) {
      Db::ResetForTesting();
      Db::Initialize(dir_.string());
    }
    return repo_;
  }
  sqlite3* Raw() const { return raw_; }
  const std::string& MiddleId() const { return middle_id_; }

 private:
  void Fill(int n) {
    static const char* kWords[] = {"meeting", "project", "budget",  "garden", "travel",
                                   "invoice", "doctor",  "recipe",  "python", "report",
                                   "family",  "concert", "holiday", "river",  "会议",
                                   "预算",    "旅行",    "医生",    "计划",   "周末"};
    // The fixed seed gives the same text on each run of the same build, so timings of different
    // runs compare like with like.
    std::mt19937 rng(42);
    // Both bounds are inclusive, hence the minus one: 20 words give indexes 0 to 19.
    std::uniform_int_distribution<int> word(0, static_cast<int>(std::size(kWords)) - 1);
    Connection c(Db::DbPath());
    c.SetBusyTimeout(Db::kBusyTimeoutMs);
    // One transaction around all the inserts; without it each row would be a commit of its own and
    // filling would take far longer.
    Transaction tx(c);
    auto st = c.Prepare(
        "INSERT INTO items (id, title, content, summary, tags, people, status, content_type, "
        "source_type, "
        "index_status, created_at, updated_at, origin, user_id) VALUES (?1, ?2, ?3, '', ?4, '[]', "
        "'ready', 'text', "
        "'manual', 'indexed', ?5, ?5, 'note', ?6)");
    const Instant start = *ParseIsoToUtc("2023-01-01T00:00:00Z");
    for (int i = 0; i < n; ++i) {
      std::string content;
      for (int w = 0; w < 24; ++w) {
        content += kWords[word(rng)];
        content += ' ';
      }
      if (i % 100 == 0) content += kRareWord;
      char id[32];
      // Padding to eight digits makes text order equal insertion order, which the ORDER BY ... id
      // clauses rely on for ties.
      std::snprintf(id, sizeof id, "item-%08d", i);
      // For n = 10,000 this keeps item-00005000, the id that the Get cases look up.
      if (i == n / 2) middle_id_ = id;
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      st.Reset();
      st.Bind(1, std::string(id));
      st.Bind(2, std::string(kWords[word(rng)]) + " " + kWords[word(rng)] + " note");
      st.Bind(3, content);
      // A JSON array of one tag, built by hand; no word in kWords has a quote or backslash that
      // would need escaping.
      st.Bind(4, std::string("[\"") + kWords[word(rng)] + "\"]");
      // One minute per record, bound to both created_at and updated_at: 10,000 records end on
      // 2023-01-07 at 22:39, while 100,000 run on for more than 69 days.
      st.Bind(5, Db::Iso(start + std::chrono::seconds(i * 60)));
      st.Bind(6, std::string(kUser));
      st.Run();
    }
    tx.Commit();
    // Run after the commit so that the planner's statistics describe the full tables. They are
    // stored in the file, so the store and the raw connection plan from the same figures.
    c.Exec("ANALYZE");
  }

  fs::path dir_;
  std::string path_;
  sqlite3* raw_ = nullptr;
  ItemRepository repo_;
  std::string middle_id_;
};

// The first call for a size pays for the fill. If that throws, the slot stays null and the next
// call tries again.
Store& StoreOf(int n) {
  static std::map<int, std::unique_ptr<Store>> stores;
  auto& slot = stores[n];
  if (!slot) slot = std::make_unique<Store>(n);
  return *slot;
}

// Prepares, binds text parameters in order, steps through every row, finalizes: the raw
// equivalent of one repository call on a kept-open connection.
int RawQuery(sqlite3* db, const char* sql, std::initializer_list<std::string> texts,
             int limit = -1) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db));
  int i = 1;
  for (const auto& t : texts)
    sqlite3_bind_text(st, i++, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
  // The limit takes the number after the last text: with two texts it binds ?3. A negative limit
  // binds nothing, for SQL without that parameter.
  if (limit >= 0) sqlite3_bind_int(st, i, limit);
  int rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Each column is fetched as text, so the baseline pays for reading the values and not just for
    // stepping.
    for (int col = 0; col < sqlite3_column_count(st); ++col)
      benchmark::DoNotOptimize(sqlite3_column_text(st, col));
    ++rows;
  }
  sqlite3_finalize(st);
  return rows;
}

// Ends in a space so that callers can append their WHERE clause directly.
constexpr const char* kRawColumns =
    "SELECT id, title, content, summary, tags, people, event_date, todo, file_name, stored_name, "
    "mime_type, status, "
    "content_type, source_type, index_status, indexed_at, index_error, created_at, updated_at, "
    "origin, source_id, "
    "user_id FROM items ";

void BM_Get_Repository(benchmark::State& state) {
  auto& store = StoreOf(static_cast<int>(state.range(0)));
  // Called before the loop, so a switch of database is not timed.
  auto& repo = store.Repo();
  for (auto _ : state) benchmark::DoNotOptimize(repo.Get(store.MiddleId()));
}
void BM_Get_RawKeptOpen(benchmark::State& state) {
  auto& store = StoreOf(static_cast<int>(state.range(0)));
  const std::string sql = std::string(kRawColumns) + "WHERE id = ?1 AND user_id = ?2 LIMIT 1";
  for (auto _ : state)
    benchmark::DoNotOptimize(RawQuery(store.Raw(), sql.c_str(), {store.MiddleId(), kUser}));
}

// What every operation would pay without the pool of idle connections: open the file, apply
// the connection set-up, parse the schema, run the query, close.
void BM_Get_FreshConnection(benchmark::State& state) {
  auto& store = StoreOf(static_cast<int>(state.range(0)));
  // Called for its effect alone: it makes Db::DbPath() below name this store's file.
  store.Repo();
  const std::string sql = std::string(kRawColumns) + "WHERE id = ?1 AND user_id = ?2 LIMIT 1";
  for (auto _ : state) {
    Connection c(Db::DbPath());
    c.SetBusyTimeout(Db::kBusyTimeoutMs);
    // synchronous and temp_store last only as long as a connection, so a fresh one has to set them
    // again.
    c.Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY;");
    benchmark::DoNotOptimize(RawQuery(c.Handle(), sql.c_str(), {store.MiddleId(), kUser}));
  }
}

void BM_SearchFts_Repository(benchmark::State& state) {
  auto& repo = StoreOf(static_cast<int>(state.range(0))).Repo();
  for (auto _ : state) benchmark::DoNotOptimize(repo.SearchFts(kRareWord, 60));
}
void BM_SearchFts_RawKeptOpen(benchmark::State& state) {
  auto& store = StoreOf(static_cast<int>(state.range(0)));
  // The double quotes make the word an FTS string, matched as a phrase and not read as query
  // syntax.
  const std::string phrase = std::string("\"") + kRareWord + "\"";
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        RawQuery(store.Raw(),
                 "SELECT i.id FROM items_fts JOIN items i ON i.rowid = items_fts.rowid "
                 "WHERE items_fts MATCH ?1 AND i.user_id = ?2 ORDER BY items_fts.rank LIMIT ?3",
                 {phrase, kUser}, 60));
  }
}

void BM_SearchLike_Repository(benchmark::State& state) {
  auto& repo = StoreOf(static_cast<int>(state.range(0))).Repo();
  for (auto _ : state) benchmark::DoNotOptimize(repo.SearchLike(kRareWord, 60));
}
void BM_SearchLike_RawKeptOpen(benchmark::State& state) {
  auto& store = StoreOf(static_cast<int>(state.range(0)));
  // The leading wildcard rules out an index lookup for the match, so rows have to be read and
  // tested.
  const std::string pattern = std::string("%") + kRareWord + "%";
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        RawQuery(store.Raw(),
                 "SELECT id FROM items WHERE user_id = ?2 AND (title LIKE ?1 ESCAPE '\\' OR "
                 "summary LIKE ?1 ESCAPE '\\' OR content LIKE ?1 ESCAPE '\\' OR tags LIKE ?1 "
                 "ESCAPE '\\' OR todo LIKE ?1 ESCAPE '\\') ORDER BY created_at DESC LIMIT ?3",
                 {pattern, kUser}, 60));
  }
}

void BM_List_Repository(benchmark::State& state) {
  auto& repo = StoreOf(static_cast<int>(state.range(0))).Repo();
  for (auto _ : state) benchmark::DoNotOptimize(repo.List("", "", 50, 0));
}
// Two queries per iteration, the total and then a page of 50.
void BM_List_RawKeptOpen(benchmark::State& state) {
  auto& store = StoreOf(static_cast<int>(state.range(0)));
  const std::string page =
      std::string(kRawColumns) + "WHERE user_id = ?1 ORDER BY created_at DESC, id DESC LIMIT ?2";
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        RawQuery(store.Raw(), "SELECT COUNT(*) FROM items WHERE user_id = ?1", {kUser}));
    benchmark::DoNotOptimize(RawQuery(store.Raw(), page.c_str(), {kUser}, 50));
  }
}

void BM_ListChangedSince500_Repository(benchmark::State& state) {
  auto& repo = StoreOf(static_cast<int>(state.range(0))).Repo();
  // Nineteen days in is minute 27,360, so in the 100,000 store records from 27,361 on are later,
  // far more than the limit of 500. The 10,000 store ends before this date and would return
  // nothing, which is why RegisterAll leaves that size out.
  const Instant since = *ParseIsoToUtc("2023-01-20T00:00:00Z");
  for (auto _ : state) benchmark::DoNotOptimize(repo.ListChangedSince(since, 500));
}
void BM_ListChangedSince500_RawKeptOpen(benchmark::State& state) {
  auto& store = StoreOf(static_cast<int>(state.range(0)));
  const std::string sql =
      std::string(kRawColumns) +
      "WHERE user_id = ?1 AND updated_at > ?2 ORDER BY updated_at ASC, id ASC LIMIT ?3";
  for (auto _ : state) {
    // The bound is passed as text, so it must have the same layout as the stored times for the
    // comparison to follow time order.
    benchmark::DoNotOptimize(
        RawQuery(store.Raw(), sql.c_str(), {kUser, "2023-01-20T00:00:00.000000Z"}, 500));
  }
}

// Registered size by size, so that each store is filled once and every case of one size runs
// against it before the next is made; a pair of lines reads as (store, raw baseline).
void RegisterAll() {
  using Fn = void (*)(benchmark::State&);
  struct Pair {
    const char* name;
    Fn store, raw;
    // Whether the pair runs at 10,000 and at 100,000 records.
    bool small, large;
  } pairs[] = {
      {"Get", BM_Get_Repository, BM_Get_RawKeptOpen, true, false},
      {"SearchFts", BM_SearchFts_Repository, BM_SearchFts_RawKeptOpen, true, true},
      {"SearchLike", BM_SearchLike_Repository, BM_SearchLike_RawKeptOpen, true, true},
      {"List", BM_List_Repository, BM_List_RawKeptOpen, true, true},
      {"ListChangedSince500", BM_ListChangedSince500_Repository, BM_ListChangedSince500_RawKeptOpen,
       false, true},
  };
  for (int n : {10000, 100000}) {
    for (const auto& p : pairs) {
      if (!(n == 10000 ? p.small : p.large)) continue;
      benchmark::RegisterBenchmark((std::string(p.name) + "/store").c_str(), p.store)->Arg(n);
      benchmark::RegisterBenchmark((std::string(p.name) + "/raw_kept_open").c_str(), p.raw)->Arg(n);
      // Added beside the Get pair only, and so only at the sizes that pair runs at: 10,000.
      if (p.store == BM_Get_Repository) {
        benchmark::RegisterBenchmark("Get/fresh_connection", BM_Get_FreshConnection)->Arg(n);
      }
    }
  }
}

}  // namespace
}  // namespace engram

int main(int argc, char** argv) {
  // Registering only records functions and sizes. Stores are filled when a case first runs, so
  // sizes that the filter leaves out cost nothing.
  engram::RegisterAll();
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows; anything left over ends the run before a store is
  // made.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
