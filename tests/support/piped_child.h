#pragma once
// A child process whose standard output and error come back on non-blocking pipes, for the
// tests that run one of the project's executables.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace engram::testing {

class PipedChild {
 public:
  // Runs args[0] with args. env, when given, is the child's whole environment; else it gets
  // this process's. With die_with_parent the child is killed when the thread that made it ends.
  // Throws std::runtime_error when it cannot be started.
  PipedChild(std::vector<std::string> args, std::optional<std::vector<std::string>> env,
             bool die_with_parent);
  ~PipedChild();  // kills the child if it still runs and was not reaped
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // The child's process id until Reaped(); -1 after.
  pid_t Pid() const { return pid_; }
  // The caller waited for the child: the destructor leaves it alone.
  void Reaped() { pid_ = -1; }
  int OutFd() const { return out_fd_; }
  // Appends what the pipe holds now to out.
  void DrainOut(std::string& out) const;
  void DrainErr(std::string& err) const;

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// True when the process pid has ended: it is gone, or a zombie nobody has waited for yet.
bool ProcessGone(pid_t pid);

}  // namespace engram::testing
