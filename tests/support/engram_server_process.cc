/*
 * Runs engram-server as a child process and drives it through its output and over HTTP. The
 * constructor prepares the arguments and environment, and WaitForUrl then reads the address from
 * the first output line. Register posts to that address, so WaitForUrl must have succeeded before,
 * and it takes the confirmation code from the output through WaitForCode. All waiting goes through
 * Drain, which collects output in out_ and err_, and whichever wait finds the child ended stores
 * its exit status.
 */
#include "engram_server_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "util/http_client.h"

extern char** environ;

namespace engram::testing {

// Empty when the build gave no server path; ServerArgs turns that into an exception.
std::string EngramServerProcess::ExePath() {
#ifdef ENGRAM_SERVER_EXE_PATH
  return ENGRAM_SERVER_EXE_PATH;
#else
  return {};
#endif
}

namespace {

// Settings from the developer's own shell must not reach the server under test. The first check
// covers a whole family of names, while the '=' in the second limits it to exactly that variable.
bool IsServerSetting(const char* entry) {
  return std::strncmp(entry, "ENGRAM_SERVER_", 14) == 0 ||
         std::strncmp(entry, "RESEND_API_KEY=", 15) == 0;
}

std::vector<std::string> ServerArgs(const std::string& data_dir,
                                    std::vector<std::string> extra_args) {
  std::string exe = EngramServerProcess::ExePath();
  if (exe.empty()) throw std::runtime_error("engram-server was not built");
  // Port 0 lets the system choose a free port, so servers can run side by side; WaitForUrl learns
  // the real one.
  std::vector<std::string> args = {exe, "--listen", "127.0.0.1:0", "--data-dir", data_dir};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return args;
}

std::vector<std::string> ServerEnvironment(const EngramServerProcess::Env& env) {
  // A variable the test names replaces the inherited one of that name.
  auto named = [&env](std::string_view entry) {
    for (const auto& [k, v] : env)
      if (entry.size() > k.size() && entry.compare(0, k.size(), k) == 0 && entry[k.size()] == '=')
        return true;
    return false;
  };
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e)
    if (!IsServerSetting(*e) && !named(*e)) vars.emplace_back(*e);
  // Added after the filter, so a test can still set the ENGRAM_SERVER_ variables it removes.
  for (auto& [k, v] : env) vars.push_back(k + "=" + v);
  return vars;
}

}  // namespace

EngramServerProcess::EngramServerProcess(const std::string& data_dir, Env env,
                                         std::vector<std::string> extra_args)
    : child_(ServerArgs(data_dir, std::move(extra_args)), ServerEnvironment(env),
             /*die_with_parent=*/true) {}

EngramServerProcess::~EngramServerProcess() = default;

// Both pipes are emptied together, since a child blocks when it writes to a full one.
void EngramServerProcess::Drain() {
  child_.DrainOut(out_);
  child_.DrainErr(err_);
}

// Returns the empty string on a timeout, an early exit or a first line of another form; once
// found, the address is kept for later calls.
std::string EngramServerProcess::WaitForUrl(std::chrono::milliseconds timeout) {
  static constexpr std::string_view kPrefix = "listening on ";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (url_.empty() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{child_.OutFd(), POLLIN, 0};
    ::poll(&p, 1, 20);
    Drain();
    auto end = out_.find('\n');
    // An incomplete first line is left for the next round.
    if (end != std::string::npos) {
      std::string first = out_.substr(0, end);
      if (first.rfind(kPrefix, 0) != 0) return {};
      url_ = first.substr(kPrefix.size());
      break;
    }
    int status = 0;
    if (Pid() > 0 && ::waitpid(Pid(), &status, WNOHANG) == Pid()) {
      child_.Reaped();
      // A death by signal is reported the way shells do: signal 9 gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      Drain();
      return {};
    }
  }
  return url_;
}

Json EngramServerProcess::Register(const std::string& username, const std::string& email,
                                   const std::string& password) {
  HttpClient client;
  auto post = [&](const std::string& path, const Json& body) {
    HttpClientRequest r;
    r.method = "POST";
    r.url = url_ + path;
    r.body = DumpJson(body);
    r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    return client.Send(r);
  };
  auto sent = post("/api/auth/send-code", Json{{"email", email}});
  if (sent.status != 200) {
    ADD_FAILURE() << "send-code: " << sent.status << " " << sent.body;
    return Json::object();
  }
  const std::string code = WaitForCode(email);
  auto registered =
      post("/api/auth/register",
           Json{{"email", email}, {"username", username}, {"password", password}, {"code", code}});
  if (registered.status != 200) {
    ADD_FAILURE() << "register: " << registered.status << " " << registered.body;
    return Json::object();
  }
  return TryParseJson(registered.body).value_or(Json::object());
}

std::string EngramServerProcess::WaitForCode(const std::string& email,
                                             std::chrono::milliseconds timeout) {
  const std::string prefix = "code for " + email + ": ";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    Drain();
    // The search resumes after the last code returned, so a second request for the same address
    // gets the newer code. Codes must therefore be asked for in the order they were printed.
    for (std::size_t at = out_.find(prefix, code_scan_); at != std::string::npos;
         at = out_.find(prefix, at + 1)) {
      // Only a match at the start of a line counts.
      if (at != 0 && out_[at - 1] != '\n') continue;
      auto end = out_.find('\n', at);
      if (end == std::string::npos) break;
      code_scan_ = end;
      return out_.substr(at + prefix.size(), end - at - prefix.size());
    }
    // Checked after the search, so even a zero timeout looks through the output once.
    if (std::chrono::steady_clock::now() >= deadline) return {};
    pollfd p{child_.OutFd(), POLLIN, 0};
    ::poll(&p, 1, 20);
  }
}

// Returns -1 on a timeout and leaves the child running, so it can be called again. Once the child
// is reaped, it returns the stored status.
int EngramServerProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Pid() > 0) {
    int status = 0;
    pid_t r = ::waitpid(Pid(), &status, WNOHANG);
    // Draining in every round keeps a child that writes a lot while shutting down from blocking on
    // a full pipe.
    Drain();
    if (r == Pid()) {
      child_.Reaped();
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_status_;
}

int EngramServerProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  // Calling kill with pid 0 would signal the test's own process group, so a child already gone
  // returns early.
  if (Pid() <= 0) return exit_status_;
  ::kill(Pid(), signal);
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
