#pragma once
// The system's notification center: permission, immediate and timed notifications, the
// pending and delivered lists, one set of action categories and the handler of the user's
// answers. Every operation may be called from any thread; every operation that takes a
// callback calls it exactly once, also when it fails, so that a caller holding a flag until
// the answer never stays stuck. Callbacks run on the center's own threads.
//
// Timed notifications are kept by this process and shown by our own timer when their time
// comes: they arrive only while Engram runs.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/instant.h"
#include "util/timers.h"

namespace engram {

struct NotificationContent {
  std::string title;
  std::string subtitle;
  std::string body;
  bool sound = true;                             // the default sound
  std::string category;                          // names a registered category; empty: no actions
  std::string thread;                            // groups related notifications
  std::map<std::string, std::string> user_info;  // carried back in the response
};

struct NotificationRequest {
  std::string id;  // a new request with the id of a pending one replaces it
  NotificationContent content;
  // Seconds from the call until it is shown, not repeating; absent: shown at once.
  std::optional<double> trigger_seconds;
};

struct NotificationAction {
  std::string id;
  std::string title;
  bool foreground = false;  // answering it brings the application to the front
};

struct NotificationCategory {
  std::string id;
  std::vector<NotificationAction> actions;
};

enum class NotificationAuthorization { kNotDetermined, kDenied, kAuthorized };
const char* NotificationAuthorizationName(NotificationAuthorization status);

struct NotificationSettings {
  NotificationAuthorization status = NotificationAuthorization::kNotDetermined;
  bool alert = false;
  bool sound = false;
  bool badge = false;
};

struct DeliveredNotification {
  NotificationRequest request;
  Instant shown_at{};
};

// The user's answer to a shown notification.
struct NotificationResponse {
  static constexpr const char* kDefaultAction = "default";  // a plain click on the notification
  static constexpr const char* kDismissAction = "dismiss";  // closed by the user
  std::string action;
  NotificationRequest request;
  // The answer opens the application: the plain click, or an action of the request's category
  // registered with foreground. The center sets it; the handler brings the window forward.
  bool foreground = false;
};

// Handles the user's answers. It calls completion once it has finished, in every case.
using NotificationResponseHandler =
    std::function<void(const NotificationResponse&, std::function<void()> completion)>;

class NotificationCenter {
 public:
  using ErrorCallback = std::function<void(std::optional<std::string> error)>;

  virtual ~NotificationCenter() = default;

  // Asks whether notifications may be shown; done receives (granted, error).
  virtual void RequestAuthorization(
      std::function<void(bool granted, std::optional<std::string> error)> done) = 0;
  virtual void GetSettings(std::function<void(NotificationSettings)> done) = 0;
  // Shows the request now or keeps it until its trigger; done may be empty.
  virtual void Add(NotificationRequest request, ErrorCallback done) = 0;
  // done receives the requests still waiting for their time (and an error, with whatever was read).
  virtual void GetPending(
      std::function<void(std::vector<NotificationRequest>, std::optional<std::string>)> done) = 0;
  virtual void RemovePending(const std::vector<std::string>& ids) = 0;
  // done receives the notifications shown and not yet closed, oldest first.
  virtual void GetDelivered(
      std::function<void(std::vector<DeliveredNotification>, std::optional<std::string>)> done) = 0;
  // Replaces the registered categories.
  virtual void SetCategories(std::vector<NotificationCategory> categories) = 0;
  virtual void SetResponseHandler(NotificationResponseHandler handler) = 0;
  // Whether a timed notification reaches the user while this process is not running.
  virtual bool DeliversWhileClosed() const = 0;
  // Whether a notification shown here reaches the user's screen at all (a headless center
  // shows nothing).
  virtual bool ShowsOnScreen() const { return true; }

