/*
 * Starts a program with fork and exec on a thread kept for that child, and controls its end. Start
 * prepares the arguments and environment, then blocks until Run has either published the pid or
 * stored an errno. Run next waits for the child to end without reaping it, and then for Kill to
 * allow the reaping. The two sides share the state flags under mutex_ and announce each change
 * through changed_. Because the destructor calls Kill and joins, the thread can use the object
 * through a plain pointer.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

extern char** environ;

namespace engram {
namespace {

#ifndef CLOSE_RANGE_CLOEXEC
// Used when the headers lack the flag. It marks descriptors close-on-exec instead of closing them
// at once, so the error pipe stays usable until exec.
constexpr unsigned kCloseRangeCloexec = 1U << 2;
#else
constexpr unsigned kCloseRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// "HOME=/root" gives "HOME"; an entry without '=' is returned whole, because substr accepts npos
// as a length.
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The pointers lead into texts, which must stay alive and unchanged until exec. Two texts give
// three entries, the last being the null that execve needs as an end mark.
std::vector<char*> PointersOf(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Between fork and exec only async-signal-safe calls: the child of a threaded process owns
// none of the locks that other threads may have held.
[[noreturn]] void ExecChild(pid_t parent, int error_pipe, int devnull, const char* program,
                            char* const* argv, char* const* envp, const char* cwd, long max_fd) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the signal was armed.
  if (::getppid() != parent) ::_exit(127);
  // Our blocked stop signals and ignored SIGPIPE would otherwise survive exec.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // These two signals cannot have their action changed, so they are skipped.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  ::dup2(devnull, 0);
  int err = 0;
  if (cwd && *cwd && ::chdir(cwd) != 0) {
    err = errno;
  } else {
    // No descriptor of ours (listening socket, database, log) reaches the program.
    if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) != 0) {
      // Used when the kernel refuses close_range. Counting starts at 3 to keep the standard
      // streams; the error pipe is passed over as it was opened close-on-exec.
      for (long fd = 3; fd < max_fd; ++fd) {
        if (fd != error_pipe) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
      }
    }
    ::execve(program, argv, envp);
    // Reached only when execve failed, since a successful call does not return. The number goes
    // through the pipe to Run.
    err = errno;
  }
  ssize_t ignored = ::write(error_pipe, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

std::optional<std::string> ChildProcess::ResolveProgram(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    std::error_code ec;
    std::string path = std::filesystem::absolute(program, ec).string();
    if (ec || !IsExecutableFile(path)) return std::nullopt;
    return path;
  }
  const char* env_path = std::getenv("PATH");
  std::string dirs = env_path && *env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The <= lets a trailing colon count as an empty entry, meaning the current directory: for
  // "/bin:" the second round has start 5, equal to the size, and looks in ".".
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (IsExecutableFile(candidate)) {
      std::error_code ec;
      std::string path = std::filesystem::absolute(candidate, ec).string();
      return ec ? candidate : path;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const ChildProcessOptions& options) {
  std::optional<std::string> resolved = ResolveProgram(options.program);
  if (!resolved) {
    throw std::system_error(ENOENT, std::generic_category(), "cannot start " + options.program);
  }
  // The program sees the name as the caller wrote it, while exec gets the resolved path.
  std::vector<std::string> argv{options.program};
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  // Built before the fork, because the child may not allocate memory. Names in set_env are dropped
  // here too, so none appears twice: with A=1 and B=2 inherited, removing A and setting B to 3
  // leaves just B=3. A name that is both removed and set ends up set.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = NameOf(entry);
    bool drop = false;
    for (const auto& r : options.remove_env) drop = drop || r == name;
    for (const auto& s : options.set_env) drop = drop || s.first == name;
    if (!drop) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : options.set_env) env.push_back(name + "=" + value);

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  ChildProcess* self = child.get();
  child->thread_ = std::thread([self, argv = std::move(argv), env = std::move(env),
                                program = *resolved, cwd = options.working_directory]() mutable {
    self->Run(std::move(argv), std::move(env), std::move(program), std::move(cwd));
  });
  int error = 0;
  {
    std::unique_lock lock(child->mutex_);
    child->changed_.wait(lock, [&] { return child->started_; });
    error = child->start_error_;
  }
  if (error != 0) {
    // The thread returns right after storing the error, so this join is short. The destructor's
    // Kill then sees start_error_ and returns without signalling.
    child->thread_.join();
    throw std::system_error(error, std::generic_category(), "cannot start " + options.program);
  }
  return child;
}

void ChildProcess::Run(std::vector<std::string> argv, std::vector<std::string> env,
                       std::string program, std::string cwd) {
  auto fail = [this](int error) {
    std::lock_guard lock(mutex_);
    // Start takes zero to mean success, so a failure must never be stored as zero.
    start_error_ = error == 0 ? EIO : error;
    started_ = true;
    changed_.notify_all();
  };
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(errno);
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return fail(e);
  }
  std::vector<char*> argv_ptrs = PointersOf(argv);
  std::vector<char*> env_ptrs = PointersOf(env);
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  if (max_fd <= 0 || max_fd > 65536) max_fd = 65536;
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid == 0) {
    ExecChild(parent, pipe_fds[1], devnull, program.c_str(), argv_ptrs.data(), env_ptrs.data(),
              cwd.c_str(), max_fd);
  }
  // Saved before the closes for the same reason. Our copy of the write end must be closed as well,
  // or the read below would never reach end of file.
  int fork_error = pid < 0 ? errno : 0;
  ::close(pipe_fds[1]);
  ::close(devnull);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return fail(fork_error);
  }
  // Also from here, so that a Kill that comes before the child's own call reaches the group.
  ::setpgid(pid, pid);
  int exec_error = 0;
  ssize_t n;
  do {
    n = ::read(pipe_fds[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  // A successful exec closes the child's write end and the read returns 0; a full int is the errno
  // of a failed chdir or exec. That child is reaped here, as pid_ is not published and Kill will
  // not act on it.
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(exec_error);
  }

  {
    std::lock_guard lock(mutex_);
    pid_ = pid;
    started_ = true;
    changed_.notify_all();
  }
  // Learn of the end without reaping: the zombie keeps the pid and the group id ours, so a
  // later Kill can never reach a stranger that reused them.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::unique_lock lock(mutex_);
  // Wakes WaitForExit, then holds the zombie until Kill sets reap_. The waitpid below returns at
  // once, since the child has already ended, so keeping mutex_ through it blocks nobody for long.
  exited_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return reap_; });
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  changed_.notify_all();
}

bool ChildProcess::HasExited() const {
  std::lock_guard lock(mutex_);
  return exited_;
}

// An end that has already happened is seen before any waiting, so a zero timeout works as a poll.
// The child is not reaped.
bool ChildProcess::WaitForExit(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return exited_; });
}

void ChildProcess::Kill() {
  std::unique_lock lock(mutex_);
  if (!started_ || start_error_ != 0 || pid_ <= 0) return;
  // The group id equals the child's pid, so for pid 1234 the first signal goes to -1234, the whole
  // group. While reaped_ is false the number is still ours; a repeated call skips the signals and
  // finds the wait below already satisfied.
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  reap_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return reaped_; });
}

ChildProcess::~ChildProcess() {
  Kill();
  if (thread_.joinable()) thread_.join();
}

}  // namespace engram
