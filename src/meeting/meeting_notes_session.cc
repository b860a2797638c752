#include "meeting/meeting_notes_session.h"

#include <chrono>

#include "ai/ai_service.h"
#include "meeting/api_speech_to_text_service.h"
#include "meeting/rotating_streaming_speech_to_text.h"
#include "meeting/transcript_formatter.h"
#include "settings/app.h"
#include "util/error.h"
#include "util/executor.h"
#include "util/text.h"

namespace engram {
namespace {

constexpr const char* kLog = "[Meeting] ";

std::string MessageOf(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

std::shared_ptr<MeetingNotesSession> MeetingNotesSession::Create(MeetingSettings settings,
                                                                 std::shared_ptr<AiService> ai,
                                                                 std::shared_ptr<ISpeechToTextService> stt,
                                                                 MeetingSessionOptions options) {
  auto recorder = std::make_shared<IosAudioRecorder>(settings, options.recorder);
  // The service is told the rate the audio is really recorded at, not a fixed one.
  SpeechToTextOptions speech = options.speech;
  speech.sample_rate = settings.EffectiveSampleRate();
  // A null settings object makes the clients read App::Config() at every call.
  std::shared_ptr<AppConfig> config;
  if (!stt) stt = std::make_shared<ApiSpeechToTextService>(config, settings.SttModel, speech);
  auto summarizer = std::make_shared<MeetingSummarizer>(ai);
  std::shared_ptr<IStreamingSpeechToText> streaming;
  if (ai && ai->Enabled()) {
    streaming = std::make_shared<RotatingStreamingSpeechToText>(config, settings.SttModel, options.rotation_interval,
                                                                speech);
  }
  return Create(std::move(settings), std::move(recorder), std::move(stt), std::move(summarizer), std::move(streaming),
                std::move(options));
}

std::shared_ptr<MeetingNotesSession> MeetingNotesSession::Create(MeetingSettings settings,
                                                                 std::shared_ptr<IAudioRecorder> recorder,
                                                                 std::shared_ptr<ISpeechToTextService> stt,
                                                                 std::shared_ptr<IMeetingSummarizer> summarizer,
                                                                 std::shared_ptr<IStreamingSpeechToText> streaming,
                                                                 MeetingSessionOptions options) {
  std::shared_ptr<MeetingNotesSession> session(new MeetingNotesSession(
      std::move(settings), std::move(recorder), std::move(stt), std::move(summarizer), std::move(streaming),
      std::move(options)));
  session->Subscribe();
  return session;
}

MeetingNotesSession::MeetingNotesSession(MeetingSettings settings, std::shared_ptr<IAudioRecorder> recorder,
                                         std::shared_ptr<ISpeechToTextService> stt,
                                         std::shared_ptr<IMeetingSummarizer> summarizer,
                                         std::shared_ptr<IStreamingSpeechToText> streaming,
                                         MeetingSessionOptions options)
    : settings_(std::move(settings)),
      options_(std::move(options)),
      recorder_(std::move(recorder)),
      stt_(std::move(stt)),
      summarizer_(std::move(summarizer)),
      streaming_(std::move(streaming)) {}

MeetingNotesSession::~MeetingNotesSession() {
  Unsubscribe();
  if (cancellation_) cancellation_->Cancel();
}

void MeetingNotesSession::Subscribe() {
  std::weak_ptr<MeetingNotesSession> weak = weak_from_this();
  std::lock_guard lock(subscription_mutex_);
  segment_subscription_ = recorder_->SegmentReady().Add([weak](const AudioSegment& segment) {
    if (auto self = weak.lock()) self->OnSegmentReady(segment);
  });
  error_subscription_ = recorder_->RecordingError().Add([weak](const std::exception_ptr& error) {
    if (auto self = weak.lock()) self->RaiseError(error);
  });
  if (streaming_) {
    partial_subscription_ = streaming_->PartialText.Add([weak](const std::string& text) {
      if (auto self = weak.lock()) self->OnStreamingPartial(text);
    });
    sentence_subscription_ = streaming_->SentenceFinalized.Add([weak](const TranscriptSegment& segment) {
      if (auto self = weak.lock()) self->OnStreamingSentence(segment);
    });
    streaming_error_subscription_ = streaming_->Error.Add([weak](const std::exception_ptr& error) {
      if (auto self = weak.lock()) self->OnStreamingError(error);
    });
  }
}

void MeetingNotesSession::Unsubscribe() {
  UnsubscribeChunks();
  std::lock_guard lock(subscription_mutex_);
  if (segment_subscription_) recorder_->SegmentReady().Remove(std::exchange(segment_subscription_, 0));
  if (error_subscription_) recorder_->RecordingError().Remove(std::exchange(error_subscription_, 0));
  if (streaming_) {
    if (partial_subscription_) streaming_->PartialText.Remove(std::exchange(partial_subscription_, 0));
    if (sentence_subscription_) streaming_->SentenceFinalized.Remove(std::exchange(sentence_subscription_, 0));
    if (streaming_error_subscription_) streaming_->Error.Remove(std::exchange(streaming_error_subscription_, 0));
  }
}

void MeetingNotesSession::SubscribeChunks() {
  auto source = std::dynamic_pointer_cast<IPcmChunkSource>(recorder_);
  if (!source) return;
  std::weak_ptr<MeetingNotesSession> weak = weak_from_this();
  std::lock_guard lock(subscription_mutex_);
  if (chunk_subscription_) return;
  chunk_subscription_ = source->PcmChunkReady().Add([weak](const PcmChunk& chunk) {
    if (auto self = weak.lock()) self->OnPcmChunk(chunk);
  });
}

void MeetingNotesSession::UnsubscribeChunks() {
  auto source = std::dynamic_pointer_cast<IPcmChunkSource>(recorder_);
  std::lock_guard lock(subscription_mutex_);
  if (source && chunk_subscription_) source->PcmChunkReady().Remove(chunk_subscription_);
  chunk_subscription_ = 0;
}

Instant MeetingNotesSession::SessionStart() const {
  std::lock_guard lock(info_mutex_);
  return session_start_;
}

std::optional<MeetingSummary> MeetingNotesSession::LatestSummary() const {
  std::lock_guard lock(info_mutex_);
  return latest_summary_;
}

std::string MeetingNotesSession::FullTranscript() const {
  std::vector<std::string> texts;
  {
    std::lock_guard lock(segments_mutex_);
    texts.reserve(segments_.size());
    for (const auto& s : segments_) texts.push_back(s.Text);
  }
  return TranscriptFormatter::Join(texts);
}

std::vector<TranscriptSegment> MeetingNotesSession::Segments() const {
  std::lock_guard lock(segments_mutex_);
  return segments_;
}

void MeetingNotesSession::RaiseError(const std::exception_ptr& error) { Error.RaiseSwallowing(error); }

void MeetingNotesSession::StartAsync(const CancellationToken& token) {
  std::lock_guard control(control_mutex_);
  RecordingState idle = RecordingState::Idle;
  if (disposed_.load() || !state_.compare_exchange_strong(idle, RecordingState::Recording))
    throw InvalidOperation(kAlreadyStartedMessage);
  {
    std::lock_guard lock(info_mutex_);
    session_start_ = NowUtc();
  }
  cancellation_ = std::make_unique<CancellationSource>(CancellationSource::Linked({token}));
  CancellationToken loop_token = cancellation_->Token();
  auto self = shared_from_this();
  processing_ = Executor::Shared().Submit([self, loop_token] { self->ProcessingLoop(loop_token); });

  if (streaming_ && std::dynamic_pointer_cast<IPcmChunkSource>(recorder_)) {
    try {
      streaming_->StartAsync(settings_.Language, cancellation_->Token());
      SubscribeChunks();
      streaming_active_.store(true);
      App::LogInfo(std::string(kLog) + "live transcription on");
    } catch (const std::exception& e) {
      streaming_active_.store(false);
      App::LogInfo(std::string(kLog) + "live transcription unavailable, transcribing segments: " + e.what());
    }
  }

  try {
    recorder_->StartAsync(cancellation_->Token());
  } catch (...) {
    if (streaming_active_.exchange(false)) {
      UnsubscribeChunks();
      try {
        streaming_->StopAsync(CancellationToken::None());
      } catch (...) {
      }
    }
    throw;
  }
}

void MeetingNotesSession::OnSegmentReady(const AudioSegment& segment) {
  // A segment's chunks always come before it is ready, on the recorder's thread.
  streamed_since_segment_.store(false);
  if (streaming_active_.load()) return;
  if (skip_partly_streamed_segment_.exchange(false)) {
    App::LogInfo(std::string(kLog) + "segment " + std::to_string(segment.SegmentIndex) +
                 " was partly transcribed live; left out");
    return;
  }
  EnqueueAudio(segment);
}

void MeetingNotesSession::OnPcmChunk(const PcmChunk& chunk) {
  if (streaming_active_.load() && streaming_) {
    streamed_since_segment_.store(true);
    streaming_->Push(chunk);
  }
}

void MeetingNotesSession::EnqueueAudio(AudioSegment segment) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(segment));
  }
  queue_signal_.notify_one();
}

