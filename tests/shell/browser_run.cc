/*
 * Builds a shell command that runs a Node test script from the browser test folder, and turns its
 * exit status and log file into a ScriptRun. RunPageScript does the work; the other runners wrap
 * it, one feeding sign-in codes to the script while it runs, one starting and stopping engram
 * around it. Callers ask BrowserSkipReason first, since RunPageScript does not check for the
 * tools.
 */
#include "browser_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "engram_process.h"
#include "support/engram_server_process.h"
#include "util/files.h"

namespace engram::testing {
namespace {

namespace fs = std::filesystem;

// Single quotes keep the shell from expanding anything; a quote inside closes the string, adds an
// escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

fs::path BrowserDir() {
  const char* source = std::getenv("ENGRAM_SOURCE_DIR");
  return fs::path(source ? source : ENGRAM_SOURCE_DIR_DEFAULT) / "tests" / "browser";
}

}  // namespace

std::string BrowserSkipReason() {
  // Only the exact value 1 skips, and it returns before the CI check, so it adds no failure there.
  if (const char* skip = std::getenv("ENGRAM_SKIP_BROWSER_TEST"); skip && std::string(skip) == "1")
    return "ENGRAM_SKIP_BROWSER_TEST=1";
  if (!fs::exists(BrowserDir() / "node_modules" / "playwright-core") ||
      !fs::exists("/usr/bin/chromium") || std::system("command -v node >/dev/null 2>&1") != 0) {
    std::string why = "node, playwright-core (npm ci in tests/browser) or chromium missing";
    // On CI the page is always tested: what would skip the test here fails it.
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
      ADD_FAILURE() << why << " on CI";
    return why;
  }
  return "";
}

ScriptRun RunPageScript(const std::string& script, const std::string& page_url, const fs::path& log,
                        const std::vector<std::pair<std::string, std::string>>& env) {
  fs::path shots = fs::path(ENGRAM_BUILD_DIR) / "browser";
  std::string command =
      "cd " + ShellQuote(BrowserDir().string()) + " && ENGRAM_PAGE_URL=" + ShellQuote(page_url);
  // Only values are quoted; names must be plain shell identifiers.
  for (const auto& [name, value] : env) command += " " + name + "=" + ShellQuote(value);
  // The shell opens the log after the cd, but ReadFileBytes uses this process's directory, so the
  // log path must be absolute.
  command += " ENGRAM_SCREENSHOT_DIR=" + ShellQuote(shots.string()) +
             " node --test --test-reporter=spec " + ShellQuote(script) + " > " +
             ShellQuote(log.string()) + " 2>&1";
  int status = std::system(command.c_str());
  // A script ended by a signal or a failed cd counts as not ok; an unreadable log gives empty
  // output.
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, ReadFileBytes(log).value_or("")};
}

ScriptRun RunPageScriptWithCodes(const std::string& script, const std::string& page_url,
                                 const fs::path& log, const fs::path& code_log,
                                 EngramServerProcess& server, const std::string& email,
                                 std::vector<std::pair<std::string, std::string>> env) {
  { std::ofstream touch(code_log); }
  env.emplace_back("ENGRAM_CODE_LOG", code_log.string());
  env.emplace_back("ENGRAM_TEST_EMAIL", email);
  // Set after run is assigned; run itself is read only after the join.
  std::atomic<bool> done{false};
  ScriptRun run;
  std::thread runner([&] {
    run = RunPageScript(script, page_url, log, env);
    done = true;
  });
  while (!done) {
    // The short wait lets the loop notice within about 100 ms that the script has ended.
    std::string code = server.WaitForCode(email, std::chrono::milliseconds(100));
    if (code.empty()) continue;
    // Opened anew for each code, so closing it flushes the line for the script to read.
    std::ofstream out(code_log, std::ios::app);
    out << "code for " << email << ": " << code << "\n";
  }
  runner.join();
  return run;
}

void ExpectPageScriptPassesOnEngram(const std::string& script, const std::string& data_dir,
                                    const fs::path& log) {
  EngramProcess engram(data_dir);
  std::string url = engram.WaitForUrl();
  // ASSERT returns from this helper only; the calling test carries on.
  ASSERT_FALSE(url.empty()) << engram.Stderr();

  ScriptRun run = RunPageScript(script, url, log);
  EXPECT_TRUE(run.ok) << run.output << "\n" << engram.Stderr();
  EXPECT_EQ(engram.Stop(SIGTERM), 0);
}

}  // namespace engram::testing
