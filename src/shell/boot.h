#pragma once
// The composition root: builds every service once, in order, wires them together and
// registers them in App. Runs on a pool thread; the host polls Ready and LastError.

#include <chrono>
#include <memory>
#include <string>

namespace engram {

class WebServer;

struct BootOptions {
  std::string data_dir;  // empty: the default data folder of the user
  bool headless = true;
  int port = 5174;  // 0 lets the system choose
};

class Boot {
 public:
  static constexpr const char* kDataFolderName = "engram";
  static constexpr const char* kNoUserPlaceholder = "(nobody)";

  // Queues Run on the pool and returns at once.
  static void Start(BootOptions options);
  // Runs the start-up sequence under the single-run lock.
  static void Run(const BootOptions& options);

  static bool Ready();
  static std::string LastError();
  // "http://127.0.0.1:PORT/" once the server listens; empty before.
  static std::string Origin();
  // The page URL with the local token; never written to the log.
  static std::string PageUrl();

  // The data folder used when none is given: $XDG_DATA_HOME, else ~/.local/share, joined with
  // kDataFolderName.
  static std::string DefaultDataDir();
  // Saves the settings; called when the process is asked to end. Never throws.
  static void SaveSettings();
  // Removes the file through which a second start finds this process's page; called when
  // the process is asked to end. Never throws.
  static void WithdrawPageUrl();
  // Stops the message collector and housekeeping and kills the sidecar this process started,
  // with its children; called when the process is asked to end. Never throws.
  static void StopServices();
  // Ends the process's work before it exits, in an order that loses nothing: a recording is
  // stopped and kept; start-up, if still running, stops at its next step; the page's server
  // takes no more requests; every service stops starting work and cancels what waits on the
  // network; the settings are saved; then it waits (at most `limit`) until no task of ours
  // runs any more, so that the exit handlers never destroy what a task still uses. False when
  // work was still running at the limit. Never throws.
  static bool Stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

  static void ResetForTesting();

 private:
  static void RunCore(const BootOptions& options);
};

}  // namespace engram
