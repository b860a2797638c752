#include "meeting/meeting_notes_session.h"

#include <chrono>

#include "ai/ai_service.h"
#include "meeting/api_speech_to_text_service.h"
#include "meeting/rotating_streaming_speech_to_text.h"
#include "meeting/transcript_formatter.h"
#include "settings/app.h"
#include "util/error.h"
#include "util/executor.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {
namespace {

constexpr const char* kLog = "[Meeting] ";

}  // namespace

std::shared_ptr<MeetingNotesSession> MeetingNotesSession::Create(
    MeetingSettings settings, std::shared_ptr<AiService> ai,
    std::shared_ptr<ISpeechToTextService> stt, MeetingSessionOptions options) {
  auto recorder = std::make_shared<MicrophoneRecorder>(settings, options.recorder);
  // The service is told the rate the audio is really recorded at, not a fixed one.
  SpeechToTextOptions speech = options.speech;
  speech.sample_rate = settings.EffectiveSampleRate();
  // A null settings object makes the clients read App::Config() at every call.
  std::shared_ptr<AppConfig> config;
  if (!stt) stt = std::make_shared<ApiSpeechToTextService>(config, settings.SttModel, speech);
  auto summarizer = std::make_shared<MeetingSummarizer>(ai);
  std::shared_ptr<IStreamingSpeechToText> streaming;
  if (ai && ai->Enabled()) {
    streaming = std::make_shared<RotatingStreamingSpeechToText>(config, settings.SttModel,
                                                                options.rotation_interval, speech);
  }
  return Create(std::move(settings), std::move(recorder), std::move(stt), std::move(summarizer),
                std::move(streaming), std::move(options));
}

std::shared_ptr<MeetingNotesSession> MeetingNotesSession::Create(
    MeetingSettings settings, std::shared_ptr<IAudioRecorder> recorder,
    std::shared_ptr<ISpeechToTextService> stt, std::shared_ptr<IMeetingSummarizer> summarizer,
    std::shared_ptr<IStreamingSpeechToText> streaming, MeetingSessionOptions options) {
  std::shared_ptr<MeetingNotesSession> session(
      new MeetingNotesSession(std::move(settings), std::move(recorder), std::move(stt),
                              std::move(summarizer), std::move(streaming), std::move(options)));
  session->Subscribe();
  return session;
}

MeetingNotesSession::MeetingNotesSession(MeetingSettings settings,
                                         std::shared_ptr<IAudioRecorder> recorder,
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
    sentence_subscription_ =
        streaming_->SentenceFinalized.Add([weak](const TranscriptSegment& segment) {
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
  if (segment_subscription_)
    recorder_->SegmentReady().Remove(std::exchange(segment_subscription_, 0));
  if (error_subscription_)
    recorder_->RecordingError().Remove(std::exchange(error_subscription_, 0));
  if (streaming_) {
    if (partial_subscription_)
      streaming_->PartialText.Remove(std::exchange(partial_subscription_, 0));
    if (sentence_subscription_)
      streaming_->SentenceFinalized.Remove(std::exchange(sentence_subscription_, 0));
    if (streaming_error_subscription_)
      streaming_->Error.Remove(std::exchange(streaming_error_subscription_, 0));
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

void MeetingNotesSession::RaiseError(const std::exception_ptr& error) {
  Error.RaiseSwallowing(error);
}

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
      {
        std::lock_guard lock(queue_mutex_);
        held_for_stream_ = true;
      }
      SubscribeChunks();
      streaming_active_.store(true);
      LogInfo(std::string(kLog) + "live transcription on");
    } catch (const std::exception& e) {
      streaming_active_.store(false);
      LogInfo(std::string(kLog) +
              "live transcription unavailable, transcribing segments: " + e.what());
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
        // The start's own failure is what the caller learns; this one is only noted.
        LogInfo(std::string(kLog) +
                "stopping live transcription failed: " + MessageOf(std::current_exception()));
      }
    }
    throw;
  }
}

void MeetingNotesSession::OnSegmentReady(const AudioSegment& segment) { AddRecorded(segment); }

void MeetingNotesSession::OnPcmChunk(const PcmChunk& chunk) {
  if (streaming_active_.load() && streaming_) streaming_->Push(chunk);
}

