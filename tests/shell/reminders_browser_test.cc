// The reminders view in headless Chromium against the real executable with reminders on:
// tests/browser/reminders.test.mjs captures two to-dos through the page, waits for their plan
// in the reminders view, snoozes one and marks the other done. reminder_notice.test.mjs finds
// two due reminders, which no desktop notification can show (the app runs headless), in the
// open page and answers them there.

#include <gtest/gtest.h>

#include <filesystem>

#include "browser_run.h"
#include "doubles/fake_ai_server.h"
#include "seeded_data_dir.h"
#include "settings/app.h"
#include "storage/db.h"
#include "storage/item_repository.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/json.h"

namespace engram::testing {
namespace {

TEST(RemindersBrowser, ListsSnoozesAndCompletesCapturedTodos) {
  if (std::string why = BrowserSkipReason(); !why.empty()) GTEST_SKIP() << why;

  TempDir dir;
  std::string data_dir = (dir.path() / "data").string();
  // Extraction answers with a tag (the reminder's group); the to-do comes from the note's own
  // "Todo:" line. Planning gets no plan from this answer and falls back to its own.
  FakeAiServer ai;
  ai.SetDefaultChat(FakeAiServer::Chat(R"({"tags":["home"],"people":[]})"));
  EnsurePrivateDirectory(data_dir);
  SeedSession(data_dir);
  WriteSettings(data_dir, ai.BaseUrl(), Json{{"ReminderEnabled", true}});

  ExpectPageScriptPassesOnEngram("reminders.test.mjs", data_dir, dir.path() / "node.log");
}

// Two to-dos of the seeded user whose reminders are due, as an earlier run would have planned
// them.
void SeedDueTodos(const std::string& data_dir) {
  App::ResetForTesting();
  App::SetDataDir(data_dir);
  Db::Initialize(data_dir);
  ItemRepository repo;
  repo.SetScopeUserId("user-1");
  const Instant now = Db::UtcNowFloored();
  int n = 0;
  for (const char* todo : {"Call the bank about the card", "Pay the electricity bill"}) {
    Item item;
    item.Id = "due-" + std::to_string(++n);
    item.Title = todo;
    item.Content = todo;
    item.Todo = todo;
    item.Status = kStatusReady;
    item.UserId = "user-1";
    item.CreatedAt = item.UpdatedAt = now - std::chrono::hours(n);
    repo.Insert(item);
    auto c = Db::Open();
    auto st = c.Prepare(
        "INSERT INTO reminder_state (item_id, next_at, mode, interval_minutes) "
        "VALUES (:id, :next, 'nudge', 30)");
    st.Bind(":id", item.Id).Bind(":next", Db::Iso(now - std::chrono::minutes(1)));
    st.Run();
  }
  Db::ResetForTesting();
  App::ResetForTesting();
}

TEST(RemindersBrowser, DueRemindersReachTheOpenPage) {
  if (std::string why = BrowserSkipReason(); !why.empty()) GTEST_SKIP() << why;

  TempDir dir;
  std::string data_dir = (dir.path() / "data").string();
  EnsurePrivateDirectory(data_dir);
  SeedSession(data_dir);
  SeedDueTodos(data_dir);
  // Rules mode: no AI.
  WriteSettings(data_dir, "", Json{{"ReminderEnabled", true}, {"ApiKey", ""}});

  ExpectPageScriptPassesOnEngram("reminder_notice.test.mjs", data_dir, dir.path() / "node.log");
}

}  // namespace
}  // namespace engram::testing
