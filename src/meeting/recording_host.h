#pragma once
// Connects the page to meeting recording: makes one meeting-notes session per recording,
// turns its events into one page-state message, pushes that message after every change (live
// text at most once per throttle period, carrying the newest text), and at stop stores the
// final summary as a meeting note. Start-up makes one host and registers it as the process's
// RecordingControl (settings/recording_control.h), which documents how a window wires it.
//
// Idle -> starting (busy) -> recording -> stopping (busy) -> idle; a failed start goes back to
// idle. Commands run one at a time in the order they came, none dropped: a start while
// recording and a stop while idle do nothing. After a stop the page keeps seeing the last
// transcript, summary, saved title, error and start time until the next start, except after
// a stop for an account change, which leaves nothing of that account's meeting on show.
// Pushes happen on many threads, one at a time, each carrying a complete state, in the order
// their states were read. A session error is shown until the next start, except an error of
// the speech service (TranscriptionError), which goes once the service's text comes again.
//
// The account that starts a recording owns it: read at the start, it is the one the note is
// saved to, whoever is signed in when it is saved.
//
// A stop saves the note as soon as the transcript is in, titled from the latest rolling
// summary or the transcript; the final summary follows in the background and then gives the
// page its summary and the note its topic as title. So a stop answers within the session's
// stop bound whatever the AI does. Audio still without text at the stop goes to the meeting
// backlog (meeting_backlog.h), which fills the note in later.
//
// A recording journals its transcript as it grows (meeting_journal.h) beside its audio file;
// both go once its note is saved. A journal found before a start, or by RecoverLeftovers at
// start-up, is a meeting whose process never stopped: it is saved as a note of the account
// that recorded it (its audio past the journal goes to the backlog), and the page says so
// (state "recovered": the note's title) until the next recording starts. A recording file
// without a journal (from a version that kept none) is saved to the account signed in, under a
// key taken from its own audio, so that it is one note however often it is tried. While a
// leftover cannot be saved, or its audio not kept, no recording starts (its files would be
// reused), and the start says which.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "meeting/meeting_journal.h"
#include "meeting/meeting_notes_session.h"
#include "memory/memory_service.h"
#include "settings/recording_control.h"
#include "util/instant.h"

