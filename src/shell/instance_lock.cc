/*
 * Guards a data folder with a non-blocking flock on a file inside it and keeps the holder's page
 * address in a second file beside the lock. Acquire either returns an object owning the locked
 * descriptor or throws; when another process holds the lock, it reads that process's address into
 * the error text. The address file is written and removed only while the lock is held, which is
 * why taking and releasing the lock both clear it.
 */
#include "shell/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/files.h"
#include "util/text.h"

namespace engram {
namespace {
namespace fs = std::filesystem;

// A URL is short; anything longer is not ours.
constexpr std::size_t kMaxUrlBytes = 4096;
}  // namespace

InstanceLock::InstanceLock(fs::path data_dir, int fd) : data_dir_(std::move(data_dir)), fd_(fd) {}

InstanceLock::~InstanceLock() {
  // Must come before the close: once the lock is gone, another process may have taken the folder
  // and published its own address, which this would delete. The lock file stays; closing the
  // descriptor ends the lock.
  WithdrawPageUrl();
  ::close(fd_);
}

std::unique_ptr<InstanceLock> InstanceLock::Acquire(const fs::path& data_dir) {
  const fs::path path = data_dir / kLockFileName;
  // O_CLOEXEC: a child process (a sidecar) must not keep the folder locked after we end.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    throw std::runtime_error("cannot open the lock file " + path.string() + ": " +
                             std::strerror(errno));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Kept because close may change errno, and the choice between the two exceptions rests on it.
    int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) {
      throw std::runtime_error("cannot lock the data folder " + data_dir.string() + ": " +
                               std::strerror(err));
    }
    std::string text =
        "another engram is already running on the data folder " + data_dir.string() + ".";
    std::string url = ReadPageUrl(data_dir);
    text += url.empty()
                ? " Its page address is not known yet; stop it first, or give this one another "
                  "folder with --data-dir."
                : " Its page is at:\n" + url;
    throw DataFolderInUse(text);
  }
  auto lock = std::unique_ptr<InstanceLock>(new InstanceLock(data_dir, fd));
  lock->WithdrawPageUrl();
  return lock;
}

void InstanceLock::PublishPageUrl(const std::string& url) const {
  TryWriteFileAtomic(data_dir_ / kPageUrlFileName, url + "\n", 0600);
}

void InstanceLock::WithdrawPageUrl() const { ::unlink((data_dir_ / kPageUrlFileName).c_str()); }

std::string InstanceLock::ReadPageUrl(const fs::path& data_dir) {
  const fs::path path = data_dir / kPageUrlFileName;
  // O_NONBLOCK keeps the open from waiting if a FIFO stands under this name; the fstat below then
  // refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  // Only a private regular file of this user: the URL carries the page's token.
  struct stat st {};
  std::string data;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & (S_IRWXG | S_IRWXO)) == 0 && st.st_size > 0 &&
      static_cast<std::size_t>(st.st_size) <= kMaxUrlBytes) {
    data.resize(static_cast<std::size_t>(st.st_size));
    ssize_t n = ::read(fd, data.data(), data.size());
    data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);
  std::string url = Trim(data);
  // One line of printable text naming a loopback page, or nothing.
  if (url.rfind("http://127.0.0.1:", 0) != 0) return {};
  // Spaces and line breaks count as unprintable here, so a second line voids the whole address.
  for (unsigned char c : url) {
    if (c < 0x21 || c == 0x7F) return {};
  }
  return url;
}

}  // namespace engram
