#pragma once
// File helpers: whole-file atomic replacement, reading, private folders and the one check
// that every name coming from outside passes before it becomes a path.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace engram {

namespace fs = std::filesystem;

// Writes data to a temporary file in the same folder (O_EXCL, the given mode), flushes,
// fsyncs and renames it over path. Throws std::system_error (with the errno, e.g. ENOSPC) on
// failure; the old file is then untouched.
void WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode = 0600);
// Same, with the content handed over in pieces: produce calls its argument with each piece
// in order, so a large file never needs to be held whole. An exception from produce removes
// the temporary file and passes through; the old file is then untouched.
void WriteFileAtomicStreamed(
    const fs::path& path,
    const std::function<void(const std::function<void(std::string_view)>&)>& produce,
    unsigned mode = 0600);
// Writes all of data to fd, going on after an interrupted or partial write. False on a
// failure, with errno as the failed write left it.
bool WriteAll(int fd, std::string_view data);
// Appends what fd holds from its position to its end to out, stopping early once out has grown
// by more than limit bytes (so an oversized file is recognised without being read whole).
// False on a read failure, with errno set.
bool ReadAll(int fd, std::string& out, std::size_t limit = std::numeric_limits<std::size_t>::max());
// Reads n bytes at offset into `into`, going on after an interrupted or partial read: the
// number read, fewer only at the end of the file; -1 on a read failure, with errno set.
std::int64_t ReadAt(int fd, std::int64_t offset, char* into, std::size_t n);

// Same as WriteFileAtomic, reporting failure instead of throwing.
bool TryWriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode = 0600);

// WriteFileAtomic's temporary file for "name" is ".name" + kTempMarker + random lower-case hex
// digits, in the folder of the file it replaces.
inline constexpr std::string_view kTempMarker = ".tmp-";
// True when name has the form of such a temporary file.
bool IsAtomicWriteTempName(std::string_view name);

// Removes temporary files that WriteFileAtomic left beside path when the process died mid-write.
// Call only while nothing else writes that file. Failures are ignored.
void RemoveStaleTempFiles(const fs::path& path);
// Same for every file of the folder dir: removes each regular file named like such a temporary
// file, whatever file it was replacing. Call only while nothing writes in the folder. Returns
// how many were removed; failures are ignored.
int RemoveStaleTempFilesIn(const fs::path& dir);

// Whole file contents; nothing when the file cannot be opened or read.
std::optional<std::string> ReadFileBytes(const fs::path& path);

enum class FileRead {
  kRead,        // contents holds the whole file
  kAbsent,      // nothing at the path
  kUnreadable,  // something is there but could not be read now: not a regular file, no
                // permission, too many open files, an I/O error
};
enum class Links { kFollow, kRefuse };
// Whole contents of a regular file. Tells a missing file, which a caller may create afresh,
// from one that failed to read, which it must leave alone. contents is empty unless kRead.
// With Links::kRefuse a symbolic link at path is not followed: it reads as kUnreadable.
FileRead ReadFileIfPresent(const fs::path& path, std::string& contents,
                           Links links = Links::kFollow);

// Creates the folder and its parents; the folder itself gets the mode. A folder that exists
// already (and is ours) loses every permission bit the mode does not have. Throws
// std::system_error when the folder cannot be created.
void EnsurePrivateDirectory(const fs::path& dir, unsigned mode = 0700);

// The last path component of an outside name, or nothing when that component is empty,
// "." or "..", or holds a control character. Both '/' and '\\' separate components.
std::optional<std::string> SafePathComponent(std::string_view name);
// folder / SafePathComponent(name), checked to lie directly inside folder; nothing otherwise.
std::optional<fs::path> ResolveInside(const fs::path& folder, std::string_view name);

// Moves the file at from into folder under name, never replacing a file there: when name is
// taken, under "stem (2).ext", then "stem (3).ext" and so on. name must be a single component
// that passes SafePathComponent. Gives the path the file now has, or nothing with ec set.
std::optional<fs::path> MoveWithoutReplacing(const fs::path& from, const fs::path& folder,
                                             const std::string& name, std::error_code& ec);
// Same, between open folders: the file from_name of the folder from_dir moves into the folder
// to_dir. Neither folder is looked up again by path, so a link put in place of either since it
// was opened is not followed. Gives the name the file now has.
std::optional<std::string> MoveWithoutReplacingAt(int from_dir, const std::string& from_name,
                                                  int to_dir, const std::string& name,
                                                  std::error_code& ec);

// Raises this process's soft limit on open files to its hard limit, so that many connections
// at once do not run it out of descriptors; a failure leaves the limit as it was.
void RaiseOpenFileLimit();

}  // namespace engram
