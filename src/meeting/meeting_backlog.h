#pragma once
// Audio of saved meeting notes that could not be transcribed by the time the note was saved
// (the service was down at the stop, or the audio was left by a process that did not stop).
// Each such note gets a folder of its own in the data folder holding the missing audio and
// what the note's transcript was before it; the audio is transcribed in the background, a
// piece at a time (SegmentTranscriber: cut at a pause, no word cut where pieces meet), and the
// note is updated in place after every piece: its text grows and its mark of what is still
// missing ("[not transcribed yet: ...]") shrinks and goes. A piece counts as done only once
// the note holds its text, so a process that dies, or a note that cannot be written, loses
// none of it. A try that fails waits for the next of retry_waits; after the last the mark
// stays, and so does the audio, which gets one more try at each start (Resume) until it is
// transcribed or the note is deleted. Kept audio of a note that is gone (the user deleted it,
// or sync did) is removed at the next look (every sweep_interval, at Resume, before each try);
// a note whose content the user edited is left as the user wrote it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/meeting_notes_session.h"
#include "memory/memory_service.h"
#include "util/cancellation.h"
#include "util/timers.h"

namespace engram {

struct MeetingBacklogOptions {
  std::string data_dir;                       // "": App::DataDir() at each use
  std::shared_ptr<MemoryService> memory;      // null: App::Memory() at each use
  std::shared_ptr<ISpeechToTextService> stt;  // null: the per-segment client of the settings
  // Waits before each try.
  std::vector<std::chrono::milliseconds> retry_waits{
      std::chrono::seconds(15), std::chrono::minutes(1),  std::chrono::minutes(2),
      std::chrono::minutes(5),  std::chrono::minutes(10), std::chrono::minutes(20),
      std::chrono::minutes(30), std::chrono::hours(1)};
  std::chrono::milliseconds sweep_interval{std::chrono::minutes(10)};
  int piece_seconds = 20;  // audio sent to the service at a time
};

class MeetingBacklog : public std::enable_shared_from_this<MeetingBacklog> {
 public:
  static constexpr const char* kFolder = "meeting-audio";

  static std::shared_ptr<MeetingBacklog> Create(MeetingBacklogOptions options = {});
  // The process's one backlog, with the default options.
  static std::shared_ptr<MeetingBacklog> Process();
  ~MeetingBacklog();
  MeetingBacklog(const MeetingBacklog&) = delete;
  MeetingBacklog& operator=(const MeetingBacklog&) = delete;

  // Keeps the missing audio of a saved note (written to the disk before this returns) and
  // transcribes it in the background, first after `first_try` (the first of retry_waits when
  // not given: the service has just failed it). transcript: the note's transcript before that
  // audio. Throws when the audio cannot be written (the caller then keeps what it has).
  void Add(const MemoryService::MeetingNoteOrigin& origin, const std::string& transcript,
           const UntranscribedAudio& audio, const std::string& language,
           std::optional<std::chrono::milliseconds> first_try = std::nullopt);
  // The same for `size` bytes of PCM at `offset` of the file at path (the recording's
  // positions from `begin`), copied a piece at a time, never read whole.
  void AddFromFile(const MemoryService::MeetingNoteOrigin& origin, const std::string& transcript,
                   const std::string& path, std::int64_t offset, std::int64_t begin,
                   std::int64_t size, int sample_rate, const std::string& language,
                   std::optional<std::chrono::milliseconds> first_try = std::nullopt);
  // Takes up what earlier runs kept.
  void Resume();
  // Notes with audio kept (still to be tried, or given up).
  std::size_t Count() const;
  // Sweeps made so far (see the top of this file).
  std::size_t SweepCount() const { return sweeps_.load(); }
  // Ends the tries and the timers; a transcription that runs stops at its next step.
  void Shutdown();
  // Removes the kept audio of notes that are gone (also run every sweep_interval and at
  // Resume); audio being kept meanwhile is never taken.
  void Sweep();

  // The note's text for a transcript and the audio still missing after it.
  static std::string Render(const std::string& transcript, double missing_from_seconds,
                            double missing_to_seconds, bool missing);

  struct Entry;

 private:
  explicit MeetingBacklog(MeetingBacklogOptions options);
  std::string Folder() const;
  std::shared_ptr<MemoryService> Memory() const;
  void Keep(const MemoryService::MeetingNoteOrigin& origin, const std::string& transcript,
            std::int64_t begin, std::int64_t size, int sample_rate, const std::string& language,
            const std::function<void(const std::function<void(std::string_view)>&)>& produce,
            std::optional<std::chrono::milliseconds> first_try);
  // once_more: audio given up by an earlier run gets this one try.
  void Schedule(const std::string& id, std::chrono::milliseconds delay, bool once_more);
  void Work(const std::string& id, bool once_more);
  void ArmSweep();

  MeetingBacklogOptions options_;
  std::shared_ptr<ISpeechToTextService> stt_;
  CancellationSource shutdown_;
  std::mutex work_mutex_;   // one entry is worked on at a time
  std::mutex files_mutex_;  // a folder being written, or swept; taken after work_mutex_
  mutable std::mutex mutex_;
  std::map<std::string, TimerHandle> timers_;  // by note id
  TimerHandle sweep_;
  std::atomic<std::size_t> sweeps_{0};
};

}  // namespace engram
