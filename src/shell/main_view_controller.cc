/*
 * Drives the application window: it waits for start-up, loads the local page, and answers the
 * messages the page sends. A page message passes an origin check and the bridge, is parsed, and is
 * then handled by type, with one JSON reply telling success or failure; state for the page travels
 * the other way as a script carrying JSON text. Callbacks hold only weak references, so the
 * controller must be owned by a shared_ptr, and late ones find the window gone. Slow questions run
 * on the shared executor and their results return through the dispatcher, which keeps the view and
 * the plain flags on the main thread.
 */
#include "shell/main_view_controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/audio_capture.h"
#include "platform/external_opener.h"
#include "reminders/reminder_notifications.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "settings/recording_control.h"
#include "shell/boot.h"
#include "shell/lifecycle.h"
#include "shell/navigation_policy.h"
#include "util/crypto.h"
#include "util/executor.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace engram {
namespace {

constexpr const char* kUserAgentApp = "Engram";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string Ok(Json extra = Json::object()) {
  Json reply = Json::object();
  reply["ok"] = true;
  // Extras are copied after "ok", so an extra of that name would replace it.
  for (auto& [key, value] : extra.items()) reply[key] = value;
  return DumpJson(reply);
}

std::string Failed(const std::string& error) {
  Json reply = Json::object();
  reply["ok"] = false;
  reply["error"] = error;
  return DumpJson(reply);
}

// Reads errno when called, so it has to run straight after the system call that failed, before
// anything else can change the value.
std::string ErrnoText(const char* what, const std::string& subject) {
  return std::string(what) + " " + subject + ": " + std::strerror(errno);
}

void WriteOrThrow(int fd, std::string_view data, const std::string& subject) {
  if (!WriteAll(fd, data)) throw std::runtime_error(ErrnoText("cannot write", subject));
}

}  // namespace

const char* MainViewController::InjectedScript() {
  // The first line makes a repeated injection harmless: the existing object and its last message
  // stay. Text that is not JSON is dropped. The message is stored before the event is sent, so a
  // page script that starts listening too late can still fetch the most recent one through last().
  return R"js((() => {
  if (window.engramHost) return;
  let last = null;
  Object.defineProperty(window, 'engramHost', { value: Object.freeze({
    receive(text) {
      let message;
      try { message = JSON.parse(text); } catch (_) { return; }
      last = message;
      document.dispatchEvent(new CustomEvent('engram:host-message', { detail: message }));
    },
    last() { return last; },
  }) });
})();)js";
}

WebViewConfig MainViewController::ViewConfig() {
  WebViewConfig config;
  config.title = kDisplayTitle;
  config.handler_name = HostBridge::kHandlerName;
  config.user_script = InjectedScript();
  config.user_agent_app = kUserAgentApp;
  config.waiting_text = kWaitingText;
  return config;
}

// Each option left empty falls back to the running application's own function, so a caller can
// replace single sources and the other methods can call them all without a check. Callbacks are
// not set here because weak_from_this yields nothing until a shared_ptr owns the object; that is
// ViewDidLoad's part.
MainViewController::MainViewController(std::shared_ptr<WebViewHost> view,
                                       RecordingHostFactory recording, MainViewOptions options,
                                       std::shared_ptr<MainThreadDispatcher> dispatcher)
    : view_(std::move(view)),
      recording_factory_(std::move(recording)),
      options_(std::move(options)),
      dispatcher_(std::move(dispatcher)) {
  if (!options_.ready) options_.ready = Boot::Ready;
  if (!options_.last_error) options_.last_error = Boot::LastError;
  if (!options_.origin) options_.origin = Boot::Origin;
  if (!options_.page_url) options_.page_url = Boot::PageUrl;
  if (!options_.data_dir) options_.data_dir = App::DataDir;
}

MainViewController::~MainViewController() {
  // Zero stands for no handler added. The handler is removed from the object it was added to,
  // which notifications_ keeps, even if ShellLifecycle has been given another one since.
  if (notifications_ && notification_status_ != 0)
    notifications_->RemoveStatusHandler(notification_status_);
}

void MainViewController::SetPageReadyHandler(
    std::function<void(std::chrono::milliseconds)> handler) {
  page_ready_handler_ = std::move(handler);
}

