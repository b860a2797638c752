// The reminder_state table. Every statement joins the row to its record and the record to the
// scope user, so a user never reads or changes the reminders of another user's records (rows
// are keyed by record id alone). Nobody signed in: nothing is read or written.

#include <exception>
#include <map>
#include <string>
#include <vector>

#include "memory/memory_service.h"
#include "reminders/reminder_service.h"
#include "storage/db.h"
#include "storage/item_repository.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {

namespace {

// A null column and a text that Db::ParseUtc cannot read both come back as no time. The readers
// rely on this: DueTodos treats such a next time as not due, and DoneSince puts the current time
// in place of such a closing time.
std::optional<Instant> ReadTime(const Statement& st, int col) {
  if (st.IsNull(col)) return std::nullopt;
  return Db::ParseUtc(st.Text(col));
}

void LogFailure(const char* prefix, const std::exception& e) {
  LogInfo(std::string(prefix) + e.what());
}

}  // namespace

namespace {

// ReadState reads these columns by position, so a column added, removed or moved here needs the
// same change in its indices. The r. prefix means that each query using the list must give
// reminder_state the alias r.
constexpr const char* kStateColumns =
    "r.item_id, r.next_at, r.snoozed_until, r.done_at, r.mode, r.interval_minutes, "
    "r.reminded_count, r.last_decision, r.paused";
// The open to-dos, as the record store reads them (the partial index on to-dos has the same
// condition).
constexpr const char* kOpenTodo = "(i.todo IS NOT NULL AND trim(i.todo) <> '')";

// Snooze and Drop can insert a row without naming an interval or a count, so a null in either is
// expected here. A null interval reads as the fallback interval in force at the time of reading,
// and a null count as 0.
ReminderService::State ReadState(const Statement& st, int fallback_interval) {
  ReminderService::State s;
  s.ItemId = st.Text(0);
  s.NextAt = ReadTime(st, 1);
  s.SnoozedUntil = ReadTime(st, 2);
  s.DoneAt = ReadTime(st, 3);
  s.Mode = st.OptText(4);
  s.IntervalMinutes = st.IsNull(5) ? fallback_interval : static_cast<int>(st.Int64(5));
  s.RemindedCount = st.IsNull(6) ? 0 : static_cast<int>(st.Int64(6));
  s.LastDecision = st.OptText(7);
  s.Paused = st.OptText(8);
  return s;
}

// The records of the ids in the order of the ids; ids whose record is gone are left out.
std::vector<Item> InOrder(const ItemRepository& repo, const std::vector<std::string>& ids) {
  std::map<std::string, Item> by_id;
  // The key is copied from item.Id before the record itself is moved, because a pair builds its
  // first member before its second.
  for (auto& item : repo.GetByIds(ids)) by_id.emplace(item.Id, std::move(item));
  std::vector<Item> items;
  items.reserve(ids.size());
  for (const auto& id : ids) {
    // The record is moved out of the map, so the ids must not repeat: a second lookup of the same
    // id would still succeed but hand over an emptied record.
    if (auto it = by_id.find(id); it != by_id.end()) items.push_back(std::move(it->second));
  }
  return items;
}

}  // namespace

// Closed, snoozed and paused rows are all included, so a caller that wants only open reminders has
// to filter them. When reading fails midway, the rows read up to then are returned and the failure
// is only logged.
std::map<std::string, ReminderService::State> ReminderService::LoadStates() {
  std::map<std::string, State> states;
  try {
    auto uid = Scope();
    if (!uid) return states;
    auto c = Db::Open();
    auto st = c.Prepare(std::string("SELECT ") + kStateColumns +
                        " FROM reminder_state r JOIN items i ON i.id = r.item_id "
                        "WHERE i.user_id = :uid");
    st.Bind(":uid", *uid);
    while (st.Step()) {
      State s = ReadState(st, FallbackIntervalMinutes());
      states[s.ItemId] = std::move(s);
    }
  } catch (const std::exception& e) {
    LogFailure("Reminder states not read: ", e);
  }
  return states;
}

