/*
 * Turns open to-dos into desktop notifications in two ways: one shown at once for the groups
 * handed in, and a plan of timed ones the notification centre holds for later. The plan is never
 * patched: Reconcile reads the service's active items, EntriesFor filters and sorts them, and
 * ReplaceScheduled removes the pending requests carrying the scheduled prefix and adds the new
 * set. The periodic timer, the Done answer and the snooze answer all end in Reconcile. Centre
 * calls report through callbacks, so what a callback needs is captured by value, and an atomic
 * flag keeps two replacements from overlapping.
 */
#include "reminders/reminder_notifications.h"

#include <algorithm>
#include <random>

#include "memory/memory_service.h"
#include "reminders/reminder_service.h"
#include "settings/app.h"
#include "storage/item_repository.h"
#include "util/log.h"

namespace engram {
namespace {

std::string NewGuid() {
  // One generator per thread, so concurrent callers need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    // Hyphens go in before digits 8, 12, 16 and 20, which gives groups of 8-4-4-4-12 and 36
    // characters in all.
    if (i == 8 || i == 12 || i == 16 || i == 20) s += '-';
    s += hex[rng() & 15];
  }
  return s;
}

// Code points of a UTF-8 text, counted by their lead bytes.
std::size_t CutPoint(const std::string& s, std::size_t max) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // The offset returned is that of a lead byte, so cutting there never splits a character. For
    // "aéb" and max 2, 'a' is at 0 and 'é' takes bytes 1 and 2, so the result is 3.
    if (count == max) return i;
    ++count;
  }
  return s.size();
}

std::string TextOf(const std::optional<std::string>& preferred, const std::string& fallback) {
  return preferred ? *preferred : fallback;
}

}  // namespace

ReminderNotifications::ReminderNotifications(std::shared_ptr<NotificationCenter> center,
                                             std::shared_ptr<Clock> clock)
    : center_(std::move(center)), clock_(std::move(clock)) {}

// The timer's callback uses this object, so the timer is cancelled before the members go away.
ReminderNotifications::~ReminderNotifications() {
  std::lock_guard lock(timer_mutex_);
  timer_.Cancel();
}

// Calling this again replaces the earlier timer, so at most one periodic re-plan is held.
void ReminderNotifications::Start(std::chrono::steady_clock::duration first,
                                  std::chrono::steady_clock::duration every) {
  std::lock_guard lock(timer_mutex_);
  timer_.Cancel();
  timer_ = TimerService::Shared().SchedulePeriodic(first, every, [this] { SafeReconcile(); });
}

// Keeps a failed re-plan from throwing into the timer that runs it; the next tick tries again.
void ReminderNotifications::SafeReconcile() {
  try {
    Reconcile(App::Reminder().get());
  } catch (const std::exception& e) {
    LogInfo(std::string("Re-planning reminder notifications failed: ") + e.what());
  }
}

void ReminderNotifications::Bootstrap() {
  center_->SetCategories(
      {{kCategory, {{kDoneAction, "Done", true}, {kSnoozeAction, "Snooze 10 min", false}}}});
  center_->SetResponseHandler(
      [this](const NotificationResponse& response, std::function<void()> completion) {
        try {
          // Stays empty when the notification names no record; Done is then ignored, while snooze
          // still works because it needs no id.
          std::string id;
          auto it = response.request.content.user_info.find(kRecordKey);
          if (it != response.request.content.user_info.end()) id = it->second;
          LogInfo("Notification answered: " + response.action + " for " +
                  (id.empty() ? "(no record)" : id));
          // An answer that opens the application brings the window forward first; the plain
          // click ("Open") also shows the to-do it names.
          if (response.foreground) {
            if (auto show = App::ShowWindow()) {
              show(response.action == NotificationResponse::kDefaultAction ? id : std::string());
            }
          }
          auto service = App::Reminder();
          if (response.action == kDoneAction && !id.empty()) {
            MarkReminderDone(service.get(), id);
          } else if (response.action == kSnoozeAction) {
            // Snooze covers every reminder the service collects, not just the record named in the
            // notification.
            SnoozeAllReminders(service.get(), kSnoozeMinutes);
          }
        } catch (const std::exception& e) {
          LogInfo(std::string("Notification answer failed: ") + e.what());
        }
        // Runs after the catch, so the centre gets its completion call even when handling the
        // answer failed.
        if (completion) completion();
      });
}