// Call once the controller is owned by a shared_ptr; otherwise the weak pointer is empty and each
// callback acts as if the window were closing. The callbacks are set before the view is shown, and
// polling, which may load the page at once, starts last, so no load or message comes before its
// receiver.
void MainViewController::ViewDidLoad(const WebViewHost::Callbacks& window_events) {
  std::weak_ptr<MainViewController> weak = weak_from_this();
  bridge_ = std::make_shared<HostBridge>([weak](const std::string& text, HostBridge::Reply reply) {
    if (auto self = weak.lock()) {
      self->OnHostMessage(text, std::move(reply));
    } else if (reply) {
      reply(Failed("The window is closing."));
    }
  });
  WebViewHost::Callbacks callbacks;
  callbacks.decide_navigation = [weak](const NavigationRequest& request) {
    auto self = weak.lock();
    return self ? self->DecidePolicy(request) : NavigationDecision::kCancel;
  };
  callbacks.load_finished = [weak] {
    if (auto self = weak.lock()) self->OnPageLoaded();
  };
  callbacks.load_failed = [](const std::string& text) {
    LogInfo("Page navigation failed: " + text);
  };
  // Weak as well, so the view's callbacks do not keep the bridge alive after the controller. If
  // the controller is gone, the origin check is skipped, but no message is acted on: the reply is
  // that the window is closing, from here or from the bridge's own handler.
  std::weak_ptr<HostBridge> weak_bridge = bridge_;
  callbacks.script_message = [weak, weak_bridge](std::optional<std::string> body,
                                                 const std::string& page_url,
                                                 std::function<void(std::string)> reply) {
    auto self = weak.lock();
    if (self && !self->IsOwnPage(page_url)) {
      // Without the query: the address may carry the local token.
      LogInfo("Page message refused: sent by " +
              LogExcerpt(page_url.substr(0, page_url.find_first_of("?#"))) +
              ", not by Engram's page");
      if (reply) reply(Failed(kForeignPage));
      return;
    }
    if (auto bridge = weak_bridge.lock()) {
      bridge->DidReceiveScriptMessage(std::move(body), std::move(reply));
    } else if (reply) {
      reply(Failed("The window is closing."));
    }
  };
  callbacks.became_active = window_events.became_active;
  callbacks.resigned_active = window_events.resigned_active;
  callbacks.entered_background = window_events.entered_background;
  callbacks.close_requested = window_events.close_requested;
  view_->SetCallbacks(std::move(callbacks));
  view_->Show();
  if (recording_factory_) {
    recording_ = recording_factory_([weak](const std::string& json) {
      if (auto self = weak.lock()) self->PostRecordingState(json);
    });
  }
  // Answers to notifications reach the window from the center's threads.
  std::shared_ptr<MainThreadDispatcher> dispatcher = dispatcher_;
  // The application keeps this function after the controller is gone; the weak pointer then turns
  // a late call into nothing. The dispatcher is captured on its own because it is needed before
  // the controller can be looked up.
  App::SetShowWindow([weak, dispatcher](const std::string& record_id) {
    dispatcher->Post([weak, record_id] {
      if (auto self = weak.lock()) self->ShowRecord(record_id);
    });
  });
  PollStartUp(0);
}

void MainViewController::ShowRecord(const std::string& record_id) {
  view_->Present();
  LogInfo(record_id.empty() ? "Window brought forward" : "Window brought forward with a record");
  if (record_id.empty()) return;
  // Before the page has said it is ready, nobody there would receive the message, so the id waits
  // for the ready message in OnHostMessage. Only one is kept: of two early requests, the later one
  // is opened.
  if (!page_ready_.load()) {
    record_to_show_ = record_id;
    return;
  }
  SendOpenRecord(record_id);
}

void MainViewController::SendOpenRecord(const std::string& record_id) {
  Json message = Json::object();
  message["type"] = kOpenRecordType;
  message["id"] = record_id;
  // Parsed by the page as JSON, like the recording state; never evaluated as code.
  view_->EvaluateScript(RecordingControl::PageScript(DumpJson(message)));
}

// Each round schedules the next, so the main thread is free in between. Readiness is tested before
// the limit, so a start-up that finishes just in time still loads. With a poll_limit of 3 the
// state is checked at attempts 0, 1, 2 and 3, that is, until three intervals have passed; then the
// error is shown, with the fallback text if start-up reported none.
void MainViewController::PollStartUp(int attempt) {
  if (options_.ready()) {
    LoadWeb();
    return;
  }
  if (!options_.last_error().empty() || attempt >= options_.poll_limit) {
    ShowBootError();
    return;
  }
  std::weak_ptr<MainViewController> weak = weak_from_this();
  dispatcher_->PostDelayed(options_.poll_interval, [weak, attempt] {
    if (auto self = weak.lock()) self->PollStartUp(attempt + 1);
  });
}

