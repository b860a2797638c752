#include "util/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "util/files.h"
#include "util/instant.h"

namespace engram {
namespace {

struct LogState {
  std::mutex path_mutex;
  std::string path;
  std::mutex file_mutex;   // one line at a time in the file
  std::mutex error_mutex;  // one line at a time on standard error
};

LogState& State() {
  static LogState* state = new LogState();  // outlives every pool thread at exit
  return *state;
}

void WriteToStandardError(const std::string& line) {
  std::lock_guard lock(State().error_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// True when every byte reached the file.
bool AppendToFile(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = WriteAll(fd, line);
  ::close(fd);
  return written;
}

}  // namespace

void SetLogPath(std::string path) {
  std::lock_guard lock(State().path_mutex);
  State().path = std::move(path);
}

std::string LogPath() {
  std::lock_guard lock(State().path_mutex);
  return State().path;
}

namespace {

// "[local time] message", line breaks as spaces, ending with a line break.
std::string FileLine(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 24);
  line += '[';
  line += FormatLocal(NowUtc());
  line += "] ";
  for (char c : message) line += (c == '\r' || c == '\n') ? ' ' : c;
  line += '\n';
  return line;
}

bool AppendLine(const std::string& path, const std::string& line) {
  std::lock_guard lock(State().file_mutex);
  return AppendToFile(path, line);
}

}  // namespace

void LogInfo(std::string_view message) {
  std::string path = LogPath();
  if (path.empty()) return;
  try {
    std::string line = FileLine(message);
    // A full disk or a folder that cannot be written would lose the line, often the very one
    // that says why: it goes to standard error instead.
    if (!AppendLine(path, line)) WriteToStandardError(line);
  } catch (...) {
    // Out of memory for one line: nothing can be written anywhere.
  }
}

void LogWarning(std::string_view message) {
  try {
    std::string text = std::string(kWarningPrefix) + std::string(message);
    // The log file is where a user looks; standard error has the line already when the file
    // cannot take it.
    if (std::string path = LogPath(); !path.empty()) AppendLine(path, FileLine(text));
    text.push_back('\n');
    WriteToStandardError(text);
  } catch (...) {
    // Out of memory for one line: nothing can be written anywhere.
  }
}

}  // namespace engram