void MeetingNotesSession::ProcessingLoop(CancellationToken token) {
  for (;;) {
    AudioSegment segment;
    {
      std::unique_lock lock(queue_mutex_);
      // Cancellation is looked at only while nothing waits, so what was queued before the stop
      // is still transcribed.
      while (queue_.empty()) {
        if (token.IsCancellationRequested()) return;
        queue_signal_.wait_for(lock, options_.queue_wait);
      }
      segment = std::move(queue_.front());
      queue_.pop_front();
    }
    auto transcript = TranscribeSegment(segment);
    if (!transcript || IsBlank(transcript->Text)) continue;
    AddSegment(*transcript);
  }
}

std::optional<TranscriptSegment> MeetingNotesSession::TranscribeSegment(const AudioSegment& segment) {
  std::lock_guard gate(transcribe_gate_);
  std::exception_ptr failure;
  for (int attempt = 0; attempt < kTranscribeAttempts; ++attempt) {
    if (attempt > 0) {
      App::LogInfo(std::string(kLog) + "segment " + std::to_string(segment.SegmentIndex) + ": attempt " +
                   std::to_string(attempt + 1) + " of " + std::to_string(kTranscribeAttempts) + " in " +
                   std::to_string(options_.retry_delay.count() / 1000.0) + " s");
      CancellationToken::None().SleepFor(options_.retry_delay);
    }
    auto started = std::chrono::steady_clock::now();
    try {
      std::string text = stt_->TranscribeAsync(segment.WavBytes, settings_.Language, CancellationToken::None());
      TranscriptSegment result;
      result.SegmentIndex = segment.SegmentIndex;
      result.StartTime = segment.StartTime;
      result.DurationSeconds = segment.DurationSeconds;
      result.Text = std::move(text);
      result.TranscriptionLatencyMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
      return result;
    } catch (const InvalidOperation&) {
      // Configuration (AI off, credentials refused, a final service error): no attempt cures it.
      failure = std::current_exception();
      break;
    } catch (const std::exception& e) {
      failure = std::current_exception();
      App::LogInfo(std::string(kLog) + "segment " + std::to_string(segment.SegmentIndex) +
                   " transcription failed: " + e.what());
    }
  }
  App::LogInfo(std::string(kLog) + "segment " + std::to_string(segment.SegmentIndex) + " left untranscribed");
  RaiseError(failure);
  return std::nullopt;
}