void MeetingNotesSession::AddRecorded(AudioSegment segment) {
  // The recorder's segments are its chunks cut in order, so positions count alike in both.
  int data = MicrophoneRecorder::FindDataChunk(
      segment.WavBytes, std::min<std::size_t>(segment.WavBytes.size(), 4096));
  if (data < 0) data = 0;
  const auto length = static_cast<std::int64_t>(segment.WavBytes.size()) - data;
  {
    std::lock_guard lock(queue_mutex_);
    Recorded recorded{std::move(segment), recorded_bytes_, length, static_cast<std::size_t>(data)};
    recorded_bytes_ += length;
    if (held_for_stream_) {
      // Kept until the stream's text covers it.
      const std::int64_t covered = streaming_->TranscribedBytes();
      while (!streamed_.empty() && streamed_.front().End() <= covered) streamed_.pop_front();
      streamed_.push_back(std::move(recorded));
      return;
    }
    queue_.push_back(std::move(recorded));
  }
  queue_signal_.notify_one();
}

std::optional<AudioSegment> MeetingNotesSession::AfterCut(const Recorded& recorded,
                                                          std::optional<std::int64_t> cut) const {
  if (!cut || *cut <= recorded.begin) return recorded.segment;
  if (*cut >= recorded.End()) return std::nullopt;
  std::int64_t skip = *cut - recorded.begin;
  skip += skip % 2;  // whole samples
  const int rate = settings_.EffectiveSampleRate();
  AudioSegment rest;
  rest.SegmentIndex = recorded.segment.SegmentIndex;
  rest.WavBytes =
      MicrophoneRecorder::PcmToWav(std::string_view(recorded.segment.WavBytes)
                                       .substr(recorded.pcm_at + static_cast<std::size_t>(skip)),
                                   rate);
  const double skipped = static_cast<double>(skip) / (2.0 * rate);
  rest.DurationSeconds = std::max(0.0, recorded.segment.DurationSeconds - skipped);
  rest.StartTime = recorded.segment.StartTime +
                   std::chrono::duration_cast<Ticks>(std::chrono::duration<double>(skipped));
  LogInfo(std::string(kLog) + "segment " + std::to_string(rest.SegmentIndex) + ": " +
          std::to_string(skip) +
          " bytes were transcribed live; the rest is transcribed on its own");
  return rest;
}

void MeetingNotesSession::ProcessingLoop(CancellationToken token) {
  for (;;) {
    std::optional<AudioSegment> segment;
    {
      std::unique_lock lock(queue_mutex_);
      // Cancellation is looked at only while nothing waits, so what was queued before the stop
      // is still transcribed; nothing is taken while the stream's end is not known.
      while (queue_.empty() || cut_pending_) {
        if (token.IsCancellationRequested() && !cut_pending_) return;
        queue_signal_.wait_for(lock, options_.queue_wait);
      }
      Recorded recorded = std::move(queue_.front());
      queue_.pop_front();
      segment = AfterCut(recorded, cut_);
    }
    if (!segment) continue;
    auto transcribed = TranscribeSegment(*segment);
    if (transcribed.failed && state_.load() == RecordingState::Stopping) {
      // The service failed this segment through every retry while the meeting is being
      // stopped: the ones still queued would wait as long, so they are given up.
      std::deque<Recorded> rest;
      std::optional<std::int64_t> cut;
      {
        std::lock_guard lock(queue_mutex_);
        rest.swap(queue_);
        cut = cut_;
      }
      for (const auto& r : rest)
        if (auto s = AfterCut(r, cut)) CountLost(*s, nullptr);
      continue;
    }
    if (!transcribed.segment) continue;
    // A segment holds several sentences: each becomes a piece of the transcript of its own,
    // on its own line.
    for (const auto& line : Split(transcribed.segment->Text, '\n')) {
      if (IsBlank(line)) continue;
      TranscriptSegment piece = *transcribed.segment;
      piece.Text = Trim(line);
      AddSegment(piece);
    }
  }
}

