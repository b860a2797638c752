#pragma once
// The desktop session: GTK on the process's first thread, which becomes the main thread and
// runs the main loop on the default GLib context. Built with the WebKitGTK window
// (ENGRAM_HAVE_WEBKIT); without it Init always answers false.

#include <chrono>
#include <functional>

namespace engram {

class DesktopApp {
 public:
  // Sets what WebKit reads from the environment where the user has not: call before any other
  // thread starts. The DMA-BUF renderer leaves the window blank on some GPUs and drivers.
  static void PrepareEnvironment();
  // Opens the display, turns on the web process sandbox and installs the main loop as
  // MainThreadDispatcher::Current. False when this build has no desktop or no display opens.
  static bool Init(int* argc, char*** argv);
  // Runs the main loop until Quit.
  static void Run();
  // Ends Run; callable from any thread.
  static void Quit();
  // Runs the main loop until done answers true or timeout passes; false on time-out. For tests.
  static bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
};

}  // namespace engram
