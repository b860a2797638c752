#pragma once
// One recording from start to stop. The audio recorder captures the microphone; while the AI
// is usable a streaming speech-to-text client receives its live chunks, and otherwise (or
// once streaming fails) the recorder's WAV segments are transcribed one at a time. The session
// keeps the ordered transcript, makes a rolling summary every few segments and a final one at
// stop, and reports through four events raised on its own threads (recorder pump, streaming
// I/O, processing loop, summary tasks), never under a lock of its own.
//
// Every word once: while streaming, the recorder's segments are kept until the stream's text
// covers them. When streaming fails, or the stream could not finish its last audio by the
// stop, the stream is stopped and the audio after the point its delivered text reached (cut
// there, inside a segment) is transcribed segment by segment, after the streamed sentences.
//
// A segment whose transcription failed after the per-segment client's own retries is lost
// (reported through Error); during the stop the first such failure, or the end of the stop's
// token, gives up the segments still queued, so a stop while the service is down ends after
// one segment's attempts. The stop reports what was lost through Error.
//
// Made through Create (the handlers it subscribes hold it weakly); started once; after a stop
// or a failed start its owner disposes it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "meeting/audio_recorder.h"
#include "meeting/meeting_records.h"
#include "meeting/meeting_summarizer.h"
#include "meeting/microphone_recorder.h"
#include "meeting/speech_protocol.h"
#include "meeting/speech_to_text.h"
#include "settings/callback_list.h"
#include "util/cancellation.h"

