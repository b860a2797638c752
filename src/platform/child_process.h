#pragma once
// A program run by us as a child process: started directly (no shell) with an argument list,
// a working directory and a tailored environment, in a process group of its own so that Kill
// ends it together with every process it started. The kernel kills it (SIGKILL) when this
// process dies, however that happens; a normal exit calls Kill.
//
// One thread per child starts it and stays to reap it, because the kernel's parent-death
// signal follows the thread that forked, not the process: that thread lives exactly as long
// as the child.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace engram {

struct ChildProcessOptions {
  // A path (a relative one is taken from the current directory), or a bare name looked up in
  // PATH.
  std::string program;
  // The arguments after the program's own name.
  std::vector<std::string> args;
  // Empty: the current directory.
  std::string working_directory;
  // Variables dropped from the inherited environment, then variables added or replaced.
  std::vector<std::string> remove_env;
  std::vector<std::pair<std::string, std::string>> set_env;
};

class ChildProcess {
 public:
  // Starts the program; standard input reads /dev/null, standard output and error are ours,
  // no other descriptor of ours reaches it, signals start from their defaults. Throws
  // std::system_error when it cannot be started (not found, not executable, no such working
  // directory).
  static std::unique_ptr<ChildProcess> Start(const ChildProcessOptions& options);

  // Kills the process group and reaps the child.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int Pid() const { return pid_; }
  // True once the child has ended (its own process group may live on until Kill).
  bool HasExited() const;
  // Waits until the child has ended or the time is up; true when it has ended.
  bool WaitForExit(std::chrono::milliseconds timeout) const;
  // SIGKILL to the child's whole process group, then waits for the child to end. Safe to call
  // more than once and from any thread.
  void Kill();

  // The full path that Start would run for program: a path as given (made absolute), or the
  // first executable regular file of that name in PATH; nothing when there is none.
  static std::optional<std::string> ResolveProgram(const std::string& program);

 private:
  ChildProcess() = default;
  void Run(std::vector<std::string> argv, std::vector<std::string> env, std::string program,
           std::string cwd);

  int pid_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool started_ = false;  // the launch has been decided (pid_ or start_error_ set)
  int start_error_ = 0;   // errno of a failed launch
  bool exited_ = false;   // the child ended; it stays a zombie, keeping its pid, until reaped
  bool reap_ = false;     // the owner lets the thread reap the child and end
  bool reaped_ = false;
  std::thread thread_;
};

}  // namespace engram
