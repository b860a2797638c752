// The desktop center against a stand-in of the freedesktop notification service on a private
// session bus that this test starts.
#ifdef ENGRAM_HAVE_GDBUS

#include "platform/notification_center_gdbus.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "platform/glib_loop.h"

// Runs the gdbus notification center against a private dbus-daemon and a small service that plays
// the desktop's part. The fixture starts the bus, and a test then puts the service on it, or
// leaves it out, before making the center. Requests go from the center over the bus to the
// service, which records them on its own thread. The tests send signals back through the service
// and watch the center's handlers and lists. Results that arrive on other threads are guarded or
// atomic and are polled for, not read at once.
extern char** environ;

namespace engram {
namespace {

using namespace std::chrono_literals;

// A dbus-daemon of its own, ended with the fixture.
class PrivateBus {
 public:
  // The daemon prints its address on standard output, which is a pipe here, and the constructor
  // blocks until that line is complete. If the pipe or the spawn fails the address stays empty,
  // which the fixture checks.
  PrivateBus() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address", nullptr};
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ) !=
        0)
      pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end before reading. Otherwise a daemon that exits without
    // printing would never bring end of file, and the read would hang.
    close(fds[1]);
    char c;
    while (pid_ && read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(fds[0]);
  }
  ~PrivateBus() {
    if (pid_) {
      kill(pid_, SIGTERM);
      // Reaps the daemon, so no zombie is left and it has ended before the next test starts its
      // own.
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Address() const { return address_; }

 private:
  // Zero means no daemon was started: nothing to read from and nothing to kill.
  pid_t pid_ = 0;
  std::string address_;
};

// The argument types here must agree with the format strings in OnCall and with the variants that
// Invoke and Close build. Notify, for instance, takes (susssasa{sv}i) and returns (u).
constexpr const char* kXml = R"(<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
<signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>)";

// Records each notification and can answer it as the user would.
class StandInService {
 public:
  struct Shown {
    guint32 id;
    std::string summary, body;
    std::vector<std::string> actions;
  };