namespace engram {

class AppConfig;

class MeetingBacklog;

struct RecordingHostOptions {
  std::shared_ptr<AppConfig> config;        // null: App::Config() at each use
  std::shared_ptr<MemoryService> memory;    // null: App::Memory() at each use
  std::shared_ptr<MeetingBacklog> backlog;  // null: MeetingBacklog::Process()
  std::string data_dir;                     // "": App::DataDir() at each use
  MeetingSessionOptions session;            // for the sessions the host makes
  std::chrono::milliseconds throttle{180};
};

class RecordingHost final : public RecordingControl,
                            public std::enable_shared_from_this<RecordingHost> {
 public:
  using PostFn = std::function<void(const std::string& json)>;

  static constexpr const char* kReadyStatus = "Ready to record.";
  // A start while speech-to-text would go through an account server that says it has none.
  static constexpr const char* kNoSpeechStatus = "Not recording: nothing could be transcribed.";
  static constexpr const char* kNoSpeechError =
      "The account server offers no speech-to-text: its owner can set ENGRAM_SERVER_ASR_URL where "
      "it runs.";
  static constexpr const char* kNotConfiguredStatus =
      "Meeting notes need the AI: add an API key in the settings, or sign in to use the AI proxy.";
  static constexpr const char* kStartingStatus = "Starting the recording…";
  static constexpr const char* kRecordingStatus = "Recording…";
  static constexpr const char* kStoppingStatus = "Stopping and summarizing…";
  static constexpr const char* kSavedPrefix = "Saved: ";
  static constexpr const char* kStartFailedPrefix = "The recording could not start: ";
  static constexpr const char* kStopFailedPrefix = "The recording could not be stopped cleanly: ";
  static constexpr const char* kNotSavedStatus = "The meeting could not be saved.";
  static constexpr const char* kErrorPrefix = "Error: ";
  static constexpr const char* kNoSummaryText = "(No summary for this meeting.)";
  static constexpr const char* kSummarizingText = "(The summary is being written…)";
  static constexpr const char* kRecoveredPrefix = "A meeting that was cut short was recovered: ";
  static constexpr const char* kLeftoverNotSavedStatus =
      "Not recording: a meeting that was cut short could not be saved yet (see the log); it is "
      "kept and tried again at the next start.";
  // A leftover saved as a note whose audio could not be kept to transcribe: prefix, title, suffix.
  static constexpr const char* kLeftoverAudioNotKeptPrefix =
      "Not recording: the meeting that was cut short is saved as \"";
  static constexpr const char* kLeftoverAudioNotKeptSuffix =
      "\", but its audio could not be kept to transcribe yet (see the log); it is tried again at "
      "the next start.";
  static constexpr const char* kElapsedPlaceholder = "00:00:00";
  static constexpr const char* kAccountChangedStatus =
      "The recording was stopped because the account changed, and saved to the account that "
      "recorded it.";
  static constexpr const char* kAccountChangedNotSavedStatus =
      "The recording was stopped because the account changed; nothing of it could be saved.";
  static constexpr const char* kAccountDeletedStatus =
      "The recording was dropped with the deleted account.";

  // post receives every state message (JSON text) on the pushing thread; may be empty.
  static std::shared_ptr<RecordingHost> Create(PostFn post, RecordingHostOptions options = {});
  // The process's one host, made on first use with the default options (the record store and
  // settings are read from App at each use), so that the window and the page's routes, built in
  // either order, share one recording.
  static std::shared_ptr<RecordingHost> Process();
  ~RecordingHost() override;

  // RecordingControl: the commands run on the pool, one at a time.
  void HandleCommand(const std::string& command) override;
  void AccountChanged(const std::optional<std::string>& user_id) override;
  void AccountDeleted(const std::optional<std::string>& user_id) override;
  std::string StateJson() const override;
  SubscriptionId AddStateListener(std::function<void(const std::string& json)> listener) override;
  void RemoveStateListener(SubscriptionId id) override;

  // Start and stop on the calling thread (each does nothing while the other runs); failures
  // end in the status line, never thrown. stop_token ends a stop that takes too long: what
  // is not transcribed by then is lost, the note is stored without a summary.
  void StartAsync();
  void StopAsync(const CancellationToken& stop_token = CancellationToken::None());
  bool Shutdown(std::chrono::milliseconds timeout) override;
  // Saves the meeting a process that did not stop left behind, if any (see above). Runs on
  // the calling thread; the host's commands wait for it.
  void RecoverLeftovers();

  // The session's events.
  void OnTranscript(const TranscriptSegment& segment);
  void OnLiveTranscript(const std::string& text);
  void OnSummary(const MeetingSummary& summary);
  void OnError(const std::exception_ptr& error);

  void Push();
  void PushThrottled();

  bool Busy() const;
  bool HasSession() const;

 private:
  RecordingHost(PostFn post, RecordingHostOptions options);
  bool AiConfigured() const;
  std::shared_ptr<MemoryService> Memory() const;
  std::shared_ptr<AppConfig> Config() const;
  std::shared_ptr<MeetingBacklog> Backlog() const;
  std::string DataDir() const;
  void SetIdleAndNotify();
  // RecoverLeftovers with recovery_mutex_ held: "" when no leftover is there any more, else
  // the status that says what is left to do.
  std::string RecoverLeftoversLocked();
  // Removes the journal and the audio of the recording whose note is saved (or dropped).
  void RemoveLeftovers();
  // In the background: the final summary replaces the page's summary and the note's title.
  void FinishSummary(std::shared_ptr<MeetingNotesSession> session,
                     MemoryService::MeetingNoteOrigin origin, std::uint64_t meeting);

  struct Command {
    enum class Kind { kStart, kStop, kStopForAccount, kDropForAccount } kind;
    std::shared_ptr<CancellationSource> budget;  // a stop's limit, when it has one
    // kStopForAccount: the account signed in now; kDropForAccount: the account deleted.
    std::optional<std::string> account;
  };
  // drop_waiting_starts: starts still waiting are not carried out.
  void Enqueue(Command command, bool drop_waiting_starts = false);
  void RunCommands();
  // Stops a recording of another account than `account`, leaving nothing of it on show.
  void StopForAccount(const std::optional<std::string>& account);
  // Stops a recording of `account` without saving it.
  void DropForAccount(const std::optional<std::string>& account);
  // Clears what the page shows of the last recording and says why.
  void ClearShownMeeting(const char* status);

  PostFn post_;
  RecordingHostOptions options_;
  CallbackList<const std::string&> listeners_;

  mutable std::mutex mutex_;  // guards every field below
  std::condition_variable idle_;
  std::shared_ptr<MeetingNotesSession> session_;
  std::string transcript_;
  int segment_count_ = 0;
  std::string live_text_;
  std::string summary_;
  std::string status_;
  std::string saved_;
  std::string error_;
  bool error_from_speech_ = false;  // error_ is the speech service's: text coming again ends it
  std::optional<Instant> started_at_;
  bool busy_ = false;
  std::deque<Command> commands_;
  bool runner_active_ = false;  // a pool task runs the commands
  // The recording's account and key, read when it started.
  std::optional<std::string> owner_;
  std::string note_key_;
  std::shared_ptr<MeetingJournal> journal_;
  std::string recovered_;       // title of a meeting recovered since the last start
  std::uint64_t meeting_ = 0;   // counts the recordings started: a late summary knows its own
  std::mutex recovery_mutex_;   // one recovery at a time
  CancellationSource closing_;  // ends the final summaries still running at shutdown

  std::atomic<int> push_pending_{0};
  // Pushes, one at a time (recursive: a listener may push again).
  std::recursive_mutex push_mutex_;
};

}  // namespace engram
