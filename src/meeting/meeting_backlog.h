#pragma once
// Audio of saved meeting notes that could not be transcribed by the time the note was saved
// (the service was down at the stop, or the audio was left by a process that did not stop).
// Each such note gets a folder of its own in the data folder holding the missing audio and
// what the note's transcript was before it; the audio is transcribed in the background, a
// piece at a time (SegmentTranscriber: no word cut where pieces meet), and the note is
// updated in place after every piece: its text grows and its mark of what is still missing
// ("[not transcribed yet: ...]") shrinks and goes. A try that fails waits for the next of
// retry_waits; after the last the mark stays, and so does the audio, until the note is
// deleted. What is kept survives a restart (Resume). Kept audio of a note that is gone (the
// user deleted it, or sync did) is removed at the next look (every sweep_interval, at
// Resume, before each try); a note whose content the user edited is left as the user wrote it.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  // Takes up what earlier runs kept.
  void Resume();
  // Notes with audio kept (still to be tried, or given up).
  std::size_t Count() const;
  // Ends the tries and the timers; a transcription that runs stops at its next step.
  void Shutdown();

  // The note's text for a transcript and the audio still missing after it.
  static std::string Render(const std::string& transcript, double missing_from_seconds,
                            double missing_to_seconds, bool missing);

  struct Entry;

 private:
  explicit MeetingBacklog(MeetingBacklogOptions options);
  std::string Folder() const;
  std::shared_ptr<MemoryService> Memory() const;
  void Schedule(const std::string& id, std::chrono::milliseconds delay);
  void Work(const std::string& id);
  void Sweep();
  void ArmSweep();

  MeetingBacklogOptions options_;
  std::shared_ptr<ISpeechToTextService> stt_;
  CancellationSource shutdown_;
  std::mutex work_mutex_;  // one entry is worked on at a time
  mutable std::mutex mutex_;
  std::map<std::string, TimerHandle> timers_;  // by note id
  TimerHandle sweep_;
};

}  // namespace engram
