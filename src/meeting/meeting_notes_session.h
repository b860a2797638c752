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
// there, inside a segment) is transcribed segment by segment, after the streamed sentences,
// without cutting a word where two pieces meet (SegmentTranscriber: cut at a pause).
//
// Back to live: in segment mode (after a failure, or when live transcription could not start)
// a new stream is made once the segments are transcribed up to the last one recorded and the
// service answered; it takes the live audio from the next pause on (a pause for the meeting's
// own level, LevelMeter), so that no word is cut between the two. Its sentences wait until the
// segment text before that pause is in; a stream that ends before then has its audio
// transcribed by segments instead, its sentences dropped, so nothing comes twice or out of
// order.
//
// No minute lost: a segment that cannot be transcribed (the service is down, say) stays at the
// head of the queue, with everything recorded after it, and is tried again every retry delay
// until the service answers; the transcript says meanwhile where audio is missing
// (kNotTranscribedPrefix and the span, minutes and seconds from the start). The stop tries
// once more within its bound (stop_transcription_wait, or the stop's token); the audio still
// missing then is handed to the owner (Untranscribed) and marked in the final transcript.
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
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meeting/audio_recorder.h"
#include "meeting/level_meter.h"
#include "meeting/meeting_records.h"
#include "meeting/meeting_summarizer.h"
#include "meeting/microphone_recorder.h"
#include "meeting/rotating_streaming_speech_to_text.h"
#include "meeting/segment_transcriber.h"
#include "meeting/speech_protocol.h"
#include "meeting/speech_to_text.h"
#include "settings/callback_list.h"
#include "util/cancellation.h"