// The statement is prepared once and run for each id. An id without a row, or whose record is not
// the scope user's, is missing from the result, so callers must look ids up rather than assume an
// entry.
std::map<std::string, ReminderService::State> ReminderService::LoadStates(
    const std::vector<std::string>& ids) {
  std::map<std::string, State> states;
  try {
    auto uid = Scope();
    if (!uid || ids.empty()) return states;
    auto c = Db::Open();
    auto st = c.Prepare(std::string("SELECT ") + kStateColumns +
                        " FROM reminder_state r JOIN items i ON i.id = r.item_id "
                        "WHERE r.item_id = :id AND i.user_id = :uid");
    for (const auto& id : ids) {
      // Reset takes the statement back to its start, so that the values of the next id can be
      // bound and run.
      st.Reset();
      st.Bind(":id", id).Bind(":uid", *uid);
      if (st.Step()) {
        State s = ReadState(st, FallbackIntervalMinutes());
        states[s.ItemId] = std::move(s);
      }
    }
  } catch (const std::exception& e) {
    LogFailure("Reminder states not read: ", e);
  }
  return states;
}

// Having any row counts as planned, even a closed one or one that only a snooze created, so a
// finished to-do is not planned again. Failures are not caught here, unlike in the operations that
// write rows: they reach the caller.
std::vector<Item> ReminderService::UnplannedTodos(int limit) {
  auto uid = Scope();
  if (!uid) return {};
  std::vector<std::string> ids;
  {
    // The inner block ends the life of the statement and the connection before InOrder reads the
    // records through the repository.
    auto c = Db::Open();
    auto st =
        c.Prepare(std::string("SELECT i.id FROM items i WHERE i.user_id = :uid AND ") + kOpenTodo +
                  " AND NOT EXISTS (SELECT 1 FROM reminder_state r WHERE r.item_id = i.id) "
                  "ORDER BY i.created_at DESC LIMIT :n");
    st.Bind(":uid", *uid).Bind(":n", limit);
    while (st.Step()) ids.push_back(st.Text(0));
  }
  return InOrder(memory_->Repo(), ids);
}

// For a paused reminder next_at holds the time of the next offer to the AI, which is why one query
// serves both cases and only the test on paused differs. Rows are added to states without clearing
// it, so calls for due and for paused to-dos can share one map. It may also hold an id whose
// record was gone by the time InOrder read it. Failures reach the caller.
std::vector<Item> ReminderService::DueTodos(Instant now, bool paused,
                                            std::map<std::string, State>& states) {
  auto uid = Scope();
  if (!uid) return {};
  std::vector<std::string> ids;
  {
    auto c = Db::Open();
    // Times are written in one fixed format, so text order is time order; each row is checked
    // again as a time below (a text that does not read as one is never due).
    auto st = c.Prepare(std::string("SELECT ") + kStateColumns +
                        " FROM reminder_state r JOIN items i ON i.id = r.item_id "
                        "WHERE r.done_at IS NULL AND r.next_at <= :now AND r.paused IS " +
                        (paused ? "NOT NULL" : "NULL") + " AND i.user_id = :uid AND " + kOpenTodo +
                        " ORDER BY i.created_at DESC");
    st.Bind(":now", Db::Iso(now)).Bind(":uid", *uid);
    while (st.Step()) {
      State s = ReadState(st, FallbackIntervalMinutes());
      if (!s.NextAt || *s.NextAt > now) continue;
      // A snooze can leave next_at in the past, so the query alone is not enough. With next_at
      // 10:00 and a snooze until 11:00, the row is found at 10:30 but skipped here; at 11:00 it is
      // due.
      if (s.SnoozedUntil && *s.SnoozedUntil > now) continue;
      ids.push_back(s.ItemId);
      states[s.ItemId] = std::move(s);
    }
  }
  return InOrder(memory_->Repo(), ids);
}

// Each plan is inserted through a SELECT on items, so an id that is unknown or belongs to another
// user writes nothing. An existing open row keeps its count and its snooze. A failure ends the
// loop, and a new to-do whose plan was not written still has no row, so UnplannedTodos offers it
// again.
void ReminderService::SavePlans(const std::map<std::string, Plan>& plans, Instant now) {
  try {
    auto uid = Scope();
    if (!uid || plans.empty()) return;
    auto c = Db::Open();
    // A row closed meanwhile stays closed.
    auto st = c.Prepare(
        "INSERT INTO reminder_state (item_id, next_at, mode, interval_minutes, planned_at, "
        "last_decision) "
        "SELECT i.id, :next, :mode, :interval, :planned, :decision FROM items i "
        "WHERE i.id = :id AND i.user_id = :uid "
        "ON CONFLICT(item_id) DO UPDATE SET next_at = excluded.next_at, mode = excluded.mode, "
        "interval_minutes = excluded.interval_minutes, planned_at = excluded.planned_at, "
        "last_decision = excluded.last_decision WHERE reminder_state.done_at IS NULL");
    const std::string planned = Db::Iso(now);
    for (const auto& [id, plan] : plans) {
      st.Reset();
      st.Bind(":id", id)
          .Bind(":uid", *uid)
          .Bind(":next", Db::Iso(plan.FirstAt))
          .Bind(":mode", plan.Mode);
      st.Bind(":interval", plan.IntervalMinutes).Bind(":planned", planned);
      st.Bind(":decision", plan.Reason);
      st.Run();
    }
  } catch (const std::exception& e) {
    LogFailure("Reminder plans not saved: ", e);
  }
}

