#pragma once
// The window's one controller: it hosts the page in the web view, shows a waiting hint while
// start-up runs, loads the page once start-up is ready (or shows the boot error), asks once for
// an AI key when none is set, keeps navigation on the local origin, and acts on the page's
// bridge messages. It lives on the main thread; PostRecordingState may be called from any.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/main_thread.h"
#include "platform/notification_center.h"
#include "platform/web_view_host.h"
#include "settings/callback_list.h"
#include "shell/host_bridge.h"

namespace engram {

class ReminderNotifications;

// What the bridge needs of meeting recording: the command texts are the two recording message
// types (HostMessage::kRecordingStart, kRecordingStop).
class RecordingCommands {
 public:
  virtual ~RecordingCommands() = default;
  virtual void HandleCommand(const std::string& command) = 0;
};

// Makes the recording host for a window; post delivers one recording-state JSON text to the
// page and may be called from any thread. Null when this build records nothing.
using RecordingHostFactory = std::function<std::shared_ptr<RecordingCommands>(
    std::function<void(const std::string& json)> post)>;

struct MainViewOptions {
  std::chrono::milliseconds poll_interval{150};
  int poll_limit = 240;
  // Start-up as the controller sees it; the defaults read Boot and App.
  std::function<bool()> ready;
  std::function<std::string()> last_error;
  std::function<std::string()> origin;
  std::function<std::string()> page_url;
  std::function<std::string()> data_dir;
};

class MainViewController : public std::enable_shared_from_this<MainViewController> {
 public:
  static constexpr const char* kDisplayTitle = "Engram";
  static constexpr const char* kWaitingText = "Engram is starting…";
  static constexpr const char* kBootErrorLead = "Engram could not start: ";
  static constexpr const char* kBootErrorFallback =
      "start-up took too long. Close this window and start Engram again.";
  static constexpr const char* kExportsFolder = "exports";
  static constexpr const char* kDefaultExportName = "engram-export";
  static constexpr const char* kDefaultExportExtension = ".txt";
  static constexpr const char* kNoByteOrderMarkExtension = ".json";
  static constexpr const char* kRecordingUnavailable =
      "Recording is not available in this build of Engram.";
  static constexpr const char* kMicrophoneDeniedTitle = "The microphone is off for Engram";
  static constexpr const char* kMicrophoneDenied =
      "Engram may not use the microphone. Allow it in your desktop's privacy or sound settings, "
      "then start the "
      "recording again.";
  static constexpr const char* kMicrophoneQuestionOpen =
      "Engram is still waiting for the microphone permission.";
  static constexpr const char* kNotificationsOffTitle = "Reminders will not pop up";
  static constexpr const char* kNotificationsOff =
      "Engram cannot show notifications: your desktop's notification service did not answer or "
      "refused them. "
      "Your reminders still appear in the Reminders view. To get them as pop-ups, allow "
      "notifications for "
      "Engram in your desktop's settings (or start its notification service), then restart Engram.";
  static constexpr const char* kForeignPage =
      "Only Engram's own page may send messages to the window.";
  // The message that asks the page to show one record: {"type": kOpenRecordType, "id": ...}.
  static constexpr const char* kOpenRecordType = "open-record";
  // The script that the page's main frame runs first: where the native side pushes recording
  // state and the record to show.
  static const char* InjectedScript();

  MainViewController(
      std::shared_ptr<WebViewHost> view, RecordingHostFactory recording,
      MainViewOptions options = {},
      std::shared_ptr<MainThreadDispatcher> dispatcher = MainThreadDispatcher::Current());
  ~MainViewController();
  MainViewController(const MainViewController&) = delete;
  MainViewController& operator=(const MainViewController&) = delete;

  // The configuration the desktop web view is built with.
  static WebViewConfig ViewConfig();

  // Main thread: wires the view, shows it with the hint and starts waiting for start-up. The
  // window's own events (activation, background, close) come from window_events.
  void ViewDidLoad(const WebViewHost::Callbacks& window_events = {});

  // The bridge's dispatcher; main thread. reply is called once.
  void OnHostMessage(const std::string& json, HostBridge::Reply reply);
  // True when page_url lies on the origin the page is served from (start-up's origin); a
  // message from any other page is answered with kForeignPage and goes no further.
  bool IsOwnPage(const std::string& page_url) const;
  // Delivers a recording-state JSON text to the page; any thread.
  void PostRecordingState(const std::string& json);
  // Main thread: brings the window forward and, given a record id, has the page show that
  // record (once the page is ready, when it is not yet). ViewDidLoad makes this the process's
  // App::ShowWindow.
  void ShowRecord(const std::string& record_id);
  NavigationDecision DecidePolicy(const NavigationRequest& request);
  // The notification permission's answer, raised after the request made at the first load; any
  // thread. A refusal is explained to the user once per window.
  void OnNotificationStatus(NotificationAuthorization status);

  // Called on the main thread the first time the page reports ready, with the time since the
  // controller was built.
  void SetPageReadyHandler(std::function<void(std::chrono::milliseconds)> handler);
  bool PageLoaded() const { return page_loaded_.load(); }
  bool PageReady() const { return page_ready_.load(); }

  // The name under which an export is written: the last path component of requested,
  // trimmed, control characters as '_', the default name when nothing is left, and the
  // default extension when it has none.
  static std::string ExportFileName(std::string_view requested);
  // Writes content into folder (made 0700 when missing) under name, through a temporary file
  // renamed over it; neither the folder nor the file is followed through a symbolic link.
  // Returns the path written; throws std::runtime_error on failure.
  static std::filesystem::path WriteExport(const std::filesystem::path& folder,
                                           const std::string& name, const std::string& content);

 private:
  void PollStartUp(int attempt);
  void LoadWeb();
  void ShowBootError();
  void OnPageLoaded();
  bool MaybeShowSetup();
  void RequestNotificationAuthorization();
  void RequestRecordingStart(HostBridge::Reply& reply);
  void ShowMicDenied();
  void ShowDataDir(HostBridge::Reply& reply);
  void OpenExternal(const HostMessage& message, HostBridge::Reply& reply);
  void ShareExportedFile(const HostMessage& message, HostBridge::Reply& reply);
  void PushRecordingUnavailable();
  void SendOpenRecord(const std::string& record_id);

  std::shared_ptr<WebViewHost> view_;
  RecordingHostFactory recording_factory_;
  MainViewOptions options_;
  std::shared_ptr<MainThreadDispatcher> dispatcher_;
  std::shared_ptr<HostBridge> bridge_;
  std::shared_ptr<RecordingCommands> recording_;
  std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  std::function<void(std::chrono::milliseconds)> page_ready_handler_;
  // Main-thread state, readable from tests.
  std::atomic<bool> setup_shown_{false};
  std::atomic<bool> page_loaded_{false};
  std::atomic<bool> page_ready_{false};
  bool microphone_request_in_flight_ = false;  // main thread
  std::string record_to_show_;                 // main thread: for the page once it is ready
  bool notifications_off_shown_ = false;       // main thread
  // The notifications whose permission answer this window follows, and its subscription.
  std::shared_ptr<ReminderNotifications> notifications_;
  SubscriptionId notification_status_ = 0;
};

}  // namespace engram