void MainViewController::LoadWeb() {
  std::string url = options_.page_url();
  if (url.empty()) {
    ShowBootError();
    return;
  }
  view_->LoadUrl(url);
  // Logs the origin and not the loaded address, which carries the page's token.
  LogInfo("Loading the page from " + options_.origin());
}

void MainViewController::ShowBootError() {
  std::string error = options_.last_error();
  view_->ShowHint(std::string(kBootErrorLead) + (error.empty() ? kBootErrorFallback : error), true);
  LogInfo("The window shows the start-up error");
}

void MainViewController::OnPageLoaded() {
  // Later loads, such as the reload after an API key was entered, end here: the hint, the setup
  // question and the permission request belong to the first load.
  if (page_loaded_.exchange(true)) return;
  view_->HideHint();
  LogInfo("Page loaded");
  // One question at a time: when the setup dialog opens, its answer handler makes the permission
  // request instead.
  if (!MaybeShowSetup()) RequestNotificationAuthorization();
}

// Returns true only if the dialog was opened, and then the caller must leave the permission
// request to it. Without a configuration, with AI already enabled, or after one showing, it
// returns false.
bool MainViewController::MaybeShowSetup() {
  if (setup_shown_.load()) return false;
  auto config = App::Config();
  if (!config || config->Snapshot()->AiEnabled()) return false;
  setup_shown_.store(true);
  std::weak_ptr<MainViewController> weak = weak_from_this();
  view_->AskSecret("Connect an AI service",
                   "Engram fills in titles, summaries and tags and answers questions with an "
                   "OpenAI-compatible AI "
                   "service. Enter its API key, or choose Later to use simple rules for now "
                   "(Settings can add it "
                   "later).",
                   "API key", [weak](std::optional<std::string> text) {
                     auto self = weak.lock();
                     if (!self) return;
                     // A dismissed dialog and a blank answer both become an empty key, which
                     // changes no setting and goes straight on to the permission request.
                     std::string key = text ? Trim(*text) : std::string();
                     if (!key.empty()) {
                       // Fetched again, as the answer may come long after the question. The key is
                       // set in memory before it is saved, so if saving fails it still applies to
                       // this run and only the log tells.
                       if (auto config = App::Config()) {
                         config->Update([&](Settings& s) { s.ApiKey = key; });
                         try {
                           config->Save(App::DataDir());
                         } catch (const std::exception& e) {
                           LogInfo(std::string("Saving the API key failed: ") + e.what());
                         }
                       }
                       LogInfo("API key set from the window");
                       self->view_->Reload();
                     }
                     self->RequestNotificationAuthorization();
                   });
  return true;
}

void MainViewController::RequestNotificationAuthorization() {
  auto notifications = ShellLifecycle::Notifications();
  if (!notifications) return;
  // The status handler is added once and before the request is posted, so the first answer cannot
  // be missed and a repeated call does not add a second handler.
  if (!notifications_) {
    notifications_ = notifications;
    std::weak_ptr<MainViewController> weak = weak_from_this();
    notification_status_ =
        notifications->AddStatusHandler([weak](NotificationAuthorization status) {
          if (auto self = weak.lock()) self->OnNotificationStatus(status);
        });
  }
  // The desktop center asks its service and may wait for it: never on the main thread.
  Executor::Shared().Post([notifications] {
    try {
      notifications->RequestAuthorization();
    } catch (const std::exception& e) {
      LogInfo(std::string("Asking for notification permission failed: ") + e.what());
    }
  });
}

// May run on a thread of the notification center, so it touches no member itself. The shown flag
// is read and set only in the posted task, on the main thread, and therefore needs no lock;
// several denials lead to one alert.
void MainViewController::OnNotificationStatus(NotificationAuthorization status) {
  LogInfo(std::string("Notification status: ") + NotificationAuthorizationName(status));
  if (status != NotificationAuthorization::kDenied) return;
  std::weak_ptr<MainViewController> weak = weak_from_this();
  dispatcher_->Post([weak] {
    auto self = weak.lock();
    if (!self || self->notifications_off_shown_) return;
    self->notifications_off_shown_ = true;
    self->view_->ShowAlert(kNotificationsOffTitle, kNotificationsOff);
  });
}