  explicit StandInService(const std::string& address) {
    // Opens a connection of its own instead of the process-wide shared one, so the service and the
    // center meet only on the bus. The message bus flag makes it register with the daemon and get
    // a unique name.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection_) return;
    context_ = g_main_context_new();
    // GDBus delivers calls for an object on the context that was the thread default when it was
    // registered. Without this push, OnCall would not run on the service's thread.
    g_main_context_push_thread_default(context_);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&OnCall, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a client that finds the name also
    // finds the object.
    g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                      info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    g_main_context_pop_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  // The loop is stopped and the thread joined before anything is released, because OnCall uses the
  // connection and the members until then.
  ~StandInService() {
    if (!connection_) return;
    QuitLoopFromInside(context_, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_main_context_unref(context_);
  }
  bool Ok() const { return connection_ != nullptr; }

  // Returns a copy, since OnCall may append on the service's thread while the test looks at the
  // list.
  std::vector<Shown> All() {
    std::lock_guard l(mutex_);
    return shown_;
  }

  // Takes over the floating variant that g_variant_new returns, so callers do not unref it. The
  // flush sends the signal out before the call returns.
  void Emit(const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", signal, args, nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }
  void Invoke(guint32 id, const std::string& action) {
    Emit("ActionInvoked", g_variant_new("(us)", id, action.c_str()));
  }
  void Close(guint32 id, guint32 reason) {
    Emit("NotificationClosed", g_variant_new("(uu)", id, reason));
  }

 private:
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                     gpointer self_ptr) {
    auto* self = static_cast<StandInService*>(self_ptr);
    std::string name = method;
    if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", "actions", "sound", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariantIter* actions;
      GVariant* hints;
      gint32 timeout;
      // The "&s" strings point into params and are not freed. The action iterator and the hints
      // are owned here and are released below.
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                    &actions, &hints, &timeout);
      // The strings are copied, because the borrowed pointers do not outlive the call.
      Shown s{0, summary, body, {}};
      const gchar* a;
      while (g_variant_iter_loop(actions, "&s", &a)) s.actions.push_back(a);
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      {
        std::lock_guard l(self->mutex_);
        // Ids start at 1. The entry is stored before the reply goes out, so a caller that has its
        // id will also find the notification in All().
        s.id = ++self->next_id_;
        self->shown_.push_back(s);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", s.id));
    } else {
      // CloseNotification has no result, yet its caller still needs an empty reply to stop
      // waiting.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  // Null when the connection failed. The context, loop and thread then do not exist, and the
  // destructor returns early.
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  // Guards shown_ and next_id_, which the service's thread writes.
  std::mutex mutex_;
  std::vector<Shown> shown_;
  guint32 next_id_ = 0;
};

class GdbusCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus_.Address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  }

  // Polls for about 20 seconds at least (4000 rounds of 5 ms), then checks one last time. The
  // predicate runs on the test's thread and must take any lock it needs.
  template <typename Pred>
  static bool WaitFor(Pred pred) {
    for (int i = 0; i < 4000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }

  std::shared_ptr<NotificationCenter> MakeCenter() {
    std::string error;
    auto center = CreateGdbusNotificationCenter(bus_.Address(), 5000, Clock::System(),
                                                TimerService::Shared(), &error);
    // ASSERT cannot be used in a function that returns a value, so callers check for null
    // themselves.
    EXPECT_NE(center, nullptr) << error;
    return center;
  }

  PrivateBus bus_;
};

TEST_F(GdbusCenterTest, WithoutTheServiceEveryCallStillAnswers) {
  auto center = MakeCenter();
  ASSERT_NE(center, nullptr);
  // Starts as true, so the false expected below can only come from the callback. It is read right
  // after the call, so the callback must run before RequestAuthorization returns.
  bool granted = true;
  std::optional<std::string> error;
  center->RequestAuthorization([&](bool g, std::optional<std::string> e) {
    granted = g;
    error = e;
  });
  EXPECT_FALSE(granted);
  EXPECT_TRUE(error.has_value());
  NotificationSettings settings;
  center->GetSettings([&](NotificationSettings s) { settings = s; });
  EXPECT_EQ(settings.status, NotificationAuthorization::kDenied);
  std::optional<std::string> add_error;
  bool called = false;
  NotificationRequest r;
  r.id = "x";
  center->Add(r, [&](std::optional<std::string> e) {
    called = true;
    add_error = e;
  });
  EXPECT_TRUE(called);
  EXPECT_TRUE(add_error.has_value());
}

TEST_F(GdbusCenterTest, ShowsWithTheCategoryActionsAndRoutesAnswers) {
  // Declared before the center, so it is destroyed after it and the center never outlives its
  // service.
  StandInService service(bus_.Address());
  ASSERT_TRUE(service.Ok());
  auto center = MakeCenter();
  ASSERT_NE(center, nullptr);

  bool granted = false;
  center->RequestAuthorization([&](bool g, std::optional<std::string>) { granted = g; });
  EXPECT_TRUE(granted);
  NotificationSettings settings;
  center->GetSettings([&](NotificationSettings s) { settings = s; });
  EXPECT_EQ(settings.status, NotificationAuthorization::kAuthorized);
  EXPECT_TRUE(settings.sound);

  // The category name ties the request below to these actions. They reach the service as id and
  // label pairs, after a "default"/"Open" pair.
  center->SetCategories({{"reminder", {{"done", "Done", true}, {"snooze", "Snooze", false}}}});
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> answers;
  center->SetResponseHandler([&](const NotificationResponse& r, std::function<void()> done) {
    std::lock_guard l(m);
    // user_info comes back with the answer: "rec-1" set on the request is what identifies the
    // record here.
    answers.emplace_back(r.action, r.request.content.user_info.at("record"));
    done();
  });

  NotificationRequest r;
  r.id = "now-1";
  r.content = {"2 reminders", "",          "• one\n• two",       true,
               "reminder",    "reminders", {{"record", "rec-1"}}};
  // Starts with a text, so nullopt shows both that the callback ran and that it reported no error.
  std::optional<std::string> error = "not called";
  center->Add(r, [&](std::optional<std::string> e) { error = e; });
  EXPECT_EQ(error, std::nullopt);
  auto shown = service.All();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "2 reminders");
  EXPECT_EQ(shown[0].body, "• one\n• two");
  EXPECT_EQ(shown[0].actions,
            (std::vector<std::string>{"default", "Open", "done", "Done", "snooze", "Snooze"}));

  service.Invoke(shown[0].id, "done");
  service.Invoke(shown[0].id + 100, "done");  // not ours: ignored
  service.Invoke(shown[0].id, "snooze");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard l(m);
    return answers.size() == 2;
  }));
  {
    std::lock_guard l(m);
    // Answers are handled on the pool; their order between each other is not promised.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::pair<std::string, std::string>>{{"done", "rec-1"},
                                                                         {"snooze", "rec-1"}}));
  }

  // Two answers have been handled, but neither takes the notification off the delivered list. Only
  // the close below does.
  std::size_t delivered = 0;
  center->GetDelivered([&](auto list, auto) { delivered = list.size(); });
  EXPECT_EQ(delivered, 1u);
  // A close reaches the response handler too, as the third answer, and empties the delivered list.
  service.Close(shown[0].id, 2);
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard l(m);
    return answers.size() == 3;
  }));
  EXPECT_TRUE(WaitFor([&] {
    // Starts at a value other than 0, so the wait cannot succeed unless the callback has set it.
    std::size_t n = 9;
    center->GetDelivered([&](auto list, auto) { n = list.size(); });
    return n == 0;
  }));
}

