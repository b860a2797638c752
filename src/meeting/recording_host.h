#pragma once
// Connects the page to meeting recording: makes one meeting-notes session per recording,
// turns its events into one page-state message, pushes that message after every change (live
// text at most once per throttle period, carrying the newest text), and at stop stores the
// final summary as a meeting note. Start-up makes one host and registers it as the process's
// RecordingControl (settings/recording_control.h), which documents how a window wires it.
//
// Idle -> starting (busy) -> recording -> stopping (busy) -> idle; a failed start goes back to
// idle. After a stop the page keeps seeing the last transcript, summary, saved title, error
// and start time until the next start. Pushes happen on many threads, also at once; each
// carries a complete state.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "meeting/meeting_notes_session.h"
#include "settings/recording_control.h"
#include "util/instant.h"

namespace engram {

class AppConfig;
class MemoryService;

struct RecordingHostOptions {
  std::shared_ptr<AppConfig> config;      // null: App::Config() at each use
  std::shared_ptr<MemoryService> memory;  // null: App::Memory() at each use
  MeetingSessionOptions session;          // for the sessions the host makes
  std::chrono::milliseconds throttle{180};
};

class RecordingHost final : public RecordingControl, public std::enable_shared_from_this<RecordingHost> {
 public:
  using PostFn = std::function<void(const std::string& json)>;

  static constexpr const char* kReadyStatus = "Ready to record.";
  // A start while speech-to-text would go through an account server that says it has none.
  static constexpr const char* kNoSpeechStatus = "Not recording: nothing could be transcribed.";
  static constexpr const char* kNoSpeechError =
      "The account server offers no speech-to-text: its owner can set ENGRAM_SERVER_ASR_URL where it runs, or "
      "use your own API key (Settings, AI).";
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
  static constexpr const char* kElapsedPlaceholder = "00:00:00";

  // post receives every state message (JSON text) on the pushing thread; may be empty.
  static std::shared_ptr<RecordingHost> Create(PostFn post, RecordingHostOptions options = {});
  // The process's one host, made on first use with the default options (the record store and
  // settings are read from App at each use), so that the window and the page's routes, built in
  // either order, share one recording.
  static std::shared_ptr<RecordingHost> Process();
  ~RecordingHost() override;

  // RecordingControl: the commands run on the pool.
  void HandleCommand(const std::string& command) override;
  std::string StateJson() const override;
  SubscriptionId AddStateListener(std::function<void(const std::string& json)> listener) override;
  void RemoveStateListener(SubscriptionId id) override;

  // Start and stop on the calling thread; failures end in the status line, never thrown.
  // summary_token ends a final summary that takes too long; the note is stored without it.
  void StartAsync();
  void StopAsync(const CancellationToken& summary_token = CancellationToken::None());
  bool Shutdown(std::chrono::milliseconds timeout) override;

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
  void SetIdleAndNotify();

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
  std::optional<Instant> started_at_;
  bool busy_ = false;
  bool command_running_ = false;  // a start or stop handed to the pool has not ended

  std::atomic<int> push_pending_{0};
};

}  // namespace engram
