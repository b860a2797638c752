/*
 * Opens links by spawning a desktop helper, or just records them when headless. Create picks one
 * of the two, while Current and SetCurrent share a process-wide slot guarded by g_mutex. Open on
 * the desktop returns as soon as the helper has started and leaves the wait for its end to the
 * shared executor.
 */
#include "platform/external_opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "util/executor.h"

extern char** environ;

namespace engram {
namespace {

constexpr const char* kOpenProgram = "xdg-open";

class DesktopExternalOpener : public ExternalOpener {
 public:
  bool Open(const std::string& url) override {
    if (url.empty() || url.front() == '-') return false;  // never read as an option
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    // No window and no terminal output of its own: the child reads and writes /dev/null.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = kOpenProgram;
    // A copy, because argv takes pointers to writable characters and url is const.
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, kOpenProgram, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself instead of setting errno.
    if (rc != 0) return false;
    // Reaped on the pool so that no zombie stays behind; xdg-open hands the link over and ends.
    Executor::Shared().Post([pid] {
      int status = 0;
      // Only an interrupted wait is repeated; another error ends the loop.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
    // True means the helper was started; its exit status is not looked at.
    return true;
  }
};

std::mutex g_mutex;
std::shared_ptr<ExternalOpener>& CurrentSlot() {
  // Not freed, so the slot stays valid during static destruction.
  static auto* slot =
      new std::shared_ptr<ExternalOpener>(std::make_shared<HeadlessExternalOpener>());
  return *slot;
}

}  // namespace

bool HeadlessExternalOpener::Open(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  return true;
}

std::vector<std::string> HeadlessExternalOpener::Opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::shared_ptr<ExternalOpener> ExternalOpener::Create(bool headless) {
  if (headless) return std::make_shared<HeadlessExternalOpener>();
  return std::make_shared<DesktopExternalOpener>();
}

std::shared_ptr<ExternalOpener> ExternalOpener::Current() {
  std::lock_guard lock(g_mutex);
  return CurrentSlot();
}

void ExternalOpener::SetCurrent(std::shared_ptr<ExternalOpener> opener) {
  std::lock_guard lock(g_mutex);
  // A null opener puts a fresh headless one in place, so Current does not return null. Callers
  // that already hold the previous opener keep it alive.
  CurrentSlot() = opener ? std::move(opener) : std::make_shared<HeadlessExternalOpener>();
}

}  // namespace engram
