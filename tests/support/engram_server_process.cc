#include "engram_server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace engram::testing {
namespace {

void DrainInto(int fd, std::string& out) {
  if (fd < 0) return;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool IsServerSetting(const char* entry) {
  return std::strncmp(entry, "ENGRAM_SERVER_", 14) == 0 || std::strncmp(entry, "RESEND_API_KEY=", 15) == 0;
}

}  // namespace

std::string EngramServerProcess::ExePath() {
#ifdef ENGRAM_SERVER_EXE_PATH
  return ENGRAM_SERVER_EXE_PATH;
#else
  return {};
#endif
}

EngramServerProcess::EngramServerProcess(const std::string& data_dir, Env env, std::vector<std::string> extra_args) {
  std::string exe = ExePath();
  if (exe.empty()) throw std::runtime_error("engram-server was not built");
  std::vector<std::string> args = {exe, "--listen", "127.0.0.1:0", "--data-dir", data_dir};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e)
    if (!IsServerSetting(*e)) vars.emplace_back(*e);
  for (auto& [k, v] : env) vars.push_back(k + "=" + v);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test process that dies without its destructors takes the server with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

EngramServerProcess::~EngramServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void EngramServerProcess::Drain() {
  DrainInto(out_fd_, out_);
  DrainInto(err_fd_, err_);
}

std::string EngramServerProcess::WaitForUrl(std::chrono::milliseconds timeout) {
  static constexpr std::string_view kPrefix = "listening on ";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (url_.empty() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_fd_, POLLIN, 0};
    ::poll(&p, 1, 20);
    Drain();
    auto end = out_.find('\n');
    if (end != std::string::npos) {
      std::string first = out_.substr(0, end);
      if (first.rfind(kPrefix, 0) != 0) return {};
      url_ = first.substr(kPrefix.size());
      break;
    }
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      Drain();
      return {};
    }
  }
  return url_;
}

std::string EngramServerProcess::WaitForCode(const std::string& email, std::chrono::milliseconds timeout) {
  const std::string prefix = "code for " + email + ": ";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    Drain();
    for (std::size_t at = out_.find(prefix, code_scan_); at != std::string::npos; at = out_.find(prefix, at + 1)) {
      if (at != 0 && out_[at - 1] != '\n') continue;
      auto end = out_.find('\n', at);
      if (end == std::string::npos) break;
      code_scan_ = end;
      return out_.substr(at + prefix.size(), end - at - prefix.size());
    }
    if (std::chrono::steady_clock::now() >= deadline) return {};
    pollfd p{out_fd_, POLLIN, 0};
    ::poll(&p, 1, 20);
  }
}

int EngramServerProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    Drain();
    if (r == pid_) {
      pid_ = -1;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_status_;
}

int EngramServerProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return exit_status_;
  ::kill(pid_, signal);
  return Wait(timeout);
}

std::string EngramServerProcess::Stdout() {
  Drain();
  return out_;
}

std::string EngramServerProcess::Stderr() {
  Drain();
  return err_;
}

}  // namespace engram::testing
