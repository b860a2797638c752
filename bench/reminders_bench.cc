// Reminders with 1,000 open to-dos of one user, the AI off (rules mode: planning takes its
// fallback plans at once, so the AI's own time is not in the figures).
//
// PlanningPass/0: one reminder run over to-dos that have no reminder yet (plans the first
// batch, fires it into the headless notification center, judges it).
// PlanningPass/1: one reminder run once every to-do is planned and none is due (the timer's
// usual tick).
// Replan: one re-planning of the scheduled notifications (the open reminders read, the
// 60 earliest scheduled anew).
//
// Beside each, in the same iteration, the baseline: the same open to-dos listed with one SQL
// query on a kept-open raw connection, every column read. Counters: op_ms, sql_ms and ratio
// (op / sql; target at most 5).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory/memory_service.h"
#include "platform/notification_center.h"
#include "reminders/reminder_notifications.h"
#include "reminders/reminder_service.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "storage/db.h"
#include "storage/item_repository.h"
#include "storage/sqlite.h"
#include "util/files.h"
#include "util/log.h"

namespace engram {
namespace {

namespace fs = std::filesystem;
using Millis = std::chrono::duration<double, std::milli>;
constexpr int kTodos = 1000;
constexpr const char* kUser = "bench-user";

// The same columns and condition the record store reads open to-dos with.
constexpr const char* kListSql =
    "SELECT id, title, content, summary, tags, people, event_date, todo, file_name, stored_name, "
    "mime_type, "
    "status, content_type, source_type, index_status, indexed_at, index_error, created_at, "
    "updated_at, "
    "origin, source_id, user_id FROM items WHERE user_id = ?1 AND (todo IS NOT NULL AND trim(todo) "
    "<> '') "
    "ORDER BY created_at DESC";

class Rig {
 public:
  Rig() : dir_(fs::temp_directory_path() / "engram-reminders-bench") {
    fs::remove_all(dir_);
    EnsurePrivateDirectory(dir_.string());
    App::ResetForTesting();
    Db::ResetForTesting();
    Db::Initialize(dir_.string());
    App::SetDataDir(dir_.string());
    SetLogPath((dir_ / "bench.log").string());
    auto config = std::make_shared<AppConfig>();
    config->Update([](Settings& s) {
      s.AiUseProxy = false;
      s.ApiKey = "";
    });
    App::SetConfig(config);
    MemoryServiceOptions o;
    o.current_user = [] { return std::optional<std::string>(kUser); };
    memory_ = std::make_shared<MemoryService>(dir_.string(), config, o);
    memory_->Repo().SetScopeUserId(kUser);
    App::SetMemory(memory_);
    Fill();
    reminders_ = std::make_shared<ReminderService>(memory_);
    App::SetReminder(reminders_, reminders_);
    center_ = std::make_shared<HeadlessNotificationCenter>();
    notifications_ = std::make_shared<ReminderNotifications>(center_);
    reminders_->AddDueHandler(
        [this](const std::vector<ReminderGroup>& groups) { notifications_->ShowReminder(groups); });
    if (sqlite3_open_v2(Db::DbPath().c_str(), &raw_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open the raw connection");
    sqlite3_busy_timeout(raw_, Db::kBusyTimeoutMs);
  }
  ~Rig() {
    sqlite3_close_v2(raw_);
    reminders_->Dispose();
    memory_->StopBackground();
    memory_->WaitForBackgroundWork(std::chrono::seconds(20));
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  ReminderService& Reminders() { return *reminders_; }
  ReminderNotifications& Notifications() { return *notifications_; }

  // No reminder state: every to-do is new.
  void ClearStates() { Exec("DELETE FROM reminder_state"); }
  // Every to-do planned, the earliest an hour ahead, one a minute after another.
  void PlanAll() {
    ClearStates();
    const Instant first = NowUtc() + std::chrono::hours(1);
    Connection c(Db::DbPath());
    c.SetBusyTimeout(Db::kBusyTimeoutMs);
    Transaction tx(c);
    auto st = c.Prepare(
        "INSERT INTO reminder_state (item_id, next_at, mode, interval_minutes, reminded_count, "
        "last_decision) "
        "SELECT id, :next, 'nudge', 30, 0, 'plan: bench' FROM items WHERE id = :id");
    for (int i = 0; i < kTodos; ++i) {
      st.Reset();
      st.Bind(":id", Id(i)).Bind(":next", Db::Iso(first + std::chrono::minutes(i)));
      st.Run();
    }
    tx.Commit();
  }

  // The baseline: the open to-dos with one query; gives the number of rows read.
  int ListWithOneQuery() {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw_, kListSql, -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(raw_));
    sqlite3_bind_text(st, 1, kUser, -1, SQLITE_STATIC);
    std::vector<std::vector<std::string>> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      const int n = sqlite3_column_count(st);
      row.reserve(n);
      for (int c = 0; c < n; ++c) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        row.emplace_back(text ? text : "");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(rows.data());
    return static_cast<int>(rows.size());
  }

 private:
  static std::string Id(int i) { return "todo-" + std::to_string(100000 + i); }

  void Fill() {
    const Instant base = NowUtc() - std::chrono::hours(24 * 90);
    for (int i = 0; i < kTodos; ++i) {
      Item item;
      item.Id = Id(i);
      item.Title = "Errand " + std::to_string(i);
      item.Content = "Pick up the parcel at the post office before it goes back. Number " +
                     std::to_string(i) + ".";
      item.Summary = "Pick up the parcel at the post office.";
      item.Tags = {i % 3 == 0 ? "errands" : (i % 3 == 1 ? "home" : "work")};
      item.Todo = "pick up parcel " + std::to_string(i);
      if (i % 4 == 0) item.EventDate = "2027-01-" + std::to_string(10 + i % 18);
      item.Status = kStatusReady;
      item.CreatedAt = item.UpdatedAt = base + std::chrono::minutes(i);
      memory_->Repo().Insert(item);
    }
  }

  void Exec(const char* sql) {
    Connection c(Db::DbPath());
    c.SetBusyTimeout(Db::kBusyTimeoutMs);
    c.Exec(sql);
  }

  fs::path dir_;
  std::shared_ptr<MemoryService> memory_;
  std::shared_ptr<ReminderService> reminders_;
  std::shared_ptr<HeadlessNotificationCenter> center_;
  std::shared_ptr<ReminderNotifications> notifications_;
  sqlite3* raw_ = nullptr;
};

Rig& Shared() {
  static Rig rig;
  return rig;
}

// Times op and the baseline in the same iteration; the manual time is op's.
template <typename Prepare, typename Op>
void Measure(benchmark::State& state, Prepare prepare, Op op) {
  Rig& rig = Shared();
  double op_total = 0, sql_total = 0;
  int rows = 0;
  for (auto _ : state) {
    prepare(rig);
    auto t0 = std::chrono::steady_clock::now();
    op(rig);
    auto t1 = std::chrono::steady_clock::now();
    rows = rig.ListWithOneQuery();
    auto t2 = std::chrono::steady_clock::now();
    op_total += Millis(t1 - t0).count();
    sql_total += Millis(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["op_ms"] = op_total / n;
  state.counters["sql_ms"] = sql_total / n;
  state.counters["ratio"] = sql_total > 0 ? op_total / sql_total : 0;
  state.counters["todos"] = rows;
}

void PlanningPass(benchmark::State& state) {
  const bool planned = state.range(0) == 1;
  Measure(
      state,
      [planned](Rig& rig) {
        if (planned) {
          static bool once = (rig.PlanAll(), true);
          benchmark::DoNotOptimize(once);
        } else {
          rig.ClearStates();
        }
      },
      [](Rig& rig) { rig.Reminders().RunOnceAsync(); });
}
BENCHMARK(PlanningPass)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void Replan(benchmark::State& state) {
  Measure(
      state,
      [](Rig& rig) {
        static bool once = (rig.PlanAll(), true);
        benchmark::DoNotOptimize(once);
      },
      [](Rig& rig) { rig.Notifications().Reconcile(&rig.Reminders()); });
}
BENCHMARK(Replan)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace engram

BENCHMARK_MAIN();
