#pragma once
// The diagnostic trace channel: one warning line per caught and survived failure, written to
// standard error. Nothing reads it back; it is for the person watching the process.

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace engram {

inline void TraceWarning(std::string_view message) {
  static std::mutex mutex;
  std::string line = "engram warning: ";
  line.append(message);
  line.push_back('\n');
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace engram