void MeetingNotesSession::AddSegment(const TranscriptSegment& segment) {
  {
    std::lock_guard lock(segments_mutex_);
    segments_.push_back(segment);
  }
  TranscriptUpdated.RaiseSwallowing(segment);
  MaybeSummarize();
}

void MeetingNotesSession::OnStreamingPartial(const std::string& text) {
  int count = partial_log_count_.fetch_add(1) + 1;
  if (count <= 3 && !text.empty()) App::LogInfo(std::string(kLog) + "partial: " + text);
  LiveTranscriptUpdated.RaiseSwallowing(text);
}

void MeetingNotesSession::OnStreamingSentence(const TranscriptSegment& segment) {
  TranscriptSegment cleaned = segment;
  cleaned.Text = TranscriptFormatter::Clean(segment.Text);
  if (IsBlank(cleaned.Text)) return;
  App::LogInfo(std::string(kLog) + "sentence: " + cleaned.Text);
  AddSegment(cleaned);
}

void MeetingNotesSession::OnStreamingError(const std::exception_ptr& error) {
  App::LogInfo(std::string(kLog) + "live transcription failed, transcribing segments: " + MessageOf(error));
  if (streaming_active_.load() && streamed_since_segment_.load()) skip_partly_streamed_segment_.store(true);
  streaming_active_.store(false);
  UnsubscribeChunks();
  RaiseError(error);
}