TEST_F(GdbusCenterTest, TimedRequestsAreShownByOurTimerWithTheirSubtitle) {
  StandInService service(bus_.Address());
  ASSERT_TRUE(service.Ok());
  auto center = MakeCenter();
  ASSERT_NE(center, nullptr);
  NotificationRequest r;
  r.id = "sched-1";
  r.content.title = "Reminder";
  r.content.subtitle = "Call the bank";
  r.content.body = "About the loan";
  // Short enough to wait for, but it still sends the request through the timer, so the test has to
  // poll for it.
  r.trigger_seconds = 0.02;
  center->Add(r, {});
  ASSERT_TRUE(WaitFor([&] { return service.All().size() == 1; }));
  // This request has a subtitle, which goes on a line of its own above the body.
  EXPECT_EQ(service.All()[0].body, "Call the bank\nAbout the loan");
  std::size_t pending = 9;
  center->GetPending([&](auto list, auto) { pending = list.size(); });
  // Once shown, the request must no longer be listed as pending.
  EXPECT_EQ(pending, 0u);
}

// With a window the service's signals belong to the main loop: the user's answers wait until
// the default main context runs, and are handled once it does.
TEST_F(GdbusCenterTest, OnTheMainLoopAnswersArriveWhenTheDefaultContextRuns) {
  StandInService service(bus_.Address());
  ASSERT_TRUE(service.Ok());
  // Start-up makes the center on a pool thread while the main loop holds its context.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  // Filled on the other thread. The join makes it and the center readable here without a lock.
  std::string error;
  std::shared_ptr<NotificationCenter> center;
  std::thread([&] {
    center = CreateGdbusNotificationCenter(bus_.Address(), 5000, Clock::System(),
                                           TimerService::Shared(), &error,
                                           /*on_main_loop=*/true);
  }).join();
  ASSERT_NE(center, nullptr) << error;
  center->SetCategories({{"reminder", {{"done", "Done", true}}}});
  std::atomic<int> answers{0};
  center->SetResponseHandler([&](const NotificationResponse&, std::function<void()> done) {
    ++answers;
    done();
  });
  NotificationRequest r;
  r.id = "main-1";
  r.content.title = "1 reminder";
  r.content.category = "reminder";
  center->Add(r, nullptr);
  auto shown = service.All();
  ASSERT_EQ(shown.size(), 1u);
  // What the center queued for the main loop so far runs now; then the answer's signal arrives
  // and waits on the default context until the main loop runs it.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  service.Invoke(shown[0].id, "done");
  // Only asks whether something is ready and dispatches nothing, so the answer is still unhandled
  // at the next check.
  ASSERT_TRUE(WaitFor([] { return g_main_context_pending(nullptr); }));
  EXPECT_EQ(answers.load(), 0) << "the signal was handled without the main loop";
  // Keeps running the context between checks, as one pass may not be enough for the handler to
  // have finished.
  EXPECT_TRUE(WaitFor([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return answers.load() == 1;
  }));
  // Pairs with the acquire above, so that another thread can own the default context again.
  g_main_context_release(nullptr);
}

}  // namespace
}  // namespace engram

#endif  // ENGRAM_HAVE_GDBUS