NavigationDecision MainViewController::DecidePolicy(const NavigationRequest& request) {
  NavigationDecision decision = DecideNavigation(request, options_.origin());
  if (decision != NavigationDecision::kOpenOutside) return decision;
  try {
    if (!ExternalOpener::Current()->Open(request.url)) LogInfo("Opening a link outside failed");
  } catch (const std::exception& e) {
    LogInfo(std::string("Opening a link outside failed: ") + e.what());
  }
  // Returned even when the opener failed: the window must not load an outside page in place of
  // Engram's own.
  return NavigationDecision::kOpenOutside;
}

bool MainViewController::IsOwnPage(const std::string& page_url) const {
  // The origin ends with its root '/', so another port that begins with ours does not pass.
  const std::string origin = options_.origin();
  return !origin.empty() && origin.back() == '/' && page_url.starts_with(origin);
}

void MainViewController::OnHostMessage(const std::string& json, HostBridge::Reply reply) {
  // A message without a reply function gets one that does nothing, so the branches and the helpers
  // they call can answer without testing for it.
  if (!reply) reply = [](std::string) {};
  auto parsed = ParseHostMessage(json);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    LogInfo("Page message dropped: " + *error + ": " + LogExcerpt(json));
    reply(Failed("Engram did not understand the message: " + *error + "."));
    return;
  }
  const HostMessage& message = std::get<HostMessage>(parsed);
  try {
    if (message.type == HostMessage::kRecordingStart) {
      RequestRecordingStart(reply);
    } else if (message.type == HostMessage::kRecordingStop) {
      if (recording_) {
        recording_->HandleCommand(std::string(HostMessage::kRecordingStop));
        reply(Ok());
      } else {
        PushRecordingUnavailable();
        reply(Failed(kRecordingUnavailable));
      }
    } else if (message.type == HostMessage::kShareExport) {
      ShareExportedFile(message, reply);
    } else if (message.type == HostMessage::kShowDataFolder) {
      ShowDataDir(reply);
    } else if (message.type == HostMessage::kOpenLink) {
      OpenExternal(message, reply);
    } else if (message.type == HostMessage::kLog || message.type == HostMessage::kLogError) {
      std::string prefix = message.type == HostMessage::kLog ? "Page: " : "Page error: ";
      LogInfo(prefix + LogExcerpt(message.message.value_or(""), 2000));
      reply(Ok());
    } else if (message.type == HostMessage::kReady) {
      // Answered first, so the page does not wait for the handler or for a pending record.
      reply(Ok());
      // A reloaded page says it is ready again; the start-up time is reported and the waiting
      // record opened for the first one only.
      if (!page_ready_.exchange(true)) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - created_);
        LogInfo("Page ready");
        if (page_ready_handler_) page_ready_handler_(elapsed);
        // The exchange empties the stored id as it is handed over, so the record is opened once.
        if (!record_to_show_.empty()) SendOpenRecord(std::exchange(record_to_show_, {}));
      }
    }
  } catch (const std::exception& e) {
    LogInfo("Page message " + message.type + " failed: " + e.what());
    reply(Failed(e.what()));
  }
}

void MainViewController::RequestRecordingStart(HostBridge::Reply& reply) {
  if (!recording_) {
    PushRecordingUnavailable();
    reply(Failed(kRecordingUnavailable));
    return;
  }
  // A second start while the permission question is open asks nothing twice.
  if (microphone_request_in_flight_) {
    reply(Failed(kMicrophoneQuestionOpen));
    return;
  }
  auto microphone = AudioCapture::Current();
  switch (microphone->Permission()) {
    case MicrophonePermission::kGranted:
      recording_->HandleCommand(std::string(HostMessage::kRecordingStart));
      reply(Ok());
      return;
    case MicrophonePermission::kDenied:
      ShowMicDenied();
      reply(Failed(kMicrophoneDenied));
      return;
    case MicrophonePermission::kNotDetermined:
      break;
  }
  // Set before the question is posted and cleared only in the task that brings the answer back.
  // Both happen on the main thread, so a plain flag is enough to turn away further starts in
  // between.
  microphone_request_in_flight_ = true;
  std::weak_ptr<MainViewController> weak = weak_from_this();
  auto dispatcher = dispatcher_;
  // The question blocks until answered: asked on the pool, answered on the main thread.
  Executor::Shared().Post([weak, dispatcher, microphone, reply]() mutable {
    bool granted = false;
    try {
      granted = microphone->RequestPermission();
    } catch (const std::exception& e) {
      LogInfo(std::string("Asking for the microphone failed: ") + e.what());
    }
    dispatcher->Post([weak, granted, reply = std::move(reply)] {
      auto self = weak.lock();
      if (!self) {
        reply(Failed("The window is closing."));
        return;
      }
      self->microphone_request_in_flight_ = false;
      LogInfo(std::string("Microphone permission: ") + (granted ? "granted" : "refused"));
      if (granted) {
        // No test for null is needed: the method returned early without a recorder, and recording_
        // is assigned only in ViewDidLoad.
        self->recording_->HandleCommand(std::string(HostMessage::kRecordingStart));
        reply(Ok());
      } else {
        self->ShowMicDenied();
        reply(Failed(kMicrophoneDenied));
      }
    });
  });
}

