#pragma once
// The desktop application's entry and delegates: the process hands over to the GTK main loop,
// the application delegate starts the services, and the scene delegate builds the one window
// with its controller, forwards the window's activation changes to the lifecycle and installs
// the status pill.

#include <signal.h>

#include <functional>
#include <memory>

#include "platform/overlay_pill.h"
#include "platform/web_view_host.h"
#include "shell/boot.h"
#include "shell/main_view_controller.h"
#include "shell/pill_controller.h"

namespace engram {

class AppDelegate {
 public:
  // Queues the start-up sequence on the pool; the window comes up meanwhile.
  static void FinishedLaunching(const BootOptions& options);
};

class SceneDelegate {
 public:
  struct Parts {
    std::shared_ptr<WebViewHost> view;
    RecordingHostFactory recording;
    std::function<std::shared_ptr<OverlayPill>()> make_pill;
    MainViewOptions view_options;
    PillOptions pill_options;
    std::function<void()> close_requested;  // the user closed the window
  };

  // Main thread: the window with its controller, shown at once with the waiting hint; then the
  // pill, which looks for a visible window to stand over.
  void WillConnect(Parts parts);
  std::shared_ptr<MainViewController> Controller() const { return controller_; }

  // The window's activation changes, reported to the lifecycle (AppLifecycle).
  static void DidBecomeActive();
  static void WillResignActive();
  static void DidEnterBackground();

 private:
  std::shared_ptr<MainViewController> controller_;
};

class Program {
 public:
  // Runs the desktop application on the calling thread, which DesktopApp::Init made the main
  // thread, until the window is closed or a stop signal (blocked in stop_signals) arrives.
  // Returns the signal, or 0 when the window was closed.
  static int Main(const BootOptions& options, const sigset_t& stop_signals,
                  RecordingHostFactory recording);
};

}  // namespace engram
