/*
 * Starts a program with fork and execve and collects its output through two pipes that the caller
 * drains when it likes. A failed execve doesn't throw: the child exits with 127, which the caller
 * sees on waiting.
 */
#include "support/piped_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "util/files.h"

extern char** environ;

namespace engram::testing {
namespace {

void DrainInto(int fd, std::string& out) {
  if (fd < 0) return;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Ends at end of file (0) and on errors (-1), which include an empty non-blocking pipe.
    if (n <= 0) return;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

PipedChild::PipedChild(std::vector<std::string> args, std::optional<std::vector<std::string>> env,
                       bool die_with_parent) {
  // The pointers refer to the strings in args and env, and are built before the fork so that the
  // child needn't allocate.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (env) {
    for (auto& v : *env) envp.push_back(v.data());
    envp.push_back(nullptr);
  }
  int out_pipe[2], err_pipe[2];
  // Close-on-exec drops the pipe ends at execve; the dup2 copies on 1 and 2 don't inherit the flag
  // and stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    if (die_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(argv[0], argv.data(), env ? envp.data() : environ);
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

PipedChild::~PipedChild() {
  // After Reaped() pid_ is -1, and kill(-1) would signal every process we may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool ProcessGone(pid_t pid) {
  // Signal 0 only probes; a failure such as EPERM means that the process exists.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = ReadFileBytes("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The name in parentheses may itself hold ')', so the last one counts: in "12 (a) b) Z" the
  // state is two characters after it.
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

void PipedChild::DrainOut(std::string& out) const { DrainInto(out_fd_, out); }

void PipedChild::DrainErr(std::string& err) const { DrainInto(err_fd_, err); }

}  // namespace engram::testing
