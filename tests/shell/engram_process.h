#pragma once
// Runs the real engram executable as a child process on a data folder and reads the page URL
// it prints.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/piped_child.h"

namespace engram::testing {

class EngramProcess {
 public:
  EngramProcess(const std::string& data_dir, std::vector<std::string> extra_args = {});
  // With these NAME=VALUE settings added to this process's environment.
  EngramProcess(const std::string& data_dir, std::vector<std::string> extra_args,
                const std::vector<std::string>& extra_env);
  // The executable at exe (another build of engram) in place of this build's.
  static EngramProcess OfExecutable(const std::string& exe, const std::string& data_dir);
  ~EngramProcess();  // kills the child if it still runs
  EngramProcess(const EngramProcess&) = delete;
  EngramProcess& operator=(const EngramProcess&) = delete;

  // Waits for the printed page URL; empty when the process ended or the time ran out.
  std::string WaitForUrl(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends the signal and waits; returns the exit status (or 128+signal), -1 on time-out.
  int Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the process to end by itself.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The child's process id while it runs (or until it was waited for); -1 after.
  pid_t Pid() const { return child_.Pid(); }
  const std::string& Stdout() const { return out_; }
  std::string Stderr();
  // Reads what the child wrote so far, so that a long run never fills its pipes.
  void Drain();

 private:
  EngramProcess(std::vector<std::string> args, std::optional<std::vector<std::string>> env);

  PipedChild child_;
  std::string out_;
  std::string err_;
};

}  // namespace engram::testing