void ReminderNotifications::RequestAuthorization() {
  // The exchange lets only the first caller ask; later calls return at once, even while the first
  // is still waiting.
  if (asked_.exchange(true)) return;
  center_->RequestAuthorization([this](bool granted, std::optional<std::string> error) {
    if (error) LogInfo("Notification permission error: " + *error);
    LogInfo(std::string("Notification permission: ") + (granted ? "granted" : "not granted"));
    // The settings are read after the answer, whether granted or not, so listeners receive the
    // status the centre reports at that point.
    center_->GetSettings([this](NotificationSettings s) {
      LogInfo(std::string("Notification settings: ") + NotificationAuthorizationName(s.status) +
              ", alert " + (s.alert ? "on" : "off") + ", sound " + (s.sound ? "on" : "off") +
              ", badge " + (s.badge ? "on" : "off"));
      try {
        status_changed_.Raise(s.status);
      } catch (const std::exception& e) {
        LogInfo(std::string("Handling the notification status failed: ") + e.what());
      }
    });
  });
}

// Makes one display line: each tab or line break becomes a space, the ends are stripped, and null
// or blank text gives "". Runs of spaces inside are kept. The limit counts code points and
// excludes the ellipsis, so a cut result can be max + 1 long.
std::string ReminderNotifications::Trim(const std::optional<std::string>& text, std::size_t max) {
  std::string s = text.value_or("");
  for (char& c : s)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  std::size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  s = s.substr(b, s.find_last_not_of(' ') - b + 1);
  std::size_t cut = CutPoint(s, max);
  if (cut < s.size()) s = s.substr(0, cut) + "…";
  return s;
}

std::string ReminderNotifications::BuildBody(const std::vector<ReminderItem>& items) {
  std::string body;
  for (std::size_t i = 0; i < items.size() && i < static_cast<std::size_t>(kBodyLines); ++i) {
    if (i) body += '\n';
    body += "• " + Trim(TextOf(items[i].Item.Todo, items[i].Item.Title), 42);
  }
  // With two items more than kBodyLines, the last line reads "… and 2 more".
  if (items.size() > static_cast<std::size_t>(kBodyLines)) {
    body += "\n… and " + std::to_string(items.size() - kBodyLines) + " more";
  }
  return body;
}

void ReminderNotifications::ShowReminder(
    const std::vector<ReminderGroup>& groups,
    std::function<void(const std::vector<ReminderGroup>&)> not_shown) {
  // Items without an id are dropped, since the notification must name a record; if none remain,
  // nothing is shown and not_shown is not called.
  std::vector<ReminderItem> items;
  for (const auto& g : groups)
    for (const auto& i : g.Items)
      if (!i.Item.Id.empty()) items.push_back(i);
  if (items.empty()) return;
  NotificationRequest request;
  request.id = kImmediatePrefix + NewGuid();
  request.content.title = "Reminder: " + std::to_string(items.size()) + " open to-do(s)";
  request.content.body = BuildBody(items);
  request.content.category = kCategory;
  request.content.thread = kThread;
  // The request carries a single id, so a click or Done on a notification for several to-dos acts
  // on the first one.
  request.content.user_info[kRecordKey] = items.front().Item.Id;
  std::size_t n = items.size();
  // Read before Add and captured, so the log line and the fallback below both go by the same
  // value.
  const bool on_screen = center_->ShowsOnScreen();
  center_->Add(request, [n, on_screen, groups,
                         not_shown = std::move(not_shown)](std::optional<std::string> error) {
    if (error) {
      LogInfo("Showing reminders failed: " + *error);
    } else if (on_screen) {
      LogInfo("Showed " + std::to_string(n) + " reminder(s)");
    } else {
      LogInfo("No desktop notification for " + std::to_string(n) + " reminder(s)");
    }
    // An accepted request still goes to the fallback when the centre does not show on screen. The
    // fallback gets the groups as passed in, including items without an id.
    if ((error || !on_screen) && not_shown) {
      try {
        not_shown(groups);
      } catch (const std::exception& e) {
        LogInfo(std::string("Handing reminders to the page failed: ") + e.what());
      }
    }
  });
}

// Expects entries sorted soonest first, because only the first kMaxScheduled are considered. A
// call made while another replacement is running returns without doing anything.
void ReminderNotifications::ReplaceScheduled(const std::vector<Entry>& entries) {
  bool expected = false;
  if (!replacing_.compare_exchange_strong(expected, true)) return;
  try {
    center_->GetPending([this, entries](std::vector<NotificationRequest> pending,
                                        std::optional<std::string> error) {
      try {
        // A read error is only logged; the new entries are still added.
        if (error) LogInfo("Reading pending notifications failed: " + *error);
        std::vector<std::string> ids;
        for (const auto& p : pending)
          if (p.id.rfind(kScheduledPrefix, 0) == 0) ids.push_back(p.id);
        // Removal must come before the adds: a record keeps the same request id from plan to plan,
        // so removing afterwards would take out the new requests too.
        if (!ids.empty()) center_->RemovePending(ids);
        // The time is taken afresh because the callback may run later than the planning; entries
        // now due within a second are skipped.
        Instant now = clock_->Now();
        for (std::size_t i = 0; i < entries.size() && i < static_cast<std::size_t>(kMaxScheduled);
             ++i) {
          const Entry& e = entries[i];
          double seconds = std::chrono::duration<double>(e.fire_at - now).count();
          if (seconds <= 1.0) continue;
          NotificationRequest r;
          r.id = kScheduledPrefix + e.record_id;
          r.content.title = "Reminder";
          r.content.subtitle = e.line;
          r.content.body = e.detail;
          r.content.category = kCategory;
          r.content.thread = kThread;
          r.content.user_info[kRecordKey] = e.record_id;
          r.trigger_seconds = seconds;
          center_->Add(std::move(r), {});
        }
        LogInfo("Scheduled reminders replaced: " + std::to_string(entries.size()) + " upcoming, " +
                std::to_string(ids.size()) + " removed");
      } catch (const std::exception& e) {
        LogInfo(std::string("Replacing scheduled reminders failed: ") + e.what());
      }
      // Cleared only once the callback has finished, after its own catch, so a failure inside does
      // not block later replacements.
      replacing_.store(false);
    });
  } catch (const std::exception& e) {
    LogInfo(std::string("Replacing scheduled reminders failed: ") + e.what());
    // Reached when GetPending itself throws, so the flag is released here as well.
    replacing_.store(false);
  }
}

