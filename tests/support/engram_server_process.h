#pragma once
// Runs the real engram-server as a child process on a data folder: listens on 127.0.0.1 with
// a port of the system's choosing, and reads its first output line for the address. Without an
// e-mail key the server writes each code on its output; WaitForCode reads them.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/piped_child.h"
#include "util/json.h"

namespace engram::testing {

class EngramServerProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // The child's environment is this process's without any ENGRAM_SERVER_* or RESEND_API_KEY
  // setting, plus `env`. extra_args follow --listen and --data-dir. The child is killed when the
  // thread that made it ends, so make it on a thread that outlives its use.
  EngramServerProcess(const std::string& data_dir, Env env = {},
                      std::vector<std::string> extra_args = {});
  ~EngramServerProcess();  // kills the child if it still runs
  EngramServerProcess(const EngramServerProcess&) = delete;
  EngramServerProcess& operator=(const EngramServerProcess&) = delete;

  static std::string ExePath();

  // "http://127.0.0.1:PORT" once the server printed it; empty when the process ended or the
  // time ran out.
  std::string WaitForUrl(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  const std::string& Url() const { return url_; }
  // The next code printed for the e-mail (as the server writes it: trimmed, lower-cased) after
  // the codes already returned; empty when none came in time.
  std::string WaitForCode(const std::string& email,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A new account on this server through its own API (the code it prints, then the
  // registration); the registration's reply: token, id, username, email. An empty object, with
  // a test failure, when a step fails. Call after WaitForUrl.
  Json Register(const std::string& username, const std::string& email,
                const std::string& password = "password 1");
  // Sends the signal and waits; the exit status (or 128+signal), -1 on time-out. Wait gives
  // the status also when WaitForUrl already saw the process end.
  int Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  int Wait(std::chrono::milliseconds timeout);
  pid_t Pid() const { return child_.Pid(); }
  std::string Stdout();
  std::string Stderr();

 private:
  void Drain();
  PipedChild child_;
  std::string out_;
  std::string err_;
  std::string url_;
  std::size_t code_scan_ = 0;
  int exit_status_ = -1;  // once reaped
};

}  // namespace engram::testing
