/*
 * Reads, writes, moves and tidies files, mostly through Linux system calls. A whole-file write
 * goes to a hidden temporary file beside its target, is flushed and then renamed over it, so a
 * reader finds the old contents or the new, not a mixture. The clean-up functions recognise what
 * interrupted writes left behind by the name such a write gives its temporary file, so the two
 * must change together. Names to be joined to a folder or given to a moved file pass one component
 * check first.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "util/crypto.h"

namespace engram {
namespace {

// The failure of a system call, with its errno kept so that callers can tell a full disk or a
// read-only folder from other failures; what() reads "<what>: <the system's text>".
std::system_error SystemError(int err, const std::string& what) {
  return std::system_error(err, std::generic_category(), what);
}

}  // namespace

// A write may take only part of the data: of 10 bytes it may accept 4, and the loop then offers
// the other 6. On false, errno tells why and some bytes may already be written.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;  // a write that makes no progress would otherwise loop for ever
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends to out, and the limit counts only what this call adds. It is checked between reads, so
// up to one buffer more may arrive: with a limit of 100 a first read can add 65536 bytes. Growth
// beyond limit tells the caller that the input was too long.
bool ReadAll(int fd, std::string& out, std::size_t limit) {
  const std::size_t start = out.size();
  char buf[64 * 1024];
  while (out.size() - start <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Leaves the descriptor's own position alone. With offset 100 and n 50, a first read of 20 bytes
// is followed by one at 120 for 30. A result below n means the file ended there; -1 means failure,
// with errno set.
std::int64_t ReadAt(int fd, std::int64_t offset, char* into, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, into + got, n - got,
                              static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<std::int64_t>(got);
}

void WriteFileAtomicStreamed(
    const fs::path& path,
    const std::function<void(const std::function<void(std::string_view)>&)>& produce,
    unsigned mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // In the target's own folder, because rename cannot cross file systems; the random part keeps
  // concurrent writers of one path apart.
  fs::path tmp = dir / ("." + path.filename().string() + std::string(kTempMarker) + RandomHex(6));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw SystemError(errno, "cannot create " + tmp.string());
  // Reads errno when called, so it must directly follow the call that failed.
  auto error = [&](const char* what) {
    return SystemError(errno, std::string(what) + " " + path.string());
  };
  std::function<void(std::string_view)> write_all = [&](std::string_view data) {
    if (!WriteAll(fd, data)) throw error("cannot write");
  };
  try {
    produce(write_all);
    // The mode given to open is reduced by the umask; this sets it exactly.
    if (::fchmod(fd, mode) != 0) throw error("cannot set mode of");
    // Must come before the rename: otherwise a crash could leave the new name on a file whose data
    // never reached the disk.
    if (::fsync(fd) != 0) throw error("cannot flush");
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    // Kept because the unlink below may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    throw SystemError(err, "cannot close " + tmp.string());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw SystemError(err, "cannot replace " + path.string());
  }
  // Flushing the folder makes the rename itself last through a crash. Failure is ignored, since
  // the new contents are already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode) {
  WriteFileAtomicStreamed(
      path, [&](const std::function<void(std::string_view)>& write) { write(data); }, mode);
}

// False means the target was not replaced: everything that throws in the write comes before the
// rename takes effect.
bool TryWriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode) {
  try {
    WriteFileAtomic(path, data, mode);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// Removes the regular files (never a link or a folder) of dir whose names match; failures are
// ignored. Returns how many went.
int RemoveFilesNamed(const fs::path& dir, const std::function<bool(std::string_view)>& matches) {
  int removed = 0;
  std::error_code ec;
  // A folder that is missing or cannot be read sets ec, so the loop ends and the count so far is
  // returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    // is_regular_file follows links, so a link to a regular file needs the second test to be
    // skipped.
    if (!matches(name) || !it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    std::error_code remove_ec;
    if (fs::remove(it->path(), remove_ec)) ++removed;
  }
  return removed;
}

}  // namespace

bool IsAtomicWriteTempName(std::string_view name) {
  // The last marker counts, as the target's own name may contain one too. A position below 2 would
  // leave no target name between the leading dot and the marker.
  const std::size_t marker = name.rfind(kTempMarker);
  if (name.empty() || name.front() != '.' || marker == std::string_view::npos || marker < 2)
    return false;
  std::string_view random = name.substr(marker + kTempMarker.size());
  if (random.empty()) return false;
  for (char c : random) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Matches by prefix alone, so it would also take the temporary file of a write to path still under
// way, whose rename would then fail. Call it when nobody is writing path.
void RemoveStaleTempFiles(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = "." + path.filename().string() + std::string(kTempMarker);
  RemoveFilesNamed(dir,
                   [&](std::string_view name) { return name.substr(0, prefix.size()) == prefix; });
}

int RemoveStaleTempFilesIn(const fs::path& dir) {
  return RemoveFilesNamed(dir, IsAtomicWriteTempName);
}

std::optional<std::string> ReadFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// Absent means only that open reported ENOENT; a refused link, a folder or a failed read is
// unreadable. Contents are empty unless the result is kRead, so a partial read is not passed on.
FileRead ReadFileIfPresent(const fs::path& path, std::string& contents, Links links) {
  contents.clear();
  // O_NONBLOCK so that a FIFO at the path is refused instead of waiting for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (links == Links::kRefuse) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return errno == ENOENT ? FileRead::kAbsent : FileRead::kUnreadable;
  FileRead result = FileRead::kRead;
  struct stat st {};
  // Opening a folder or a device for reading can succeed, so the type is checked on the open
  // descriptor, which cannot be swapped as a path could.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result = FileRead::kUnreadable;
  } else {
    char buffer[16384];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        contents.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        result = FileRead::kUnreadable;
        break;
      }
    }
  }
  ::close(fd);
  if (result != FileRead::kRead) contents.clear();
  return result;
}

void EnsurePrivateDirectory(const fs::path& dir, unsigned mode) {
  std::error_code ec;
  bool existed = fs::is_directory(dir, ec);
  if (!existed) {
    fs::create_directories(dir, ec);
    // Another process may have made the folder meanwhile; that counts as success.
    if (ec && !fs::is_directory(dir))
      throw std::system_error(ec, "cannot create folder " + dir.string());
    ::chmod(dir.c_str(), mode);
    return;
  }
  // A folder made earlier (by hand, or by a version that did not set the mode) loses what mode
  // does not allow; what it already denies stays denied. A folder we do not own is left alone.
  struct stat st {};
  // With mode 0700, a folder at 0755 has the extra bits 0055 and becomes 0700, while one at 0500
  // has none and stays as it is.
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() &&
      (st.st_mode & 07777 & ~mode) != 0) {
    ::chmod(dir.c_str(), st.st_mode & 07777 & mode);
  }
}

// Keeps what follows the last slash or backslash: "a/b\c.txt" gives "c.txt", and "a/" gives
// nothing.
std::optional<std::string> SafePathComponent(std::string_view name) {
  std::size_t cut = name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and count as control
  // characters.
  for (unsigned char c : last) {
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  return std::string(last);
}

// Works on the text of the paths alone; links on disk are not resolved.
std::optional<fs::path> ResolveInside(const fs::path& folder, std::string_view name) {
  auto component = SafePathComponent(name);
  if (!component) return std::nullopt;
  fs::path base = folder.lexically_normal();
  // "/data/x/" becomes "/data/x"; with the trailing slash kept, the parent comparison below would
  // fail for every name.
  if (base.has_parent_path() && base.filename().empty()) base = base.parent_path();
  fs::path full = base / *component;
  if (full.parent_path() != base) return std::nullopt;
  return full;
}

namespace {

// MoveWithoutReplacing into to_dir / prefix / candidate name; gives the candidate name taken.
std::optional<std::string> MoveNoReplace(int from_dir, const char* from, int to_dir,
                                         const fs::path& prefix, const std::string& name,
                                         std::error_code& ec) {
  constexpr int kMaxTries = 10000;
  ec.clear();
  // The name must already be a single component; "a/b.txt" is refused rather than shortened to
  // "b.txt".
  if (auto safe = SafePathComponent(name); !safe || *safe != name) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  const fs::path plain(name);
  const std::string stem = plain.stem().string(), extension = plain.extension().string();
  for (int n = 1; n <= kMaxTries; ++n) {
    // The number goes before the last extension: "a.tar.gz" is tried as itself, then as "a.tar
    // (2).gz", then "a.tar (3).gz".
    const std::string candidate = n == 1 ? name : stem + " (" + std::to_string(n) + ")" + extension;
    const fs::path target = prefix / candidate;
    // Test and rename are one step, so a file that appears at the target meanwhile is not
    // overwritten.
    if (::renameat2(from_dir, from, to_dir, target.c_str(), RENAME_NOREPLACE) == 0)
      return candidate;
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
      // A file system without the no-replace rename: a hard link fails the same way on a taken
      // name; the old name goes once the new one holds the file.
      if (::linkat(from_dir, from, to_dir, target.c_str(), 0) == 0) {
        if (::unlinkat(from_dir, from, 0) == 0) return candidate;
        // The old name could not be removed, so the new link is taken back and the file stays
        // where it was.
        error = errno;
        ::unlinkat(to_dir, target.c_str(), 0);
      } else {
        error = errno;
      }
    }
    // Only a taken name leads to the next candidate. Other errors, such as a target on another
    // file system, would meet each candidate alike.
    if (error != EEXIST) {
      ec = std::error_code(error, std::generic_category());
      return std::nullopt;
    }
  }
  ec = std::make_error_code(std::errc::file_exists);
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> MoveWithoutReplacing(const fs::path& from, const fs::path& folder,
                                             const std::string& name, std::error_code& ec) {
  auto taken = MoveNoReplace(AT_FDCWD, from.c_str(), AT_FDCWD, folder, name, ec);
  if (!taken) return std::nullopt;
  return folder / *taken;
}

std::optional<std::string> MoveWithoutReplacingAt(int from_dir, const std::string& from_name,
                                                  int to_dir, const std::string& name,
                                                  std::error_code& ec) {
  // With an empty prefix the candidate stays a bare name, which the system resolves against
  // to_dir.
  return MoveNoReplace(from_dir, from_name.c_str(), to_dir, fs::path(), name, ec);
}

// Raises the soft limit to the hard one, which needs no privilege; on failure the old limit stays.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace engram
