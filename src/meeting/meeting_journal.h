#pragma once
// The transcript of the recording that runs, written as it grows, so that a process killed
// mid-meeting (or a power cut) loses none of what was shown live: one JSON line for the
// recording (its account, key, start and sample rate), then one line per finished sentence
// with where its audio ends in the recording, each written and flushed to the disk before the
// next. It lies next to the recording's audio file in the data folder; both are removed once
// the meeting's note is saved, so a journal found at start-up is a meeting that never was.
//
// Lines are appended from any thread. A torn last line (the power went while it was written)
// is ignored when the journal is read.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/instant.h"

namespace engram {

class MeetingJournal {
 public:
  static constexpr const char* kFileName = "meeting-journal.jsonl";

  struct Header {
    std::optional<std::string> owner;  // the account that records
    std::string key;                   // the meeting key of its note
    Instant start = ZeroInstant();
    int sample_rate = 16000;
  };
  struct Line {
    std::string text;
    std::int64_t audio_end = -1;  // bytes of the recording's PCM; -1 when not known
  };
  struct Leftover {
    Header header;
    std::vector<Line> lines;
  };

  // Starts the journal of a new recording in dir (mode 0600), replacing any journal there.
  // Throws when it cannot be written.
  static std::unique_ptr<MeetingJournal> Begin(const std::string& dir, const Header& header);
  ~MeetingJournal();
  MeetingJournal(const MeetingJournal&) = delete;
  MeetingJournal& operator=(const MeetingJournal&) = delete;

  // Appends one sentence and flushes it to the disk. A failure is logged, never thrown.
  void Append(const std::string& text, std::int64_t audio_end);
  const Header& header() const { return header_; }

  // The journal left in dir, or nothing when there is none or its first line is unreadable.
  static std::optional<Leftover> Read(const std::string& dir);
  // Removes the journal of dir.
  static void Remove(const std::string& dir);

 private:
  MeetingJournal(int fd, Header header) : fd_(fd), header_(std::move(header)) {}
  std::mutex mutex_;
  int fd_ = -1;
  Header header_;
};

}  // namespace engram