void MainViewController::ShowMicDenied() {
  view_->ShowAlert(kMicrophoneDeniedTitle, kMicrophoneDenied);
}

// Sends a complete, idle recording state whose status text carries the reason, in the message type
// used for recording states. This goes out in addition to the failed reply to the command.
void MainViewController::PushRecordingUnavailable() {
  Json state = Json::object();
  state["recording"] = false;
  state["busy"] = false;
  state["status"] = kRecordingUnavailable;
  state["elapsed"] = "00:00";
  state["segments"] = 0;
  state["transcript"] = "";
  state["summary"] = "";
  state["saved"] = "";
  state["error"] = "";
  state["startedAt"] = nullptr;
  Json message = Json::object();
  message["type"] = RecordingControl::kStateMessageType;
  message["state"] = std::move(state);
  PostRecordingState(DumpJson(message));
}

// Can be called from the recorder's threads: the script is built here, and the view is used only
// in the posted task. A state that arrives after the window has closed is dropped.
void MainViewController::PostRecordingState(const std::string& json) {
  // The state travels as a string that the page parses; it is never evaluated as code.
  std::string script = RecordingControl::PageScript(json);
  std::weak_ptr<MainViewController> weak = weak_from_this();
  dispatcher_->Post([weak, script = std::move(script)] {
    if (auto self = weak.lock()) self->view_->EvaluateScript(script);
  });
}

void MainViewController::ShowDataDir(HostBridge::Reply& reply) {
  std::string dir = options_.data_dir();
  if (dir.empty()) {
    reply(Failed("Engram has not opened its data folder yet."));
    return;
  }
  bool opened = false;
  try {
    opened = ExternalOpener::Current()->Open(dir);
  } catch (const std::exception& e) {
    LogInfo(std::string("Opening the data folder failed: ") + e.what());
  }
  // Not being able to open the folder is no failure for the page: the alert gives the path, and
  // the reply is still ok, with "opened" false.
  if (!opened) {
    // No file manager to hand it to: the path is shown instead.
    view_->ShowAlert("Data folder",
                     dir + "\n\nEngram keeps your records, settings and log in this folder.");
  }
  LogInfo("Data folder shown");
  Json extra = Json::object();
  extra["path"] = dir;
  extra["opened"] = opened;
  reply(Ok(std::move(extra)));
}

void MainViewController::OpenExternal(const HostMessage& message, HostBridge::Reply& reply) {
  const std::string url = Trim(*message.url);
  // Checked before the desktop sees the text, because the opener also takes plain folder paths, as
  // ShowDataDir shows; without the check a page could have local files opened.
  if (!IsWebLink(url)) {
    reply(Failed("Only web links (http and https) open outside Engram."));
    return;
  }
  bool opened = false;
  try {
    opened = ExternalOpener::Current()->Open(url);
  } catch (const std::exception& e) {
    LogInfo(std::string("Opening a link failed: ") + e.what());
  }
  if (!opened) {
    LogInfo("Opening a link failed: the browser could not be started");
    reply(Failed("The link could not be opened: no program to open it was found."));
    return;
  }
  reply(Ok());
}

// Saves the export and then opens the folder holding it, not the file. Only a failed save fails
// the request; if the folder cannot be opened, the reply is ok with "opened" false and the path.
// The message must carry content, which is read without a test.
void MainViewController::ShareExportedFile(const HostMessage& message, HostBridge::Reply& reply) {
  std::string dir = options_.data_dir();
  if (dir.empty()) {
    reply(Failed("Engram has not opened its data folder yet."));
    return;
  }
  std::string name = ExportFileName(message.name.value_or(""));
  std::filesystem::path folder = std::filesystem::path(dir) / kExportsFolder;
  std::filesystem::path path;
  try {
    path = WriteExport(folder, name, *message.content);
  } catch (const std::exception& e) {
    LogInfo(std::string("Sharing an export failed: ") + e.what());
    reply(Failed(std::string("The export could not be saved: ") + e.what()));
    return;
  }
  LogInfo("Export shared: " + name);
  bool opened = false;
  try {
    // The file is already in place here, so an exception is only logged and the reply below still
    // gives the path.
    opened = ExternalOpener::Current()->Open(folder.string());
  } catch (const std::exception& e) {
    LogInfo(std::string("Opening the exports folder failed: ") + e.what());
  }
  Json extra = Json::object();
  extra["path"] = path.string();
  extra["opened"] = opened;
  reply(Ok(std::move(extra)));
}

