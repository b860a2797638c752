/*
 * Starts the executable with its output piped, then follows it by polling in short steps, so that
 * each wait can keep its deadline. Whatever is read is appended to out_ and err_, which keep the
 * whole output for later messages. The exit can be collected only once: whichever of WaitForUrl
 * and Wait sees it first marks the child as reaped, and later calls to Wait or Stop return -1.
 */
#include "engram_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace engram::testing {
namespace {

std::vector<std::string> EngramArgs(const std::string& exe, const std::string& data_dir,
                                    std::vector<std::string> extra_args) {
  // Port 0 leaves the choice of a free port to the system, so tests can run side by side; the real
  // port is known from the printed URL.
  std::vector<std::string> args = {exe, "--headless", "--data-dir", data_dir, "--port", "0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return args;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

EngramProcess::EngramProcess(std::vector<std::string> args,
                             std::optional<std::vector<std::string>> env)
    : child_(std::move(args), std::move(env), /*die_with_parent=*/false) {}

EngramProcess::EngramProcess(const std::string& data_dir, std::vector<std::string> extra_args)
    : EngramProcess(EngramArgs(ENGRAM_EXE_PATH, data_dir, std::move(extra_args)), std::nullopt) {}

EngramProcess::EngramProcess(const std::string& data_dir, std::vector<std::string> extra_args,
                             const std::vector<std::string>& extra_env)
    : EngramProcess(EngramArgs(ENGRAM_EXE_PATH, data_dir, std::move(extra_args)),
                    EnvironmentWith(extra_env)) {}

EngramProcess EngramProcess::OfExecutable(const std::string& exe, const std::string& data_dir) {
  return EngramProcess(EngramArgs(exe, data_dir, {}), std::nullopt);
}

EngramProcess::~EngramProcess() = default;

std::string EngramProcess::WaitForUrl(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{child_.OutFd(), POLLIN, 0};
    ::poll(&p, 1, 50);
    // Runs whatever poll reported, so stderr is emptied too although only stdout is polled.
    Drain();
    auto at = out_.find("http://");
    if (at != std::string::npos) {
      auto end = out_.find('\n', at);
      if (end != std::string::npos) return out_.substr(at, end - at);
    }
    // The exit status is dropped here, so a caller that needs it must use Wait instead.
    if (Pid() > 0 && ::waitpid(Pid(), nullptr, WNOHANG) == Pid()) {
      child_.Reaped();
      child_.DrainOut(out_);
      return {};
    }
  }
  return {};
}

int EngramProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Pid() > 0 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(Pid(), &status, WNOHANG);
    if (r == Pid()) {
      child_.Reaped();
      child_.DrainOut(out_);
      // A child ended by signal 15 gives 128 + 15 = 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // A full pipe would block the child in its write, and it would never end.
    child_.DrainOut(out_);
    child_.DrainErr(err_);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Means either that time ran out or that there was no child left to wait for.
  return -1;
}

int EngramProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  // Needed because kill treats 0 and -1 as whole groups of processes, not as one child.
  if (Pid() <= 0) return -1;
  ::kill(Pid(), signal);
  return Wait(timeout);
}

std::string EngramProcess::Stderr() {
  child_.DrainErr(err_);
  return err_;
}

void EngramProcess::Drain() {
  child_.DrainOut(out_);
  child_.DrainErr(err_);
}

}  // namespace engram::testing
