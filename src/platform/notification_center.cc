/*
 * Holds timed notifications in memory until they are due and tracks which ones have been shown.
 * Add either hands a request straight to the subclass's Present or stores it with a timer; FireDue
 * later moves due requests to Present, and a successful Present puts them in the delivered list.
 * An answer travels back from that list through Dispatch to the registered handler. The lists,
 * categories and handler share one non-recursive mutex, so Present, callbacks and the handler run
 * with it released. A separate mutex guards the process-wide current center.
 */
#include "platform/notification_center.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

namespace engram {

// The returned pointers are string literals, so callers never free them. The final return covers a
// value cast from outside the enumeration.
const char* NotificationAuthorizationName(NotificationAuthorization status) {
  switch (status) {
    case NotificationAuthorization::kNotDetermined:
      return "not determined";
    case NotificationAuthorization::kDenied:
      return "denied";
    case NotificationAuthorization::kAuthorized:
      return "authorized";
  }
  return "unknown";
}

namespace {

std::mutex& CurrentMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<NotificationCenter>& CurrentSlot() {
  // The slot is allocated once and never deleted, so code still running during static destruction
  // can read it.
  static auto* slot =
      new std::shared_ptr<NotificationCenter>(std::make_shared<HeadlessNotificationCenter>());
  return *slot;
}

// Calling an empty std::function throws, so optional callbacks go through this check.
void Call(const NotificationCenter::ErrorCallback& done, std::optional<std::string> error) {
  if (done) done(std::move(error));
}

}  // namespace

#ifndef ENGRAM_HAVE_GDBUS
std::shared_ptr<NotificationCenter> NotificationCenter::Create(bool) {
  return std::make_shared<HeadlessNotificationCenter>();
}
#endif

// Returns a shared copy: a caller's center stays alive even if SetCurrent replaces it meanwhile.
std::shared_ptr<NotificationCenter> NotificationCenter::Current() {
  std::lock_guard lock(CurrentMutex());
  return CurrentSlot();
}

// Null installs a fresh headless center, so Current never returns null.
void NotificationCenter::SetCurrent(std::shared_ptr<NotificationCenter> center) {
  if (!center) center = std::make_shared<HeadlessNotificationCenter>();
  // Declared before the lock so that it is destroyed after the unlock. Dropping the last reference
  // can run a center's destructor, which may join a thread, and that must not happen while
  // CurrentMutex is held.
  std::shared_ptr<NotificationCenter> old;
  std::lock_guard lock(CurrentMutex());
  old = std::exchange(CurrentSlot(), std::move(center));
}

LocalNotificationCenter::LocalNotificationCenter(std::shared_ptr<Clock> clock, TimerService& timers)
    : clock_(std::move(clock)), timers_(timers) {}

LocalNotificationCenter::~LocalNotificationCenter() {
  std::lock_guard lock(mutex_);
  for (auto& p : pending_) p.timer.Cancel();
}

// An absent trigger shows the request during this call, and it joins the delivered list only if
// Present reports no error. For a timed request, done reports that it was stored, not that it was
// shown.
void LocalNotificationCenter::Add(NotificationRequest request, ErrorCallback done) {
  if (!request.trigger_seconds) {
    Present(request, [this, request, done](std::optional<std::string> error) {
      if (!error) MarkDelivered(request);
      Call(done, std::move(error));
    });
    return;
  }
  double seconds = *request.trigger_seconds;
  // The finite check also rejects NaN, which would pass the comparison with zero and then reach
  // the duration cast.
  if (!std::isfinite(seconds) || seconds <= 0) {
    Call(done, "a timed notification needs a positive number of seconds");
    return;
  }
  auto delay = std::chrono::duration_cast<Ticks>(std::chrono::duration<double>(seconds));
  Pending entry{request, Now() + delay, {}};
  // The timer only wakes the center; FireDue decides by the clock what has come due.
  entry.timer =
      timers_.Schedule(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay),
                       [weak = weak_from_this()] {
                         // The weak pointer lets the timer outlive the center without keeping it
                         // alive. It is valid only when a shared_ptr owns the center.
                         if (auto self = weak.lock()) self->FireDue();
                       });
  {
    std::lock_guard lock(mutex_);
    // Drops a waiting request with the same id, so timed requests keep one entry per id and the
    // newest wins.
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->request.id == request.id) {
        it->timer.Cancel();
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    pending_.push_back(std::move(entry));
  }
  Call(done, std::nullopt);
}

