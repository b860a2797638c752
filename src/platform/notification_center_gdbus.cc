// The desktop notification center on the freedesktop notification service
// (org.freedesktop.Notifications) through GDBus. The service has no permission of its own:
// permission is granted when the service answers on the session bus.

#include "platform/notification_center_gdbus.h"

#include <gio/gio.h>

#include <atomic>
#include <map>
#include <thread>

#include "platform/glib_loop.h"
#include "platform/main_thread.h"
#include "platform/notification_center.h"
#include "util/executor.h"

namespace engram {
namespace {

// The service and the interface share one text but play different roles: the first is the bus name
// calls are sent to, the third selects the methods and signals.
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "Engram";

// Takes ownership of the error: the message is copied before the error is freed, so the caller
// must not use it afterwards. Null is accepted and gives the generic text.
std::string TakeError(GError* error) {
  std::string text = error && error->message ? error->message : "unknown D-Bus error";
  if (error) g_error_free(error);
  return text;
}

// Shows requests through blocking D-Bus calls and receives the user's answers as signals. Present
// links the service's numeric id to our request id; OnSignal uses that link to find the request
// and posts the answer to the executor.
class GdbusNotificationCenter final : public LocalNotificationCenter {
 public:
  // Takes over the caller's reference to the connection, which the destructor releases.
  GdbusNotificationCenter(GDBusConnection* connection, int timeout_ms, std::shared_ptr<Clock> clock,
                          TimerService& timers, bool on_main_loop)
      : LocalNotificationCenter(std::move(clock), timers),
        connection_(connection),
        timeout_ms_(timeout_ms) {
    // With a window the main loop runs the default context, and the signals arrive there;
    // otherwise a thread of our own runs a context for them. Signals are dispatched in the
    // context that is the thread default at subscription: the default context is not pushed
    // (the main loop holds it while it runs), it is what a thread without one of its own has.
    const bool use_main_loop = on_main_loop && g_main_context_get_thread_default() == nullptr;
    // Both branches yield a reference of our own, so the destructor can unref without knowing
    // which was chosen.
    context_ = use_main_loop ? g_main_context_ref(g_main_context_default()) : g_main_context_new();
    if (!use_main_loop) g_main_context_push_thread_default(context_);
    // The null sender matches signals from any sender. The raw this is passed without a reference,
    // which is why the destructor has to unsubscribe.
    action_sub_ = g_dbus_connection_signal_subscribe(
        connection_, nullptr, kInterface, "ActionInvoked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &OnSignal, this, nullptr);
    closed_sub_ = g_dbus_connection_signal_subscribe(
        connection_, nullptr, kInterface, "NotificationClosed", kPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &OnSignal, this, nullptr);
    // Pushing also acquires the context for this thread, so it is released here before the loop
    // thread pushes it and becomes its owner.
    if (!use_main_loop) g_main_context_pop_thread_default(context_);
    if (use_main_loop) return;
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  // Subscriptions go first, then the private loop is stopped and its thread joined, and only then
  // are the loop, context and connection released, because the running loop still uses them. On
  // the main loop loop_ is null and there is no thread to join.
  ~GdbusNotificationCenter() override {
    g_dbus_connection_signal_unsubscribe(connection_, action_sub_);
    g_dbus_connection_signal_unsubscribe(connection_, closed_sub_);
    if (loop_) {
      QuitLoopFromInside(context_, loop_);
      if (thread_.joinable()) thread_.join();
      g_main_loop_unref(loop_);
    }
    g_main_context_unref(context_);
    g_object_unref(connection_);
  }

  void RequestAuthorization(std::function<void(bool, std::optional<std::string>)> done) override {
    // Asks the service synchronously, so the call can block for up to timeout_ms_, and done runs
    // on the calling thread before this returns.
    auto error = Probe();
    if (done) done(!error, error);
  }

  void GetSettings(std::function<void(NotificationSettings)> done) override {
    NotificationSettings settings;
    // Probe must run before sound_ is read, because a successful probe refreshes it.
    if (!Probe()) {
      settings = {NotificationAuthorization::kAuthorized, true, sound_, false};
    } else {
      settings.status = NotificationAuthorization::kDenied;
    }
    if (done) done(settings);
  }

 protected:
  void Present(const NotificationRequest& request, ErrorCallback done) override {
    // The list is flat, alternating id and label: "default", "Open", then for instance "snooze",
    // "Snooze". The id is what comes back in ActionInvoked.
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", NotificationResponse::kDefaultAction);
    g_variant_builder_add(&actions, "s", "Open");
    for (const auto& category : Categories()) {
      if (category.id != request.content.category) continue;
      for (const auto& action : category.actions) {
        g_variant_builder_add(&actions, "s", action.id.c_str());
        g_variant_builder_add(&actions, "s", action.title.c_str());
      }
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The hint is sent only to silence a notification; otherwise the service's own behaviour
    // applies.
    if (!request.content.sound)
      g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    if (!request.content.thread.empty()) {
      g_variant_builder_add(&hints, "{sv}", "x-engram-thread",
                            g_variant_new_string(request.content.thread.c_str()));
    }
    std::string body = request.content.body;
    // The call has no subtitle field, so the subtitle becomes the first line of the body. "Today"
    // and "Call Ann" give two lines; with an empty body only "Today" is sent, without a trailing
    // newline.
    if (!request.content.subtitle.empty())
      body = request.content.subtitle + (body.empty() ? "" : "\n" + body);

    GError* error = nullptr;
    // Building the arguments consumes both builders, and the call consumes the arguments, so none
    // of them is freed here. The 0 asks for a new notification instead of replacing one, and -1
    // leaves the expiry time to the service.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, kService, kPath, kInterface, "Notify",
        g_variant_new("(susssasa{sv}i)", kAppName, 0u, "", request.content.title.c_str(),
                      body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms_, nullptr, &error);
    if (!reply) {
      if (done) done("showing a notification failed: " + TakeError(error));
      return;
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    {
      // Present may run on a timer or caller thread while OnSignal reads the map on the loop's
      // thread, hence the lock. It is released before done runs.
      std::lock_guard lock(ids_mutex_);
      shown_ids_[id] = request.id;
    }
    if (done) done(std::nullopt);
  }

 private:
  // Null when the service answers.
  std::optional<std::string> Probe() {
    // Any well-formed reply counts as an answer, even an empty capability list. On failure sound_
    // keeps its earlier value.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, kService, kPath, kInterface, "GetCapabilities", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms_, nullptr, &error);
    if (!reply) return "the notification service did not answer: " + TakeError(error);
    GVariantIter* iter = nullptr;
    const gchar* capability = nullptr;
    bool sound = false;
    g_variant_get(reply, "(as)", &iter);
    // The "&s" format borrows each string from the reply, so the strings are not freed and must
    // not be used after the reply is released.
    while (g_variant_iter_loop(iter, "&s", &capability)) {
      if (std::string_view(capability) == "sound") sound = true;
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    sound_ = sound;
    return std::nullopt;
  }

  // Runs on the thread that iterates context_: the main loop or our own thread. Signals concern
  // every client's notifications, so ids not found in shown_ids_ are dropped.
  static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* signal, GVariant* parameters, gpointer self_ptr) {
    auto* self = static_cast<GdbusNotificationCenter*>(self_ptr);
    std::string name = signal;
    guint32 id = 0;
    std::string action;
    // The type is checked before unpacking because g_variant_get requires the format to match the
    // value, and the sender is not filtered.
    if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      const gchar* key = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &key);
      action = key ? key : "";
    } else if (name == "NotificationClosed" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      // Reason 2: dismissed by the user; expiry and our own closing are no answer.
      if (reason == 2) action = NotificationResponse::kDismissAction;
    } else {
      return;
    }
    std::string request_id;
    {
      std::lock_guard lock(self->ids_mutex_);
      auto it = self->shown_ids_.find(id);
      if (it == self->shown_ids_.end()) return;  // another application's notification
      request_id = it->second;
      // Any close reason ends the id's use, so the entry goes even when no answer follows. An
      // invoked action keeps it until the close signal arrives.
      if (name == "NotificationClosed") self->shown_ids_.erase(it);
    }
    // The copy must be taken before MarkClosed removes the record; otherwise a dismissal would
    // have no request to pass on.
    auto request = self->FindDelivered(request_id);
    if (name == "NotificationClosed") self->MarkClosed(request_id);
    // An expired notification stops here: its records are already cleaned up, but its action is
    // empty, so the handler is not called.
    if (!request || action.empty()) return;
    // The answer is handled on the pool, so the bus thread never waits on reminder work.
    std::weak_ptr<LocalNotificationCenter> weak = self->weak_from_this();
    // The job holds only a weak pointer, so an answer still queued when the center is gone is
    // dropped. The false is a placeholder that Dispatch overwrites.
    Executor::Shared().Post([weak, response = NotificationResponse{action, *request, false}] {
      if (auto center = weak.lock())
        static_cast<GdbusNotificationCenter*>(center.get())->Dispatch(response);
    });
  }

  // An owned reference, released last in the destructor.
  GDBusConnection* connection_;
  int timeout_ms_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread
      thread_;  // runs loop_ for the signals, when not on the main loop; joined by the destructor
  guint action_sub_ = 0;
  guint closed_sub_ = 0;
  // Written by Probe and read by GetSettings, which may run on different threads, hence atomic.
  std::atomic<bool> sound_{false};
  std::mutex ids_mutex_;
  std::map<guint32, std::string> shown_ids_;  // the service's ids of our notifications still open
};

}  // namespace

// Returns null when the bus cannot be found or reached, with the reason in error_out if given.
// Success means only that the bus connection stands; whether the notification service answers is
// found out later by Probe.
std::shared_ptr<NotificationCenter> CreateGdbusNotificationCenter(
    const std::string& bus_address, int timeout_ms, std::shared_ptr<Clock> clock,
    TimerService& timers, std::string* error_out, bool on_main_loop) {
  GError* error = nullptr;
  std::string address = bus_address;
  // An empty address means the session bus; a given one is used as it is.
  if (address.empty()) {
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!found) {
      if (error_out) *error_out = "no session bus: " + TakeError(error);
      return nullptr;
    }
    address = found;
    g_free(found);
  }
  // This opens a connection of its own rather than sharing GLib's session-bus singleton. The
  // message-bus flag makes GDBus register with the bus, which it needs before calls can be routed.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection) {
    if (error_out) *error_out = "the session bus could not be reached: " + TakeError(error);
    return nullptr;
  }
  // Losing the bus must not end the whole process.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  // The reference to the connection passes to the center, so it is not released here. Shared
  // ownership is required by weak_from_this in the timers and signals.
  return std::make_shared<GdbusNotificationCenter>(connection, timeout_ms, std::move(clock), timers,
                                                   on_main_loop);
}

std::shared_ptr<NotificationCenter> NotificationCenter::Create(bool headless) {
  // Serves two cases: requested explicitly, it keeps its default of granting permission; as a
  // fallback, it is switched to refusing.
  auto center = std::make_shared<HeadlessNotificationCenter>();
  if (!headless) {
    // Read once here, so the desktop's dispatcher must be installed before this call for signals
    // to arrive on the main loop.
    bool on_main_loop = MainThreadDispatcher::Current()->RunsDefaultGlibContext();
    if (auto desktop = CreateGdbusNotificationCenter("", 5000, Clock::System(),
                                                     TimerService::Shared(), nullptr, on_main_loop))
      return desktop;
    // Without a session bus nothing can show a notification: permission is refused, so the
    // window tells the user that reminders will not pop up.
    center->SetPermission(false);
  }
  return center;
}

}  // namespace engram
