/*
 * Writes a recording's transcript to a file of JSON lines and reads it back. Begin truncates the
 * file, writes the header line and returns the object that owns the open descriptor; Append adds
 * one line per sentence through it until the destructor closes it. Read needs no such object: it
 * takes the first line as the header, without which nothing is returned, and skips later lines
 * that hold no usable text.
 */
#include "meeting/meeting_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {
namespace {

namespace fs = std::filesystem;

std::string PathIn(const std::string& dir) {
  return (fs::path(dir) / MeetingJournal::kFileName).string();
}

}  // namespace

std::unique_ptr<MeetingJournal> MeetingJournal::Begin(const std::string& dir,
                                                      const Header& header) {
  const std::string path = PathIn(dir);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::runtime_error("cannot write the meeting journal: " +
                             std::string(std::strerror(errno)));
  Json line = Json::object();
  line["owner"] = header.owner ? Json(*header.owner) : Json(nullptr);
  line["key"] = header.key;
  line["start"] = FormatIsoUtc(header.start);
  line["rate"] = header.sample_rate;
  if (!WriteAll(fd, DumpJson(line) + "\n") || ::fdatasync(fd) != 0) {
    // The reason is copied before close, which may change errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("cannot write the meeting journal: " + why);
  }
  // The new file's name must survive a power cut too.
  if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return std::unique_ptr<MeetingJournal>(new MeetingJournal(fd, header));
}

MeetingJournal::~MeetingJournal() {
  if (fd_ >= 0) ::close(fd_);
}

void MeetingJournal::Append(const std::string& text, std::int64_t audio_end) {
  Json line = Json::object();
  line["text"] = text;
  line["end"] = audio_end;
  // The mutex keeps lines appended by several threads whole; the JSON is built before it is taken.
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  if (!WriteAll(fd_, DumpJson(line) + "\n") || ::fdatasync(fd_) != 0)
    LogInfo(std::string("[Meeting] the journal could not be written: ") + std::strerror(errno));
}

std::optional<MeetingJournal::Leftover> MeetingJournal::Read(const std::string& dir) {
  auto bytes = ReadFileBytes(PathIn(dir));
  if (!bytes) return std::nullopt;
  auto lines = Split(*bytes, '\n');
  if (lines.empty()) return std::nullopt;
  auto first = TryParseJson(lines[0]);
  if (!first || !first->is_object()) return std::nullopt;
  Leftover leftover;
  auto key = GetString(*first, "key");
  auto start = GetString(*first, "start");
  if (!key || key->empty() || !start) return std::nullopt;
  leftover.header.owner = GetString(*first, "owner");
  leftover.header.key = *key;
  // A start that does not parse still yields a journal, with ZeroInstant, while a missing key or
  // start was refused above.
  leftover.header.start = ParseIsoToUtc(*start).value_or(ZeroInstant());
  leftover.header.sample_rate = GetInt32(*first, "rate").value_or(16000);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto line = TryParseJson(lines[i]);
    if (!line || !line->is_object()) continue;  // torn by a power cut
    auto text = GetString(*line, "text");
    if (!text || IsBlank(*text)) continue;
    // File order is kept, and a sentence without a readable end is kept with -1.
    leftover.lines.push_back({*text, GetInt64(*line, "end").value_or(-1)});
  }
  return leftover;
}

void MeetingJournal::Remove(const std::string& dir) {
  // The error_code overload does not throw when the file cannot be removed.
  std::error_code ignored;
  fs::remove(PathIn(dir), ignored);
}

}  // namespace engram
