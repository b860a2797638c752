#pragma once
// One running engram per data folder. The first process holds an exclusive lock on a file in
// the folder for its whole life; a second one is refused at once and told where the first
// one's page is, so that an old browser tab or a second start finds it again.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace engram {

// Thrown when another process holds the data folder. what() names the folder and, when that
// process runs as the same user and serves its page already, the page URL with its token: the
// text is for the person starting engram, never for the log.
class DataFolderInUse : public std::runtime_error {
 public:
  explicit DataFolderInUse(const std::string& what) : std::runtime_error(what) {}
};

class InstanceLock {
 public:
  static constexpr const char* kLockFileName = "engram.lock";
  // Beside the lock: the page URL of the process that holds it (mode 0600, this user's only).
  static constexpr const char* kPageUrlFileName = "engram.url";

  // Takes the lock of data_dir, which must exist. Throws DataFolderInUse when another process
  // holds it and std::runtime_error when the lock file cannot be opened. A page-URL file left
  // by a process that ended without removing it is removed, so the file never names a page
  // that no longer exists while the lock is held.
  static std::unique_ptr<InstanceLock> Acquire(const std::filesystem::path& data_dir);

  // Releases the lock; the page-URL file is removed.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Writes the page URL for a second start to find; failures are ignored (the URL is a
  // convenience, the lock is what keeps the folder safe).
  void PublishPageUrl(const std::string& url) const;
  // Removes the page-URL file; safe to call more than once and from any thread.
  void WithdrawPageUrl() const;
  const std::filesystem::path& DataDir() const { return data_dir_; }

 private:
  InstanceLock(std::filesystem::path data_dir, int fd);
  // The URL another process of this user published in data_dir, or empty.
  static std::string ReadPageUrl(const std::filesystem::path& data_dir);

  std::filesystem::path data_dir_;
  int fd_;
};

}  // namespace engram
