// engram: starts the services and serves the page on the loopback interface. On a desktop
// session the page opens in Engram's own window; headless (--headless, or without a display)
// prints the page URL with its token on standard output.

#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/desktop_app.h"
#include "shell/app_delegate.h"
#include "shell/boot.h"
#include "shell/recording_wiring.h"
#include "util/files.h"
#include "util/log.h"

namespace {

pid_t main_thread_id = 0;

// Libraries may start threads before main blocks the stop signals (WebKit's JavaScript engine
// starts one as it loads), and a stop signal the kernel hands to such a thread would take the
// default action and end the process without a clean stop. Those threads run this instead and
// pass the signal on to the main thread, which blocks it and takes it with the others.
void ForwardStopSignal(int sig) {
  int saved = errno;
  ::syscall(SYS_tgkill, ::getpid(), main_thread_id, sig);
  errno = saved;
}

void Usage(FILE* out) {
  std::fprintf(out,
               "Usage: engram [--headless] [--data-dir DIR] [--port N]\n"
               "  --headless      no window: print the page URL on standard output\n"
               "  --data-dir DIR  where Engram keeps its data (default: %s)\n"
               "  --port N        loopback port (default 5174; 0 lets the system choose)\n",
               engram::Boot::DefaultDataDir().c_str());
}

bool HasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

}  // namespace

int main(int argc, char** argv) {
  // Blocks of 1 MiB and more (request bodies up to 16 MiB, their JSON, vector files) are mapped
  // on their own and go back to the system when freed. Left to itself, the allocator raises
  // that threshold after the first large block and keeps later ones in its pools: forty 16 MiB
  // requests then left half a gigabyte behind for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // At most one allocator arena per core, and 8 in all, instead of 8 per core: what a thread
  // frees stays in its arena for the threads of that arena, so a burst spread over many
  // threads left each of many arenas holding its share (a burst of 10,000 captures ended at
  // 580 MB with 64 arenas, at 160 MB with 8).
  mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u)));
  // Every connection of the page, of another local program or of a sync costs a descriptor.
  engram::RaiseOpenFileLimit();
  // Stop signals are taken by one waiting thread, so they are blocked before anything else
  // happens; every thread started later inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Only after blocking: on the main thread itself the handler would forward to itself forever.
  main_thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
  struct sigaction forward {};
  forward.sa_handler = ForwardStopSignal;
  sigfillset(&forward.sa_mask);
  sigaction(SIGINT, &forward, nullptr);
  sigaction(SIGTERM, &forward, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  engram::BootOptions options;
  bool headless_flag = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--headless") {
      headless_flag = true;
    } else if (a == "--data-dir" && i + 1 < argc) {
      options.data_dir = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (!end || *end || port < 0 || port > 65535) {
        std::fprintf(stderr, "engram: invalid port '%s'\n", argv[i]);
        return 2;
      }
      options.port = static_cast<int>(port);
    } else if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "engram: unknown argument '%s'\n", a.c_str());
      Usage(stderr);
      return 2;
    }
  }
  options.headless = headless_flag || !HasDisplay();
  if (!options.headless) {
    // Before any other thread starts: WebKit reads the environment as it sets up.
    engram::DesktopApp::PrepareEnvironment();
    if (!engram::DesktopApp::Init(&argc, &argv)) {
      // No desktop window in this build, or the display did not open: serve the page for a
      // browser instead.
      std::fprintf(stderr, "engram: no desktop window available; running headless\n");
      options.headless = true;
    }
  }

  // Everything Engram writes (database, uploads, vectors, log) is the user's alone.
  ::umask(077);

  // From here on the process ends only through std::_Exit, after Boot::Stop has ended its own
  // work: the libraries' threads (and, past Stop's wait, work blocked in the network) may
  // still run, and the exit handlers (static destructors) must not run under them.
  if (!options.headless) {
    // The window: no address to copy; the page loads in it once start-up is ready.
    int sig = engram::Program::Main(options, stop_signals, engram::WindowRecordingFactory());
    engram::LogInfo(sig ? "Stopping on signal " + std::to_string(sig)
                        : std::string("Stopping: the window was closed"));
    engram::Boot::Stop();
    std::fflush(stdout);
    // The window's libraries keep threads of their own to the end: their exit handlers are not
    // run under them.
    std::_Exit(0);
  }
  engram::Boot::Start(options);
  // Poll like a window host would, every 150 ms, until ready or failed.
  while (!engram::Boot::Ready()) {
    std::string error = engram::Boot::LastError();
    if (!error.empty()) {
      std::fprintf(stderr, "engram: %s\n", error.c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
    timespec timeout{0, 150'000'000};
    int sig = sigtimedwait(&stop_signals, nullptr, &timeout);
    if (sig == SIGINT || sig == SIGTERM) {
      // Stopping mid-start-up is a normal stop: whatever start-up was writing is either in
      // place or a temporary file the next start removes; settings are not saved, as they
      // may not be loaded yet.
      engram::Boot::WithdrawPageUrl();
      std::fflush(stdout);
      std::_Exit(0);
    }
  }
  std::printf("Engram is running. Open this address in your browser:\n%s\n",
              engram::Boot::PageUrl().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  engram::LogInfo(std::string("Stopping on signal ") + std::to_string(sig));
  engram::Boot::Stop();
  std::fflush(stdout);
  // Work still blocked in the network past Stop's wait is not waited for any longer.
  std::_Exit(0);
}
