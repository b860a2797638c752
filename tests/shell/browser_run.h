#pragma once
// Runs one of the Node scripts in tests/browser (node --test, playwright-core, headless
// Chromium) against a page URL, for the page tests of the real executable.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace engram::testing {

struct ScriptRun {
  bool ok = false;     // node exited with status 0: every test in the script passed
  std::string output;  // the script's stdout and stderr, node's spec report among them
};

// Why page scripts cannot run on this machine (ENGRAM_SKIP_BROWSER_TEST=1, or node,
// playwright-core or chromium missing); empty when they can. With CI=true a missing tool also
// fails the calling test, so that a skip never hides the page tests on CI.
std::string BrowserSkipReason();

// Runs `script` from tests/browser with ENGRAM_PAGE_URL=page_url, screenshots under the build
// folder's browser/, and `env` as further variables. The output is written to `log` too, so that
// it stays next to the test's other files.
ScriptRun RunPageScript(const std::string& script, const std::string& page_url,
                        const std::filesystem::path& log,
                        const std::vector<std::pair<std::string, std::string>>& env = {});

// Starts engram --headless on data_dir, runs `script` against its page (its output also in
// `log`) and stops engram: every test of the script must pass and engram must end cleanly.
void ExpectPageScriptPassesOnEngram(const std::string& script, const std::string& data_dir,
                                    const std::filesystem::path& log);

class EngramServerProcess;

// RunPageScript while every code `server` prints for `email` is handed to the script, in the
// server's own line format, in the file that ENGRAM_CODE_LOG names (written to `code_log`).
ScriptRun RunPageScriptWithCodes(const std::string& script, const std::string& page_url,
                                 const std::filesystem::path& log,
                                 const std::filesystem::path& code_log, EngramServerProcess& server,
                                 const std::string& email,
                                 std::vector<std::pair<std::string, std::string>> env = {});

}  // namespace engram::testing