// One wake-up takes every due entry. If two requests are due at 10 s and the first timer fires at
// 10 s, both are shown, and the second timer finds nothing left to do.
void LocalNotificationCenter::FireDue() {
  std::vector<NotificationRequest> due;
  {
    std::lock_guard lock(mutex_);
    Instant now = Now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->fire_at <= now) {
        due.push_back(std::move(it->request));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Present runs after the unlock because its callback enters MarkDelivered, which takes mutex_
  // again; holding it here would deadlock.
  for (auto& request : due) {
    // With the trigger cleared, the delivered record and any later response carry a request that
    // no longer looks timed.
    request.trigger_seconds.reset();
    Present(request, [this, request](std::optional<std::string> error) {
      if (!error) MarkDelivered(request);
    });
  }
}

void LocalNotificationCenter::GetPending(
    std::function<void(std::vector<NotificationRequest>, std::optional<std::string>)> done) {
  std::vector<NotificationRequest> list;
  {
    std::lock_guard lock(mutex_);
    for (const auto& p : pending_) list.push_back(p.request);
  }
  if (done) done(std::move(list), std::nullopt);
}

// Ids that match nothing are ignored, and delivered notifications are untouched.
void LocalNotificationCenter::RemovePending(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (std::find(ids.begin(), ids.end(), it->request.id) != ids.end()) {
      it->timer.Cancel();
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

void LocalNotificationCenter::GetDelivered(
    std::function<void(std::vector<DeliveredNotification>, std::optional<std::string>)> done) {
  std::vector<DeliveredNotification> list;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock so that done may call back into the center.
    list = delivered_;
  }
  if (done) done(std::move(list), std::nullopt);
}

void LocalNotificationCenter::SetCategories(std::vector<NotificationCategory> categories) {
  std::lock_guard lock(mutex_);
  categories_ = std::move(categories);
}

std::vector<NotificationCategory> LocalNotificationCenter::Categories() const {
  std::lock_guard lock(mutex_);
  return categories_;
}

void LocalNotificationCenter::SetResponseHandler(NotificationResponseHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// Appending keeps the list oldest first. Showing the same id twice leaves two entries; MarkClosed
// removes both, while FindDelivered returns the older.
void LocalNotificationCenter::MarkDelivered(const NotificationRequest& request) {
  std::lock_guard lock(mutex_);
  delivered_.push_back({request, Now()});
}

void LocalNotificationCenter::MarkClosed(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(delivered_,
                [&](const DeliveredNotification& d) { return d.request.id == request_id; });
}

std::optional<NotificationRequest> LocalNotificationCenter::FindDelivered(
    const std::string& request_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& d : delivered_)
    if (d.request.id == request_id) return d.request;
  return std::nullopt;
}

void LocalNotificationCenter::Dispatch(NotificationResponse response) {
  NotificationResponseHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
    // A plain click starts as true and anything else as false; then a matching action in the
    // request's category decides. An action "snooze" registered with foreground false stays false,
    // while "open" registered with true becomes true.
    response.foreground = response.action == NotificationResponse::kDefaultAction;
    for (const auto& category : categories_) {
      if (category.id != response.request.content.category) continue;
      for (const auto& action : category.actions)
        if (action.id == response.action) response.foreground = action.foreground;
    }
  }
  if (!handler) return;
  try {
    // The handler is a copy called without the lock, so it may replace itself or query the center.
    // The completion does nothing, since no one here waits for it.
    handler(response, [] {});
  } catch (...) {
    // A handler reports its own failures; none may reach the center's thread.
  }
}

void HeadlessNotificationCenter::RequestAuthorization(
    std::function<void(bool, std::optional<std::string>)> done) {
  bool granted = false;
  {
    std::lock_guard lock(shown_mutex_);
    ++authorization_requests_;
    granted = granted_;
  }
  if (done) done(granted, std::nullopt);
}

void HeadlessNotificationCenter::GetSettings(std::function<void(NotificationSettings)> done) {
  bool granted = false;
  {
    std::lock_guard lock(shown_mutex_);
    granted = granted_;
  }
  NotificationSettings settings;
  if (granted)
    settings = {NotificationAuthorization::kAuthorized, true, true, false};
  else
    settings.status = NotificationAuthorization::kDenied;
  if (done) done(settings);
}

void HeadlessNotificationCenter::SetPermission(bool granted) {
  std::lock_guard lock(shown_mutex_);
  granted_ = granted;
}

void HeadlessNotificationCenter::Present(const NotificationRequest& request, ErrorCallback done) {
  std::string error;
  {
    std::lock_guard lock(shown_mutex_);
    error = add_error_;
    // A request that is made to fail is not recorded as shown, and the error reaching Add keeps it
    // out of the delivered list too.
    if (error.empty()) shown_.push_back(request);
  }
  Call(done, error.empty() ? std::nullopt : std::optional<std::string>(error));
}

std::vector<NotificationRequest> HeadlessNotificationCenter::Shown() const {
  std::lock_guard lock(shown_mutex_);
  return shown_;
}

int HeadlessNotificationCenter::AuthorizationRequests() const {
  std::lock_guard lock(shown_mutex_);
  return authorization_requests_;
}

// The request is copied out before a dismissal removes it, so the handler still gets its content.
// After a dismissal a second answer returns false; other actions leave the entry, so it can be
// answered again. The handler runs on the caller's thread before this returns.
bool HeadlessNotificationCenter::Respond(const std::string& request_id, const std::string& action) {
  std::optional<NotificationRequest> request = FindDelivered(request_id);
  if (!request) return false;
  if (action == NotificationResponse::kDismissAction) MarkClosed(request_id);
  Dispatch({action, *request, false});
  return true;
}

void HeadlessNotificationCenter::FailAddsWith(std::string error) {
  std::lock_guard lock(shown_mutex_);
  add_error_ = std::move(error);
}

}  // namespace engram
