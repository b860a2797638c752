/*
 * Runs the desktop application from launch to exit value. Main queues the start-up, builds the
 * window and pill, begins polling for stop signals and then blocks in the main loop. A window
 * close or a polled signal quits that loop, and only the signal path leaves a non-zero result.
 */
#include "shell/app_delegate.h"

#include <atomic>
#include <ctime>

#include "platform/background_tasks.h"
#include "platform/desktop_app.h"
#include "platform/main_thread.h"
#include "util/log.h"

namespace engram {
namespace {

constexpr std::chrono::milliseconds kSignalPoll{200};

// Takes a pending stop signal without waiting; the loop asks again on a timer.
void WatchStopSignals(const sigset_t* stop_signals, std::atomic<int>* received) {
  // With a zero timeout sigtimedwait returns at once, giving -1 when nothing is pending, which
  // leads to the next poll.
  timespec zero{0, 0};
  int sig = sigtimedwait(stop_signals, nullptr, &zero);
  if (sig == SIGINT || sig == SIGTERM) {
    // Stored before quitting, so Main finds the number once the loop has returned.
    received->store(sig);
    DesktopApp::Quit();
    return;
  }
  // Each poll queues one successor, 200 ms later. It points at a local of Main, so none may run
  // after Main returns.
  MainThreadDispatcher::Current()->PostDelayed(
      kSignalPoll, [stop_signals, received] { WatchStopSignals(stop_signals, received); });
}

}  // namespace

void AppDelegate::FinishedLaunching(const BootOptions& options) { Boot::Start(options); }

void SceneDelegate::WillConnect(Parts parts) {
  // Without a view neither controller nor pill is made, and Controller() stays null.
  if (!parts.view) return;
  controller_ = std::make_shared<MainViewController>(parts.view, std::move(parts.recording),
                                                     std::move(parts.view_options));
  WebViewHost::Callbacks window_events;
  window_events.became_active = &SceneDelegate::DidBecomeActive;
  window_events.resigned_active = &SceneDelegate::WillResignActive;
  window_events.entered_background = &SceneDelegate::DidEnterBackground;
  window_events.close_requested = std::move(parts.close_requested);
  controller_->ViewDidLoad(window_events);
  PillController::Install(parts.make_pill, parts.pill_options);
}

void SceneDelegate::DidBecomeActive() { AppLifecycle::Shared().ReportBecameActive(); }
void SceneDelegate::WillResignActive() { AppLifecycle::Shared().ReportWillResignActive(); }
void SceneDelegate::DidEnterBackground() { AppLifecycle::Shared().ReportEnteredBackground(); }

int Program::Main(const BootOptions& options, const sigset_t& stop_signals,
                  RecordingHostFactory recording) {
  AppDelegate::FinishedLaunching(options);
  SceneDelegate scene;
  SceneDelegate::Parts parts;
  parts.view = WebViewHost::CreateDesktop(MainViewController::ViewConfig());
  parts.recording = std::move(recording);
  parts.make_pill = [] { return OverlayPill::CreateDesktop(PillController::kBadge); };
  parts.close_requested = [] {
    LogInfo("Window closed");
    DesktopApp::Quit();
  };
  scene.WillConnect(std::move(parts));
  std::atomic<int> received{0};
  WatchStopSignals(&stop_signals, &received);
  DesktopApp::Run();
  return received.load();
}

}  // namespace engram