MeetingNotesSession::Transcribed MeetingNotesSession::TranscribeSegment(
    const AudioSegment& segment) {
  std::lock_guard gate(transcribe_gate_);
  const CancellationToken token = transcription_.Token();
  std::exception_ptr failure;
  for (int attempt = 0; attempt < kTranscribeAttempts; ++attempt) {
    if (attempt > 0) {
      LogInfo(std::string(kLog) + "segment " + std::to_string(segment.SegmentIndex) + ": attempt " +
              std::to_string(attempt + 1) + " of " + std::to_string(kTranscribeAttempts) + " in " +
              std::to_string(options_.retry_delay.count() / 1000.0) + " s");
      if (!token.SleepFor(options_.retry_delay)) {
        failure = std::make_exception_ptr(OperationCancelled());
        break;
      }
    }
    auto started = std::chrono::steady_clock::now();
    try {
      std::string text = stt_->TranscribeAsync(segment.WavBytes, settings_.Language, token);
      TranscriptSegment result;
      result.SegmentIndex = segment.SegmentIndex;
      result.StartTime = segment.StartTime;
      result.DurationSeconds = segment.DurationSeconds;
      result.Text = std::move(text);
      result.TranscriptionLatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count();
      return {result, false};
    } catch (const InvalidOperation&) {
      // Configuration (AI off, credentials refused, a final service error): no attempt cures it.
      failure = std::current_exception();
      break;
    } catch (const HttpError&) {
      // The client already tried this one as often as it does: final for this segment.
      failure = std::current_exception();
      break;
    } catch (const OperationCancelled&) {
      // The stop ran out of time, or the session is disposed.
      failure = std::current_exception();
      break;
    } catch (const std::exception& e) {
      failure = std::current_exception();
      LogInfo(std::string(kLog) + "segment " + std::to_string(segment.SegmentIndex) +
              " transcription failed: " + e.what());
    }
  }
  LogInfo(std::string(kLog) + "segment " + std::to_string(segment.SegmentIndex) +
          " left untranscribed");
  CountLost(segment, failure);
  RaiseError(failure);
  return {std::nullopt, true};
}

void MeetingNotesSession::CountLost(const AudioSegment& segment, const std::exception_ptr& why) {
  std::lock_guard lock(queue_mutex_);
  ++lost_parts_;
  lost_seconds_ += segment.DurationSeconds;
  if (why) lost_reason_ = MessageOf(why);
}

int MeetingNotesSession::LostParts() const {
  std::lock_guard lock(queue_mutex_);
  return lost_parts_;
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
  if (count <= 3 && !text.empty()) LogInfo(std::string(kLog) + "partial: " + text);
  LiveTranscriptUpdated.RaiseSwallowing(text);
}

void MeetingNotesSession::OnStreamingSentence(const TranscriptSegment& segment) {
  TranscriptSegment cleaned = segment;
  cleaned.Text = TranscriptFormatter::Clean(segment.Text);
  if (IsBlank(cleaned.Text)) return;
  LogInfo(std::string(kLog) + "sentence: " + cleaned.Text);
  AddSegment(cleaned);
}

void MeetingNotesSession::OnStreamingError(const std::exception_ptr& error) {
  LogInfo(std::string(kLog) +
          "live transcription failed, transcribing segments: " + MessageOf(error));
  if (streaming_active_.exchange(false)) {
    UnsubscribeChunks();
    {
      std::lock_guard lock(queue_mutex_);
      cut_pending_ = true;
    }
    // The stream is stopped on the pool (this may be its own thread); the segments wait
    // until it is known where its text ended.
    auto self = shared_from_this();
    Executor::Shared().Post([self] { self->EndStreaming(CancellationToken::None()); });
  }
  RaiseError(error);
}