std::string MainViewController::ExportFileName(std::string_view requested) {
  std::string name = Trim(requested);
  std::size_t cut = name.find_last_of("/\\");
  if (cut != std::string::npos) name = Trim(name.substr(cut + 1));
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '_';
  }
  // Comes before the length cut, which relies on valid UTF-8 to find where a character begins.
  name = SanitizeUtf8(name);
  if (name.empty() || name == "." || name == "..") name = kDefaultExportName;
  // Room for the extension within the file system's 255 bytes.
  constexpr std::size_t kMaxStem = 200;
  if (name.size() > kMaxStem) {
    // Steps back from byte 200 while it is a continuation byte, so no character is split. If a
    // three-byte character fills bytes 199 to 201, byte 200 is a continuation and byte 199 is not,
    // so the name is cut to 199 bytes and the whole character goes.
    std::size_t end = kMaxStem;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    name.resize(end);
  }
  // Done after the cut, so a long name that lost its ending there gets the default one. "notes",
  // ".notes" and "notes." all count as having no extension: no dot, only a leading dot, or nothing
  // after the dot.
  std::size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
    name += kDefaultExportExtension;
  return name;
}

// Writes the whole export under a temporary name and then renames it, so the final name shows
// either the earlier file or the complete new one. An existing export of the same name is
// replaced. The folder is flushed after the rename so that the new entry is on disk too; an error
// there does not undo the export.
std::filesystem::path MainViewController::WriteExport(const std::filesystem::path& folder,
                                                      const std::string& name,
                                                      const std::string& content) {
  // The name is used relative to the open folder, so a slash or a dot name would lead out of it.
  // ExportFileName does not produce these; the check holds the rule for other callers.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throw std::runtime_error("invalid file name");
  // Creates only the last part of the path, so the data folder itself must exist. A folder left
  // from an earlier export is fine.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error(ErrnoText("cannot create", folder.string()));
  // Everything after this goes through the descriptor, so the folder checked by fstat is the one
  // written to, even if the path is changed meanwhile. A symbolic link in its place makes the open
  // fail.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) throw std::runtime_error(ErrnoText("cannot open", folder.string()));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    throw std::runtime_error(folder.string() + " is not a folder of this user");
  // Tightens a folder that already existed with wider rights: 0755 has 055 set in the mask 077 and
  // is reduced to 0700.
  if ((st.st_mode & 077) != 0) ::fchmod(dir.get(), 0700);

  // In the same folder because a rename cannot cross file systems. The random part keeps two
  // exports of one name apart, and O_EXCL refuses a name already taken. The extra characters count
  // towards the 255-byte limit, so the stem limit in ExportFileName has to leave room for them
  // too.
  const std::string tmp = "." + name + std::string(".part-") + RandomHex(8);
  UniqueFd file(
      ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) throw std::runtime_error(ErrnoText("cannot create", (folder / tmp).string()));
  try {
    // Spreadsheets read a text file as UTF-8 only with the mark; JSON readers refuse it.
    if (!EndsWithIgnoreCase(name, kNoByteOrderMarkExtension))
      WriteOrThrow(file.get(), kUtf8Bom, name);
    WriteOrThrow(file.get(), content, name);
    // Flushed before the rename; otherwise a crash could leave the final name on a file whose
    // content never reached the disk.
    if (::fsync(file.get()) != 0) throw std::runtime_error(ErrnoText("cannot flush", name));
    // release gives up ownership first, so the descriptor is not closed a second time by UniqueFd.
    // The result is checked because some file systems report a failed write only at close.
    if (::close(file.release()) != 0) throw std::runtime_error(ErrnoText("cannot close", name));
    if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0)
      throw std::runtime_error(ErrnoText("cannot replace", (folder / name).string()));
  } catch (...) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    // The temporary file is gone by now; the exception goes on to the caller, which tells the page
    // why the export was not saved.
    throw;
  }
  ::fsync(dir.get());
  return folder / name;
}

}  // namespace engram