  // The desktop center (freedesktop notifications over D-Bus) when this build has one and
  // headless is false; else a headless one.
  static std::shared_ptr<NotificationCenter> Create(bool headless);
  // The process's center: a headless one until start-up installs another.
  static std::shared_ptr<NotificationCenter> Current();
  static void SetCurrent(std::shared_ptr<NotificationCenter> center);
};

// The part both centers share: timed requests wait in this process and are shown by the timer
// service; a subclass only shows a notification now. Owned by a shared_ptr: a timer that comes
// due after the center is gone does nothing.
class LocalNotificationCenter : public NotificationCenter,
                                public std::enable_shared_from_this<LocalNotificationCenter> {
 public:
  explicit LocalNotificationCenter(std::shared_ptr<Clock> clock = Clock::System(),
                                   TimerService& timers = TimerService::Shared());
  ~LocalNotificationCenter() override;

  void Add(NotificationRequest request, ErrorCallback done) override;
  void GetPending(std::function<void(std::vector<NotificationRequest>, std::optional<std::string>)>
                      done) override;
  void RemovePending(const std::vector<std::string>& ids) override;
  void GetDelivered(
      std::function<void(std::vector<DeliveredNotification>, std::optional<std::string>)> done)
      override;
  void SetCategories(std::vector<NotificationCategory> categories) override;
  void SetResponseHandler(NotificationResponseHandler handler) override;
  // Timed requests wait in this process: none arrives while it is closed.
  bool DeliversWhileClosed() const override { return false; }

  // Shows every pending request whose time has come by the clock; the timer calls it, and a
  // test with a manual clock may too.
  void FireDue();

  std::vector<NotificationCategory> Categories() const;

 protected:
  // Shows the request now; calls done exactly once.
  virtual void Present(const NotificationRequest& request, ErrorCallback done) = 0;
  // Records a shown notification in the delivered list.
  void MarkDelivered(const NotificationRequest& request);
  // Drops a delivered notification (the user or the system closed it).
  void MarkClosed(const std::string& request_id);
  // Hands a response to the handler, with foreground set from the registered categories;
  // without a handler nothing happens.
  void Dispatch(NotificationResponse response);
  std::optional<NotificationRequest> FindDelivered(const std::string& request_id) const;
  Instant Now() const { return clock_->Now(); }

 private:
  struct Pending {
    NotificationRequest request;
    Instant fire_at{};
    TimerHandle timer;
  };

  std::shared_ptr<Clock> clock_;
  TimerService& timers_;
  mutable std::mutex mutex_;  // guards the members below
  std::vector<Pending> pending_;
  std::vector<DeliveredNotification> delivered_;
  std::vector<NotificationCategory> categories_;
  NotificationResponseHandler handler_;
};

// Shows nothing: records what it would show, grants permission (unless told to refuse it),
// and lets a caller answer a shown notification as the user would.
class HeadlessNotificationCenter final : public LocalNotificationCenter {
 public:
  using LocalNotificationCenter::LocalNotificationCenter;

  void RequestAuthorization(std::function<void(bool, std::optional<std::string>)> done) override;
  void GetSettings(std::function<void(NotificationSettings)> done) override;
  bool ShowsOnScreen() const override { return false; }

  // Every request shown so far, in order (closing one does not remove it here).
  std::vector<NotificationRequest> Shown() const;
  int AuthorizationRequests() const;
  // Answers the shown request with that id with the action; false when none was shown.
  bool Respond(const std::string& request_id, const std::string& action);
  // Makes every later Add fail with this text (empty: succeed again); for tests of failure paths.
  void FailAddsWith(std::string error);
  // Whether later permission requests are granted (the default) or refused.
  void SetPermission(bool granted);

 protected:
  void Present(const NotificationRequest& request, ErrorCallback done) override;

 private:
  mutable std::mutex shown_mutex_;
  std::vector<NotificationRequest> shown_;
  int authorization_requests_ = 0;
  bool granted_ = true;
  std::string add_error_;
};

}  // namespace engram
