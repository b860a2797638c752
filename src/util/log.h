#pragma once
// The process's one log. Two channels:
// - the log file (engram.log in the data folder, set at start-up): timestamped lines the user
//   may read and attach to a report; nothing is written while no path is set;
// - warnings: one line per caught and survived failure, on standard error for the person
//   watching the process and in the log file (when set), where a user looks; nothing reads
//   them back.
// Neither ever throws, and neither is told a secret.

#include <string>
#include <string_view>

namespace engram {

inline constexpr const char* kLogFileName = "engram.log";

// Appends one line (line breaks in the message become spaces) to the log file. A line that
// cannot be written there (a full disk, a folder gone) goes to standard error instead.
void LogInfo(std::string_view message);
void SetLogPath(std::string path);
std::string LogPath();

inline constexpr const char* kWarningPrefix = "engram warning: ";

// Writes "engram warning: <message>" to standard error and appends it as a line to the log
// file.
void LogWarning(std::string_view message);

}  // namespace engram