// The count is raised inside the statement, not read and written back, so no increment is lost
// between two writers. A null count becomes 1. An id without a row is passed over, and an id given
// twice is counted twice.
void ReminderService::MarkReminded(const std::vector<std::string>& ids) {
  try {
    auto uid = Scope();
    if (!uid || ids.empty()) return;
    auto c = Db::Open();
    auto st = c.Prepare(
        "UPDATE reminder_state SET reminded_count = COALESCE(reminded_count, 0) + 1 "
        "WHERE item_id = :id AND item_id IN (SELECT id FROM items WHERE id = :id AND user_id = "
        ":uid)");
    for (const auto& id : ids) {
      st.Reset();
      st.Bind(":id", id).Bind(":uid", *uid);
      st.Run();
    }
  } catch (const std::exception& e) {
    LogFailure("Reminder counts not raised: ", e);
  }
}

// Sets a new time and ends a pause, creating the row if there is none. Mode, count and snooze stay
// as they are, so a time that falls inside a snooze takes effect only when the snooze ends. A
// closed reminder is not reopened, because done_at is left alone. The interval is stored as given;
// clamping is up to the caller.
void ReminderService::SetNext(const std::string& id, Instant at, int interval_minutes,
                              const std::string& decision) {
  try {
    auto uid = Scope();
    if (!uid) return;
    auto c = Db::Open();
    auto st = c.Prepare(
        "INSERT INTO reminder_state (item_id, next_at, interval_minutes, last_decision) "
        "SELECT i.id, :next, :interval, :decision FROM items i WHERE i.id = :id AND i.user_id = "
        ":uid "
        "ON CONFLICT(item_id) DO UPDATE SET next_at = excluded.next_at, "
        "interval_minutes = excluded.interval_minutes, last_decision = excluded.last_decision, "
        "paused = NULL");
    st.Bind(":id", id)
        .Bind(":uid", *uid)
        .Bind(":next", Db::Iso(at))
        .Bind(":interval", interval_minutes);
    st.Bind(":decision", decision);
    st.Run();
  } catch (const std::exception& e) {
    LogFailure("Reminder not rescheduled: ", e);
  }
}

// A to-do that was never planned gets a row that is closed from the start, which also keeps
// UnplannedTodos from offering it. Call this while the record still has its to-do text: once that
// is cleared, the snapshot can only take the title.
void ReminderService::Drop(const std::string& id, const std::string& reason) {
  try {
    auto uid = Scope();
    if (!uid) return;
    std::optional<std::string> snapshot;
    if (auto item = memory_->Repo().Get(id)) {
      // The snapshot is the text that DoneSince lists later, when the record's to-do may be gone.
      // A blank to-do falls back to the title.
      snapshot = (item->Todo && !IsBlank(*item->Todo)) ? *item->Todo : item->Title;
    }
    auto c = Db::Open();
    auto st = c.Prepare(
        "INSERT INTO reminder_state (item_id, done_at, last_decision, title_snapshot) "
        "SELECT i.id, :done, :reason, :snapshot FROM items i WHERE i.id = :id AND i.user_id = :uid "
        "ON CONFLICT(item_id) DO UPDATE SET done_at = excluded.done_at, "
        "last_decision = excluded.last_decision, title_snapshot = excluded.title_snapshot, "
        "paused = NULL");
    st.Bind(":id", id).Bind(":uid", *uid).Bind(":done", Db::Iso(Now())).Bind(":reason", reason);
    st.Bind(":snapshot", snapshot);
    st.Run();
    // The row of a deleted record belongs to nobody any more; it is closed too, so that a record
    // that comes back under the same id does not revive a stale plan.
    auto orphan = c.Prepare(
        "UPDATE reminder_state SET done_at = :done, last_decision = :reason "
        "WHERE item_id = :id AND done_at IS NULL AND NOT EXISTS (SELECT 1 FROM items WHERE id = "
        ":id)");
    // No user is bound here, since without a record there is nothing that ties the row to one. An
    // orphan that is already closed keeps its first closing time and reason.
    orphan.Bind(":id", id).Bind(":done", Db::Iso(Now())).Bind(":reason", reason);
    orphan.Run();
  } catch (const std::exception& e) {
    LogFailure("Reminder not closed: ", e);
  }
}