namespace engram {

class AiService;

enum class RecordingState { Idle = 0, Recording = 1, Stopping = 2 };

struct MeetingSessionOptions {
  // Between tries of audio that could not be transcribed, while recording (each try is the
  // per-segment client's own attempts).
  std::chrono::milliseconds retry_delay{15'000};
  // How long the stop may spend on what is still to be transcribed (the stream's last
  // sentences included), so that a stop saves its note within five seconds.
  std::chrono::milliseconds stop_transcription_wait{4'000};
  std::chrono::milliseconds queue_wait{500};  // the processing loop's look at cancellation
  // Used when the session builds its own parts.
  AudioRecorderOptions recorder;
  SpeechToTextOptions speech;  // its sample_rate is replaced by the recording's
  RotationOptions rotation;
};

// Makes a live stream for the recording (a new one at each call), or nothing when there is
// none to be had.
using StreamingFactory = std::function<std::shared_ptr<IStreamingSpeechToText>()>;

// Audio of a recording that has no text yet: 16-bit mono PCM from position `begin` (bytes from
// the recording's first sample).
struct UntranscribedAudio {
  std::int64_t begin = 0;
  std::string pcm;
  int sample_rate = 16000;
};

// What Error carries when the speech-to-text service fails while recording (the live stream,
// or a segment that waits to be tried again): the service's own message. It holds until the
// next transcript segment arrives, which shows that the service answers again.
class TranscriptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MeetingNotesSession : public std::enable_shared_from_this<MeetingNotesSession> {
 public:
  static constexpr const char* kAlreadyStartedMessage = "The recording has already been started.";
  static constexpr const char* kNotStartedMessage = "No recording is running.";
  static constexpr const char* kFinalSummaryFailedPrefix =
      "The meeting summary could not be made: ";
  static constexpr const char* kNotTranscribedPrefix = "[not transcribed yet: ";
  static constexpr const char* kKeptAudioPrefix = "Not transcribed yet: ";

  // The transcript's mark of audio without text, from `begin` to `end` seconds of the
  // recording: "[not transcribed yet: 10:01-10:58]" (hours when there are some: 1:02:03).
  static std::string GapMark(double begin_seconds, double end_seconds);

  // Builds the recorder, the per-segment client (stt, or a new one when null), the summarizer
  // and, when the AI is usable now, the rotating streaming client; the speech clients are told
  // the rate the recording is really made at.
  static std::shared_ptr<MeetingNotesSession> Create(MeetingSettings settings,
                                                     std::shared_ptr<AiService> ai,
                                                     std::shared_ptr<ISpeechToTextService> stt,
                                                     MeetingSessionOptions options = {});
  // From given parts; streaming may be null (segment mode only). A stream given this way is
  // the only one: a meeting whose stream fails goes on in segment mode.
  static std::shared_ptr<MeetingNotesSession> Create(
      MeetingSettings settings, std::shared_ptr<IAudioRecorder> recorder,
      std::shared_ptr<ISpeechToTextService> stt, std::shared_ptr<IMeetingSummarizer> summarizer,
      std::shared_ptr<IStreamingSpeechToText> streaming, MeetingSessionOptions options = {});
  // The same with a stream made at the start and again after each failure (see above); a null
  // factory, or one that gives nothing, is segment mode.
  static std::shared_ptr<MeetingNotesSession> Create(MeetingSettings settings,
                                                     std::shared_ptr<IAudioRecorder> recorder,
                                                     std::shared_ptr<ISpeechToTextService> stt,
                                                     std::shared_ptr<IMeetingSummarizer> summarizer,
                                                     StreamingFactory streaming,
                                                     MeetingSessionOptions options = {});
  ~MeetingNotesSession();
  MeetingNotesSession(const MeetingNotesSession&) = delete;
  MeetingNotesSession& operator=(const MeetingNotesSession&) = delete;

  // Starts the processing loop, streaming (a failure only logged: segment mode) and the
  // recorder. Throws InvalidOperation when not idle, and the recorder's failure (after undoing
  // streaming; the session then waits for its owner's stop or disposal).
  void StartAsync(const CancellationToken& token = CancellationToken::None());
  // StopRecording, then SummarizeFinal with the same token.
  MeetingSummary StopAsync(const CancellationToken& stop_token = CancellationToken::None());
  // Stops the recorder and streaming and transcribes what is still queued, within the stop's
  // bound: the smaller of stop_transcription_wait and stop_token. Gives the transcript
  // (marking the audio still missing, which Untranscribed then holds) with the latest rolling
  // summary's text; the state is Idle after. Throws InvalidOperation when idle, and the
  // recorder's failure to stop in segment mode.
  MeetingSummary StopRecording(const CancellationToken& stop_token = CancellationToken::None());
  // The final summary of a stopped recording, made once. A summary that fails (or that the
  // token ends) is reported through Error and the result keeps the transcript with an empty
  // summary text, so the meeting is never lost.
  MeetingSummary SummarizeFinal(const CancellationToken& token = CancellationToken::None());
  // After StopRecording: the audio that could not be transcribed by then (in one piece, from
  // the first part missing to the end of the recording), or nothing.
  std::optional<UntranscribedAudio> Untranscribed() const;
  // Stops when needed (failures ignored) and releases every part. Safe to call more than once.
  void DisposeAsync();

  Instant SessionStart() const;
  RecordingState State() const { return state_.load(); }
  bool StreamingActive() const { return streaming_active_.load(); }
  std::string FullTranscript() const;
  std::vector<TranscriptSegment> Segments() const;
  std::optional<MeetingSummary> LatestSummary() const;

  CallbackList<const TranscriptSegment&> TranscriptUpdated;
  CallbackList<const MeetingSummary&> SummaryUpdated;
  CallbackList<const std::exception_ptr&> Error;
  CallbackList<const std::string&> LiveTranscriptUpdated;

 private:
  MeetingNotesSession(MeetingSettings settings, std::shared_ptr<IAudioRecorder> recorder,
                      std::shared_ptr<ISpeechToTextService> stt,
                      std::shared_ptr<IMeetingSummarizer> summarizer, StreamingFactory streaming,
                      MeetingSessionOptions options);
  void Subscribe();
  void Unsubscribe();

  // A recorder segment and the part of it that still needs segment text.
  struct Recorded {
    std::shared_ptr<const AudioSegment> segment;
    std::int64_t begin = 0;   // position of its first PCM byte in the recording
    std::int64_t length = 0;  // PCM bytes
    std::size_t pcm_at = 0;   // where the PCM starts in the WAV bytes
    std::int64_t from = 0;    // the part: [from, to)
    std::int64_t to = 0;
    bool closes = false;  // a live stream takes the audio from `to` on: no carry past it
    std::int64_t End() const { return begin + length; }
  };
  // One live stream and where its audio lies in the recording.
  struct Live {
    std::shared_ptr<IStreamingSpeechToText> stream;
    std::int64_t from = 0;  // position of its first byte, once it takes audio
    bool taking = false;    // it takes the live audio (else it waits for a pause)
    bool ended = false;     // stopped: its events are ignored
    std::once_flag stop_once;
    SubscriptionId partial = 0, sentence = 0, error = 0;
  };

  void OnSegmentReady(const AudioSegment& segment);
  void OnPcmChunk(const PcmChunk& chunk);
  // Files the segment: kept for the stream where it takes the audio, else queued.
  void AddRecorded(AudioSegment segment);
  void ProcessingLoop(CancellationToken token);
  // The PCM of the part that needs segment text.
  static std::string_view PieceOf(const Recorded& recorded);
  // Transcribes the queue's head; false when it failed.
  bool TranscribeHead(const CancellationToken& token);
  void AddPieces(const SegmentTranscriber::Result& result, const Recorded* source,
                 std::int64_t latency_ms);
  // Waits the retry delay after a failure; the stop cuts it short.
  void WaitToRetry();
  // Under queue_mutex_: where the audio without text begins (nothing while none is missing).
  std::optional<std::int64_t> MissingFromLocked() const;
  // Under queue_mutex_, after the processing loop ended: takes what is still queued (and
  // carried) as the untranscribed audio; the line that says so, or "" when nothing is.
  std::string TakeUntranscribedLocked();
  // Under queue_mutex_: segment text before `position` is still to come.
  bool QueuedBeforeLocked(std::int64_t position) const;
  double Seconds(std::int64_t bytes) const;

  // Live streams: a new one is made once segment mode caught up and the service answers.
  void MaybeGoLive();
  void GoLive();
  std::shared_ptr<Live> SubscribeLive(std::shared_ptr<IStreamingSpeechToText> stream);
  void UnsubscribeLive(Live& live);
  // Stops the stream once (token: see the stream's StopAsync), and queues the audio its
  // delivered text did not reach.
  void EndStreaming(const std::shared_ptr<Live>& live, const CancellationToken& token);
  // Under queue_mutex_: the segment text before the live stream's first byte is all in.
  bool LiveTextDueLocked() const;
  // When it is, the live sentences that waited for it go out.
  void ReleaseLiveText();
  void OnStreamingPartial(const std::shared_ptr<Live>& live, const std::string& text);
  void OnStreamingSentence(const std::shared_ptr<Live>& live, const TranscriptSegment& segment);
  void OnStreamingError(const std::shared_ptr<Live>& live, const std::exception_ptr& error);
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
  StreamingFactory streaming_;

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

  std::mutex summary_gate_;

  mutable std::mutex queue_mutex_;  // guards the fields below up to the next blank line
  std::condition_variable queue_signal_;
  std::deque<Recorded> queue_;
  std::int64_t recorded_bytes_ = 0;  // position of the next segment's first byte
  std::int64_t chunk_bytes_ = 0;     // position of the next live chunk's first byte
  std::shared_ptr<Live> live_;       // the live stream, taking audio or waiting for a pause
  bool connecting_ = false;          // a live stream is being made
  std::chrono::steady_clock::time_point next_live_try_{};
  std::deque<Recorded> streamed_;  // segments the live stream may not have covered yet
  std::int64_t live_text_to_ = 0;  // a live stream that ended had text up to here
  // The live stream's sentences wait (live_held_) until the segment text before its first byte
  // is in.
  bool provisional_ = false;
  std::deque<TranscriptSegment> live_held_;
  // Where the audio the transcriber carries begins (mirrored here for other threads).
  std::optional<std::int64_t> carry_from_;
  bool cut_pending_ = false;       // the stream is stopping: where it ended is not known yet
  bool queue_final_ = false;       // the recorder stopped: nothing more is queued
  bool failing_ = false;           // the queue's head could not be transcribed
  std::int64_t missing_from_ = 0;  // while failing: where the audio without text begins
  bool gave_up_ = false;           // the stop's bound ended the transcriptions
  std::optional<UntranscribedAudio> untranscribed_;
  bool final_summary_made_ = false;

  // Live chunks on the recorder's thread: the meeting's level and the quiet that ends them.
  LevelMeter chunk_meter_;
  std::int64_t quiet_run_ = 0;
  std::int64_t pause_bytes_ = 2;

  // Live sentences go out one decision at a time (held, released, or added at once).
  std::mutex live_order_mutex_;

  // Ends the transcriptions: by the stop's token, or at disposal.
  CancellationSource transcription_;

  // Used by the processing loop, and by the stop once the loop ended.
  std::unique_ptr<SegmentTranscriber> transcriber_;

  std::mutex control_mutex_;  // start, stop and dispose
  std::unique_ptr<CancellationSource> cancellation_;
  CancellationToken loop_token_;  // set at the start; ends the connects of live streams too
  std::future<void> processing_;

  std::mutex subscription_mutex_;  // guards the ids below
  SubscriptionId segment_subscription_ = 0;
  SubscriptionId error_subscription_ = 0;
  SubscriptionId chunk_subscription_ = 0;
};

}  // namespace engram