void MeetingNotesSession::EndStreaming(const CancellationToken& token) {
  std::call_once(streaming_stop_once_, [this, &token] {
    try {
      streaming_->StopAsync(token);
    } catch (const std::exception& e) {
      LogInfo(std::string(kLog) + "stopping live transcription failed: " + e.what());
    }
  });
  const std::int64_t cut = streaming_->TranscribedBytes();
  {
    std::lock_guard lock(queue_mutex_);
    if (held_for_stream_) {
      held_for_stream_ = false;
      cut_ = cut;
      // Older than anything queued since: they go first.
      for (auto it = streamed_.rbegin(); it != streamed_.rend(); ++it)
        if (it->End() > cut) queue_.push_front(std::move(*it));
      streamed_.clear();
      if (cut < recorded_bytes_)
        LogInfo(std::string(kLog) + "live text ends at byte " + std::to_string(cut) +
                "; the audio after it is transcribed segment by segment");
    }
    cut_pending_ = false;
  }
  queue_signal_.notify_all();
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

MeetingSummary MeetingNotesSession::StopAsync(const CancellationToken& stop_token) {
  std::lock_guard control(control_mutex_);
  if (state_.load() == RecordingState::Idle) throw InvalidOperation(kNotStartedMessage);
  state_.store(RecordingState::Stopping);
  std::stop_callback cut_short(stop_token.StopToken(), [this] { transcription_.Cancel(); });

  // The recorder stops first: its last read still reaches the stream, which then ends its
  // task with everything sent. Its leftover is kept like any segment: queued in segment mode,
  // and transcribed after a stream only where the stream's text did not reach.
  std::optional<AudioSegment> leftover;
  if (streaming_active_.load()) {
    try {
      leftover = recorder_->StopAsync();
    } catch (const std::exception& e) {
      LogInfo(std::string(kLog) + "stopping the recorder failed: " + e.what());
    }
    UnsubscribeChunks();
    streaming_active_.store(false);
  } else {
    leftover = recorder_->StopAsync();
  }
  if (leftover) AddRecorded(std::move(*leftover));
  if (streaming_) EndStreaming(stop_token);

  if (cancellation_) cancellation_->Cancel();
  queue_signal_.notify_all();
  if (processing_.valid()) {
    try {
      processing_.get();
    } catch (...) {
      LogInfo(std::string(kLog) +
              "transcribing the segments failed: " + MessageOf(std::current_exception()));
    }
  }

  std::string problems;
  {
    std::lock_guard lock(queue_mutex_);
    if (lost_parts_ > 0) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.0f", lost_seconds_);
      problems = std::string(kLostAudioPrefix) + std::to_string(lost_parts_) +
                 (lost_parts_ == 1 ? " part" : " parts") + " of the meeting (" + seconds +
                 " s of audio)" + (lost_reason_.empty() ? std::string(".") : ": " + lost_reason_);
    }
  }
  MeetingSummary final_summary;
  try {
    final_summary = GenerateSummary(true, stop_token);
  } catch (const std::exception& e) {
    // The meeting is kept without a summary; the owner learns why through Error.
    LogInfo(std::string(kLog) + "final summary failed: " + e.what());
    final_summary = MeetingSummary();
    final_summary.FullTranscript = FullTranscript();
    final_summary.ProcessedSegments = static_cast<int>(Segments().size());
    final_summary.IsFinal = true;
    problems += (problems.empty() ? "" : " ") + std::string(kFinalSummaryFailedPrefix) + e.what();
  }
  if (!problems.empty()) {
    LogInfo(std::string(kLog) + problems);
    RaiseError(std::make_exception_ptr(std::runtime_error(problems)));
  }
  state_.store(RecordingState::Idle);
  return final_summary;
}

void MeetingNotesSession::DisposeAsync() {
  if (disposed_.exchange(true)) return;
  // Disposing goes on past every failure; each is noted.
  auto note = [](const char* step) {
    LogInfo(std::string(kLog) + step +
            " on dispose failed: " + MessageOf(std::current_exception()));
  };
  if (state_.load() != RecordingState::Idle) {
    try {
      StopAsync();
    } catch (...) {
      note("stopping");
    }
  }
  transcription_.Cancel();
  Unsubscribe();
  try {
    recorder_->Dispose();
  } catch (...) {
    note("releasing the recorder");
  }
  if (streaming_) {
    try {
      streaming_->DisposeAsync();
    } catch (...) {
      note("releasing live transcription");
    }
  }
  std::lock_guard control(control_mutex_);
  if (cancellation_) cancellation_->Cancel();
  queue_signal_.notify_all();
  if (processing_.valid()) {
    try {
      processing_.get();
    } catch (...) {
      note("transcribing the segments");
    }
  }
}

}  // namespace engram