// Removes only requests with the scheduled prefix; other pending ones stay.
void ReminderNotifications::CancelAllScheduled() {
  center_->GetPending([this](std::vector<NotificationRequest> pending, std::optional<std::string>) {
    std::vector<std::string> ids;
    for (const auto& p : pending)
      if (p.id.rfind(kScheduledPrefix, 0) == 0) ids.push_back(p.id);
    if (!ids.empty()) center_->RemovePending(ids);
  });
}

void ReminderNotifications::LogDelivered() {
  center_->GetDelivered([](std::vector<DeliveredNotification> list, std::optional<std::string>) {
    std::string ids;
    // Lists at most six ids to keep the line short; the count logged is the full one.
    for (std::size_t i = 0; i < list.size() && i < 6; ++i)
      ids += (i ? ", " : "") + list[i].request.id;
    LogInfo("Delivered notifications: " + std::to_string(list.size()) +
            (ids.empty() ? "" : " (" + ids + ")"));
  });
}

// Keeps items whose next time is more than a second away; those without a next time are left out.
std::vector<ReminderNotifications::Entry> ReminderNotifications::EntriesFor(
    const std::vector<ReminderItem>& items, Instant now) {
  std::vector<const ReminderItem*> upcoming;
  for (const auto& i : items)
    if (i.NextAt && *i.NextAt > now + std::chrono::seconds(1)) upcoming.push_back(&i);
  // Soonest first, so the cap in ReplaceScheduled drops the latest ones; equal times keep the
  // service's order.
  std::stable_sort(
      upcoming.begin(), upcoming.end(),
      [](const ReminderItem* a, const ReminderItem* b) { return *a->NextAt < *b->NextAt; });
  std::vector<Entry> entries;
  for (const auto* i : upcoming) {
    const Item& item = i->Item;
    entries.push_back({item.Id, Trim(TextOf(item.Todo, item.Title), 60),
                       Trim(item.Summary.empty() ? item.Content : item.Summary, 120), *i->NextAt});
  }
  return entries;
}

void ReminderNotifications::Reconcile(ReminderService* service) {
  // Stays empty when there is no memory service, which counts as having no user.
  std::optional<std::string> scope;
  if (auto memory = App::Memory()) scope = memory->Repo().ScopeUserId();
  // Without an enabled service, a user and a centre that delivers while the application is closed,
  // the old plan is withdrawn rather than left to fire.
  if (!service || !service->Enabled() || !scope || scope->empty() ||
      !center_->DeliversWhileClosed()) {
    CancelAllScheduled();
    return;
  }
  ReplaceScheduled(EntriesFor(service->Active(true), clock_->Now()));
}

void ReminderNotifications::MarkReminderDone(ReminderService* service, const std::string& id) {
  if (!service) return;
  // Completing comes first, so that the groups collected next and the new plan are read from the
  // updated state.
  service->Complete(id);
  auto groups = service->Collect(false);
  if (groups.empty()) {
    CancelAllScheduled();
  } else if (auto present = App::PresentReminder()) {
    present(*service, groups);
  }
  Reconcile(service);
}

void ReminderNotifications::SnoozeAllReminders(ReminderService* service, int minutes) {
  if (!service) return;
  std::vector<std::string> ids;
  for (const auto& g : service->Collect(true))
    for (const auto& i : g.Items) ids.push_back(i.Item.Id);
  // With nothing to snooze, the existing plan is left untouched.
  if (ids.empty()) return;
  // Must precede Reconcile, which reads the items' next times again from the service.
  service->Snooze(ids, minutes);
  CancelAllScheduled();
  Reconcile(service);
  LogInfo("Snoozed " + std::to_string(minutes) + " min: " + std::to_string(ids.size()));
}

}  // namespace engram