// Only an existing open row can be paused; nothing is inserted. The count and the interval are
// kept for when reminding goes on. SetNext, Snooze and Drop each end the pause by clearing paused.
void ReminderService::Pause(const std::string& id, Instant retry_at, const std::string& paused,
                            const std::string& decision) {
  try {
    auto uid = Scope();
    if (!uid) return;
    auto c = Db::Open();
    auto st = c.Prepare(
        "UPDATE reminder_state SET next_at = :next, paused = :paused, last_decision = :decision "
        "WHERE item_id = :id AND done_at IS NULL "
        "AND item_id IN (SELECT id FROM items WHERE id = :id AND user_id = :uid)");
    st.Bind(":id", id).Bind(":uid", *uid).Bind(":next", Db::Iso(retry_at));
    st.Bind(":paused", paused).Bind(":decision", decision);
    st.Run();
  } catch (const std::exception& e) {
    LogFailure("Reminder not paused: ", e);
  }
}

// A reminder closed exactly at since is included, and equal closing times are ordered by id so
// that the list is stable. The join leaves out rows whose record is deleted, among them the
// orphans that Drop closes.
std::vector<ReminderService::Done> ReminderService::DoneSince(Instant since) {
  std::vector<Done> done;
  try {
    auto uid = Scope();
    if (!uid) return done;
    auto c = Db::Open();
    auto st = c.Prepare(
        "SELECT r.item_id, r.title_snapshot, r.done_at, r.last_decision FROM reminder_state r "
        "JOIN items i ON i.id = r.item_id "
        "WHERE i.user_id = :uid AND r.done_at IS NOT NULL AND r.done_at >= :since "
        "ORDER BY r.done_at DESC, r.item_id");
    st.Bind(":uid", *uid).Bind(":since", Db::Iso(since));
    while (st.Step()) {
      Done d;
      d.ItemId = st.Text(0);
      d.Text = st.Text(1);
      d.DoneAt = Db::ParseUtc(st.Text(2)).value_or(Now());
      d.How = st.OptText(3);
      done.push_back(std::move(d));
    }
  } catch (const std::exception& e) {
    LogFailure("Done reminders not read: ", e);
  }
  return done;
}

void ReminderService::Snooze(const std::vector<std::string>& ids, int minutes) {
  try {
    auto uid = Scope();
    if (!uid || ids.empty()) return;
    // Zero and negative minutes become 1, so the snooze always ends after now.
    if (minutes < 1) minutes = 1;
    const Instant until = Now() + std::chrono::minutes(minutes);
    auto c = Db::Open();
    // A to-do that was never planned gets its next time with the snooze, so that it comes back
    // when the snooze ends; a next time that reads as nothing is replaced the same way. A paused
    // reminder is the user's to hold back now: it comes back when the snooze ends.
    auto st = c.Prepare(
        "INSERT INTO reminder_state (item_id, snoozed_until, next_at) "
        "SELECT i.id, :until, :until FROM items i WHERE i.id = :id AND i.user_id = :uid "
        "ON CONFLICT(item_id) DO UPDATE SET snoozed_until = excluded.snoozed_until, "
        "next_at = CASE WHEN reminder_state.next_at IS NULL OR trim(reminder_state.next_at) = '' "
        "OR reminder_state.paused IS NOT NULL "
        "THEN excluded.next_at ELSE reminder_state.next_at END, paused = NULL");
    // All ids share one end time. An open reminder keeps a later next_at: snoozed until 10:00, one
    // planned for 09:00 comes back at 10:00, while one planned for 12:00 still waits until 12:00.
    const std::string until_text = Db::Iso(until);
    for (const auto& id : ids) {
      st.Reset();
      st.Bind(":id", id).Bind(":uid", *uid).Bind(":until", until_text);
      st.Run();
    }
  } catch (const std::exception& e) {
    LogFailure("Reminders not snoozed: ", e);
  }
}

}  // namespace engram