namespace engram {

class AiService;

enum class RecordingState { Idle = 0, Recording = 1, Stopping = 2 };

struct MeetingSessionOptions {
  // Between attempts of one segment; only failures the client does not retry itself (a
  // malformed reply, say) are tried again.
  std::chrono::milliseconds retry_delay{15'000};
  std::chrono::milliseconds queue_wait{500};  // the processing loop's look at cancellation
  // Used when the session builds its own parts.
  AudioRecorderOptions recorder;
  SpeechToTextOptions speech;  // its sample_rate is replaced by the recording's
  std::chrono::milliseconds rotation_interval{3'000};
};

class MeetingNotesSession : public std::enable_shared_from_this<MeetingNotesSession> {
 public:
  static constexpr int kTranscribeAttempts = 3;
  static constexpr const char* kAlreadyStartedMessage = "The recording has already been started.";
  static constexpr const char* kNotStartedMessage = "No recording is running.";
  static constexpr const char* kFinalSummaryFailedPrefix =
      "The meeting summary could not be made: ";
  static constexpr const char* kLostAudioPrefix = "Not transcribed: ";

  // Builds the recorder, the per-segment client (stt, or a new one when null), the summarizer
  // and, when the AI is usable now, the rotating streaming client; the speech clients are told
  // the rate the recording is really made at.
  static std::shared_ptr<MeetingNotesSession> Create(MeetingSettings settings,
                                                     std::shared_ptr<AiService> ai,
                                                     std::shared_ptr<ISpeechToTextService> stt,
                                                     MeetingSessionOptions options = {});
  // From given parts; streaming may be null (segment mode only).
  static std::shared_ptr<MeetingNotesSession> Create(
      MeetingSettings settings, std::shared_ptr<IAudioRecorder> recorder,
      std::shared_ptr<ISpeechToTextService> stt, std::shared_ptr<IMeetingSummarizer> summarizer,
      std::shared_ptr<IStreamingSpeechToText> streaming, MeetingSessionOptions options = {});
  ~MeetingNotesSession();
  MeetingNotesSession(const MeetingNotesSession&) = delete;
  MeetingNotesSession& operator=(const MeetingNotesSession&) = delete;

  // Starts the processing loop, streaming (a failure only logged: segment mode) and the
  // recorder. Throws InvalidOperation when not idle, and the recorder's failure (after undoing
  // streaming; the session then waits for its owner's stop or disposal).
  void StartAsync(const CancellationToken& token = CancellationToken::None());
  // Stops the recorder and streaming, transcribes what is still queued and makes the final
  // summary. A summary that fails is reported through Error and the final summary keeps the
  // transcript with an empty summary text, so the meeting is never lost. Throws
  // InvalidOperation when idle, and the recorder's failure to stop in segment mode.
  // stop_token ends the transcription of what is queued and a final summary that take too
  // long (what is left is reported as lost, the summary fails as above).
  MeetingSummary StopAsync(const CancellationToken& stop_token = CancellationToken::None());
  // Stops when needed (failures ignored) and releases every part. Safe to call more than once.
  void DisposeAsync();

  Instant SessionStart() const;
  RecordingState State() const { return state_.load(); }
  bool StreamingActive() const { return streaming_active_.load(); }
  std::string FullTranscript() const;
  std::vector<TranscriptSegment> Segments() const;
  std::optional<MeetingSummary> LatestSummary() const;
  // Parts of the audio that could not be transcribed.
  int LostParts() const;

  CallbackList<const TranscriptSegment&> TranscriptUpdated;
  CallbackList<const MeetingSummary&> SummaryUpdated;
  CallbackList<const std::exception_ptr&> Error;
  CallbackList<const std::string&> LiveTranscriptUpdated;

 private:
  MeetingNotesSession(MeetingSettings settings, std::shared_ptr<IAudioRecorder> recorder,
                      std::shared_ptr<ISpeechToTextService> stt,
                      std::shared_ptr<IMeetingSummarizer> summarizer,
                      std::shared_ptr<IStreamingSpeechToText> streaming,
                      MeetingSessionOptions options);
  void Subscribe();
  void Unsubscribe();

  // A recorder segment and the position of its first PCM byte in the recording.
  struct Recorded {
    AudioSegment segment;
    std::int64_t begin = 0;
    std::int64_t length = 0;  // PCM bytes
    std::size_t pcm_at = 0;   // where the PCM starts in the WAV bytes
    std::int64_t End() const { return begin + length; }
  };
  struct Transcribed {
    std::optional<TranscriptSegment> segment;  // the text, blank or not
    bool failed = false;                       // the segment is lost
  };

  void OnSegmentReady(const AudioSegment& segment);
  void OnPcmChunk(const PcmChunk& chunk);
  // Files the segment: kept for the stream while it runs, else queued for transcription.
  void AddRecorded(AudioSegment segment);
  void ProcessingLoop(CancellationToken token);
  // The part of the segment after the cut, or nothing when the stream covered it all.
  std::optional<AudioSegment> AfterCut(const Recorded& recorded,
                                       std::optional<std::int64_t> cut) const;
  Transcribed TranscribeSegment(const AudioSegment& segment);
  void CountLost(const AudioSegment& segment, const std::exception_ptr& why);
  // Stops the stream once (token: see the stream's StopAsync), and queues the audio its
  // delivered text did not reach.
  void EndStreaming(const CancellationToken& token);
  void OnStreamingPartial(const std::string& text);
  void OnStreamingSentence(const TranscriptSegment& segment);
  void OnStreamingError(const std::exception_ptr& error);
  void SubscribeChunks();
  void UnsubscribeChunks();
  void AddSegment(const TranscriptSegment& segment);
  void MaybeSummarize();
  MeetingSummary GenerateSummary(bool is_final,
                                 const CancellationToken& token = CancellationToken::None());
  void RaiseError(const std::exception_ptr& error);

  MeetingSettings settings_;
  MeetingSessionOptions options_;
  std::shared_ptr<IAudioRecorder> recorder_;
  std::shared_ptr<ISpeechToTextService> stt_;
  std::shared_ptr<IMeetingSummarizer> summarizer_;
  std::shared_ptr<IStreamingSpeechToText> streaming_;

  std::atomic<RecordingState> state_{RecordingState::Idle};
  std::atomic<bool> streaming_active_{false};
  std::atomic<int> partial_log_count_{0};
  std::atomic<bool> disposed_{false};

  mutable std::mutex info_mutex_;  // guards SessionStart and LatestSummary
  Instant session_start_{};
  std::optional<MeetingSummary> latest_summary_;

  mutable std::mutex segments_mutex_;
  std::vector<TranscriptSegment> segments_;

  std::mutex counter_mutex_;  // guards the two counters below
  int segments_since_summary_ = 0;
  int rolling_summaries_ = 0;  // running plus waiting; never above 2

  std::mutex transcribe_gate_;
  std::mutex summary_gate_;

  mutable std::mutex queue_mutex_;  // guards the fields below up to the next blank line
  std::condition_variable queue_signal_;
  std::deque<Recorded> queue_;
  std::int64_t recorded_bytes_ = 0;  // position of the next segment's first byte
  bool held_for_stream_ = false;     // segments wait in streamed_ while the stream runs
  std::deque<Recorded> streamed_;    // segments the stream may not have covered yet
  bool cut_pending_ = false;         // the stream is stopping: where it ended is not known yet
  std::optional<std::int64_t> cut_;  // the stream's text ends here; audio after it is queued
  int lost_parts_ = 0;
  double lost_seconds_ = 0;
  std::string lost_reason_;

  std::once_flag streaming_stop_once_;
  // Ends the transcriptions: by the stop's token, or at disposal.
  CancellationSource transcription_;

  std::mutex control_mutex_;  // start, stop and dispose
  std::unique_ptr<CancellationSource> cancellation_;
  std::future<void> processing_;

  std::mutex subscription_mutex_;  // guards the ids below
  SubscriptionId segment_subscription_ = 0;
  SubscriptionId error_subscription_ = 0;
  SubscriptionId chunk_subscription_ = 0;
  SubscriptionId partial_subscription_ = 0;
  SubscriptionId sentence_subscription_ = 0;
  SubscriptionId streaming_error_subscription_ = 0;
};

}  // namespace engram