void MeetingNotesSession::MaybeSummarize() {
  {
    std::lock_guard lock(counter_mutex_);
    if (++segments_since_summary_ < settings_.SummarizeEverySegments) return;
    segments_since_summary_ = 0;
    // One summary runs and at most one waits: the waiting one reads the transcript when its
    // turn comes, so it already covers every segment that arrives meanwhile.
    if (rolling_summaries_ >= 2) return;
    ++rolling_summaries_;
  }
  auto self = shared_from_this();
  Executor::Shared().Post([self] {
    try {
      self->GenerateSummary(false);
    } catch (...) {
      self->RaiseError(std::current_exception());
    }
    std::lock_guard lock(self->counter_mutex_);
    --self->rolling_summaries_;
  });
}

MeetingSummary MeetingNotesSession::GenerateSummary(bool is_final, const CancellationToken& token) {
  std::lock_guard gate(summary_gate_);
  auto latest = LatestSummary();
  std::string transcript = FullTranscript();
  // A rolling summary that waited past the stop gives way to the final one.
  const bool superseded = !is_final && state_.load() != RecordingState::Recording;
  if (IsBlank(transcript) || superseded) {
    if (latest) return *latest;
    MeetingSummary empty;
    empty.IsFinal = is_final;
    empty.FullTranscript = transcript;
    return empty;
  }
  std::optional<std::string> previous;
  if (latest) previous = latest->Summary;
  std::string text = summarizer_->SummarizeAsync(transcript, previous, token);
  MeetingSummary summary;
  {
    std::lock_guard lock(segments_mutex_);
    summary.ProcessedSegments = static_cast<int>(segments_.size());
  }
  summary.FullTranscript = transcript;
  summary.Summary = std::move(text);
  summary.IsFinal = is_final;
  {
    std::lock_guard lock(info_mutex_);
    latest_summary_ = summary;
  }
  SummaryUpdated.RaiseSwallowing(summary);
  return summary;
}

MeetingSummary MeetingNotesSession::StopAsync(const CancellationToken& summary_token) {
  std::lock_guard control(control_mutex_);
  if (state_.load() == RecordingState::Idle) throw InvalidOperation(kNotStartedMessage);
  state_.store(RecordingState::Stopping);

  if (streaming_active_.load()) {
    // The recorder stops first: its last read still reaches the stream, which then ends its
    // task with everything sent. The recorder's leftover segment is audio the stream had.
    try {
      recorder_->StopAsync();
    } catch (...) {
    }
    UnsubscribeChunks();
    try {
      streaming_->StopAsync(CancellationToken::None());
    } catch (const std::exception& e) {
      App::LogInfo(std::string(kLog) + "stopping live transcription failed: " + e.what());
    }
    streaming_active_.store(false);
  } else {
    auto leftover = recorder_->StopAsync();
    if (leftover) EnqueueAudio(std::move(*leftover));
  }

  if (cancellation_) cancellation_->Cancel();
  queue_signal_.notify_all();
  if (processing_.valid()) {
    try {
      processing_.get();
    } catch (...) {
    }
  }

  MeetingSummary final_summary;
  try {
    final_summary = GenerateSummary(true, summary_token);
  } catch (const std::exception& e) {
    // The meeting is kept without a summary; the owner learns why through Error.
    App::LogInfo(std::string(kLog) + "final summary failed: " + e.what());
    final_summary = MeetingSummary();
    final_summary.FullTranscript = FullTranscript();
    final_summary.ProcessedSegments = static_cast<int>(Segments().size());
    final_summary.IsFinal = true;
    RaiseError(std::make_exception_ptr(std::runtime_error(kFinalSummaryFailedPrefix + std::string(e.what()))));
  }
  state_.store(RecordingState::Idle);
  return final_summary;
}

void MeetingNotesSession::DisposeAsync() {
  if (disposed_.exchange(true)) return;
  if (state_.load() != RecordingState::Idle) {
    try {
      StopAsync();
    } catch (...) {
    }
  }
  Unsubscribe();
  try {
    recorder_->Dispose();
  } catch (...) {
  }
  if (streaming_) {
    try {
      streaming_->DisposeAsync();
    } catch (...) {
    }
  }
  std::lock_guard control(control_mutex_);
  if (cancellation_) cancellation_->Cancel();
  queue_signal_.notify_all();
  if (processing_.valid()) {
    try {
      processing_.get();
    } catch (...) {
    }
  }
}

}  // namespace engram
