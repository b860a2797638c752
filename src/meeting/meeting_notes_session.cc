/*
 * Turns a recording into a transcript and summaries. Recorded segments enter AddRecorded, which
 * queues them for ProcessingLoop or, while a live stream takes the audio, holds them until the
 * stream's text covers them. The loop transcribes the head of the queue, adds its sentences to the
 * transcript and, after a failure, tries the same head again. StopRecording ends the recorder, the
 * stream and the loop in that order and keeps audio that got no text; only then may SummarizeFinal
 * run. Positions are bytes of the recording's PCM, two per sample, and queue_mutex_ guards the
 * queue's state.
 */
#include "meeting/meeting_notes_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>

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
  StreamingFactory streaming;
  if (ai && ai->Enabled()) {
    // The needed values are captured as copies because the factory outlives this call and settings
    // is moved away just below.
    streaming = [config, model = settings.SttModel, rotation = options.rotation, speech] {
      return std::make_shared<RotatingStreamingSpeechToText>(config, model, rotation, speech);
    };
  }
  return Create(std::move(settings), std::move(recorder), std::move(stt), std::move(summarizer),
                std::move(streaming), std::move(options));
}

std::shared_ptr<MeetingNotesSession> MeetingNotesSession::Create(
    MeetingSettings settings, std::shared_ptr<IAudioRecorder> recorder,
    std::shared_ptr<ISpeechToTextService> stt, std::shared_ptr<IMeetingSummarizer> summarizer,
    std::shared_ptr<IStreamingSpeechToText> streaming, MeetingSessionOptions options) {
  StreamingFactory once;
  if (streaming) {
    // A ready-made stream can be handed out once. The box is shared by copies of the factory; the
    // first call empties it and later calls get null, which StartAsync treats as having no live
    // transcription.
    auto given = std::make_shared<std::shared_ptr<IStreamingSpeechToText>>(std::move(streaming));
    once = [given] { return std::exchange(*given, nullptr); };
  }
  return Create(std::move(settings), std::move(recorder), std::move(stt), std::move(summarizer),
                std::move(once), std::move(options));
}

std::shared_ptr<MeetingNotesSession> MeetingNotesSession::Create(
    MeetingSettings settings, std::shared_ptr<IAudioRecorder> recorder,
    std::shared_ptr<ISpeechToTextService> stt, std::shared_ptr<IMeetingSummarizer> summarizer,
    StreamingFactory streaming, MeetingSessionOptions options) {
  std::shared_ptr<MeetingNotesSession> session(
      new MeetingNotesSession(std::move(settings), std::move(recorder), std::move(stt),
                              std::move(summarizer), std::move(streaming), std::move(options)));
  // Subscribing takes weak_from_this, which works only once a shared_ptr owns the session, so the
  // constructor cannot do it.
  session->Subscribe();
  return session;
}

MeetingNotesSession::MeetingNotesSession(MeetingSettings settings,
                                         std::shared_ptr<IAudioRecorder> recorder,
                                         std::shared_ptr<ISpeechToTextService> stt,
                                         std::shared_ptr<IMeetingSummarizer> summarizer,
                                         StreamingFactory streaming, MeetingSessionOptions options)
    : settings_(std::move(settings)),
      options_(std::move(options)),
      recorder_(std::move(recorder)),
      stt_(std::move(stt)),
      summarizer_(std::move(summarizer)),
      streaming_(std::move(streaming)),
      chunk_meter_(settings_.EffectiveSampleRate()) {
  // With two bytes per sample, 30 s at 16000 Hz give segment_bytes = 30 * 16000 * 2 = 960000. A
  // duration of zero or less counts as one second.
  const int rate = settings_.EffectiveSampleRate();
  // A sentence carried from one segment to the next may take at most one more segment.
  const std::int64_t segment_bytes =
      static_cast<std::int64_t>(std::max(1, settings_.SegmentDurationSeconds)) * rate * 2;
  transcriber_ = std::make_unique<SegmentTranscriber>(stt_, rate, settings_.Language, segment_bytes,
                                                      options_.rotation.pause);
  // The closing / 2 * 2 rounds down to an even number of bytes, so that a sample is never split: a
  // pause count of 300 at 11025 Hz gives 6615, then 6614. The least value is one sample.
  pause_bytes_ =
      std::max<std::int64_t>(2, options_.rotation.pause.count() * 2 * rate / 1000 / 2 * 2);
}

// The loop's task holds a shared_ptr to the session, so this cannot run while ProcessingLoop does.
MeetingNotesSession::~MeetingNotesSession() {
  Unsubscribe();
  if (cancellation_) cancellation_->Cancel();
}

void MeetingNotesSession::Subscribe() {
  // The handlers hold only a weak pointer: the session owns the recorder, and a shared pointer
  // inside the recorder's events would keep both alive for good.
  std::weak_ptr<MeetingNotesSession> weak = weak_from_this();
  std::lock_guard lock(subscription_mutex_);
  segment_subscription_ = recorder_->SegmentReady().Add([weak](const AudioSegment& segment) {
    if (auto self = weak.lock()) self->OnSegmentReady(segment);
  });
  error_subscription_ = recorder_->RecordingError().Add([weak](const std::exception_ptr& error) {
    if (auto self = weak.lock()) self->RaiseError(error);
  });
}

void MeetingNotesSession::Unsubscribe() {
  UnsubscribeChunks();
  std::shared_ptr<Live> live;
  {
    // live_ is copied out so that queue_mutex_ is held neither during UnsubscribeLive nor together
    // with subscription_mutex_.
    std::lock_guard lock(queue_mutex_);
    live = live_;
  }
  if (live) UnsubscribeLive(*live);
  std::lock_guard lock(subscription_mutex_);
  // Each id becomes 0 as its handler is removed, so a second call, as from the destructor after
  // DisposeAsync, removes nothing again.
  if (segment_subscription_)
    recorder_->SegmentReady().Remove(std::exchange(segment_subscription_, 0));
  if (error_subscription_)
    recorder_->RecordingError().Remove(std::exchange(error_subscription_, 0));
}

void MeetingNotesSession::SubscribeChunks() {
  // A recorder that is no IPcmChunkSource delivers segments only, and StartAsync then opens no
  // live stream either.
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

std::string MeetingNotesSession::GapMark(double begin_seconds, double end_seconds) {
  // Fractions of a second are cut off and negative times count as 0; hours appear only from 3600 s
  // on. So 75.9 becomes 01:15 and 3725 becomes 1:02:05.
  auto clock = [](double seconds) {
    long long total = seconds > 0 ? static_cast<long long>(seconds) : 0;
    char text[32];
    if (total >= 3600)
      std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, (total / 60) % 60,
                    total % 60);
    else
      std::snprintf(text, sizeof text, "%02lld:%02lld", total / 60, total % 60);
    return std::string(text);
  };
  return std::string(kNotTranscribedPrefix) + clock(begin_seconds) + "-" + clock(end_seconds) + "]";
}

double MeetingNotesSession::Seconds(std::int64_t bytes) const {
  // At 16000 Hz, 48000 bytes are 48000 / 32000 = 1.5 s.
  return static_cast<double>(bytes) / (2.0 * settings_.EffectiveSampleRate());
}

// The caller holds queue_mutex_. After a stop the kept audio gives the exact start; during a
// recording the start noted by the last failed try counts, and only while failing_ is set.
std::optional<std::int64_t> MeetingNotesSession::MissingFromLocked() const {
  if (untranscribed_) return untranscribed_->begin;
  if (!failing_) return std::nullopt;
  return missing_from_;
}

std::string MeetingNotesSession::FullTranscript() const {
  std::vector<std::string> texts;
  {
    // The two mutexes are taken one after the other, never nested, so no order between them has to
    // be kept.
    std::lock_guard lock(segments_mutex_);
    texts.reserve(segments_.size());
    for (const auto& s : segments_) texts.push_back(s.Text);
  }
  std::string text = TranscriptFormatter::Join(texts);
  std::lock_guard lock(queue_mutex_);
  if (auto from = MissingFromLocked()) {
    // After a stop the mark ends where the kept audio ends; while the service fails during a
    // recording it ends at recorded_bytes_, so it grows with each segment.
    const std::int64_t to =
        untranscribed_
            ? untranscribed_->begin + static_cast<std::int64_t>(untranscribed_->pcm.size())
            : recorded_bytes_;
    if (!text.empty()) text += '\n';
    text += GapMark(Seconds(*from), Seconds(to));
  }
  return text;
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
  // The exchange lets only one caller leave Idle; a second start, or one after DisposeAsync,
  // throws.
  if (disposed_.load() || !state_.compare_exchange_strong(idle, RecordingState::Recording))
    throw InvalidOperation(kAlreadyStartedMessage);
  {
    std::lock_guard lock(info_mutex_);
    session_start_ = NowUtc();
  }
  cancellation_ = std::make_unique<CancellationSource>(CancellationSource::Linked({token}));
  loop_token_ = cancellation_->Token();
  CancellationToken loop_token = loop_token_;
  auto self = shared_from_this();
  // The task keeps the session alive until the loop returns, which takes a cancelled token or the
  // loop giving up.
  processing_ = Executor::Shared().Submit([self, loop_token] { self->ProcessingLoop(loop_token); });

  std::shared_ptr<Live> live;
  if (streaming_ && std::dynamic_pointer_cast<IPcmChunkSource>(recorder_)) {
    if (auto stream = streaming_()) {
      // Handlers are attached before the stream starts, so nothing it raises while starting is
      // missed.
      live = SubscribeLive(std::move(stream));
      try {
        live->stream->StartAsync(settings_.Language, loop_token_);
        {
          std::lock_guard lock(queue_mutex_);
          // taking and live_ change together under queue_mutex_, since AddRecorded reads both
          // there to choose between the queue and the stream. If the start throws, live_ stays
          // unset and segments are queued.
          live->taking = true;
          live_ = live;
        }
        streaming_active_.store(true);
        LogInfo(std::string(kLog) + "live transcription on");
      } catch (const std::exception& e) {
        UnsubscribeLive(*live);
        live.reset();
        std::lock_guard lock(queue_mutex_);
        next_live_try_ = std::chrono::steady_clock::now() + options_.retry_delay;
        LogInfo(std::string(kLog) +
                "live transcription unavailable, transcribing segments: " + e.what());
      }
    }
  }
  // Chunks are subscribed after the stream is set up and before the recorder starts, so the first
  // chunk already finds the stream in place.
  SubscribeChunks();

  try {
    recorder_->StartAsync(cancellation_->Token());
  } catch (...) {
    UnsubscribeChunks();
    if (live && streaming_active_.exchange(false)) {
      {
        std::lock_guard lock(queue_mutex_);
        // The session lets go of the stream before stopping it, so that no segment is held back
        // for text that will not come.
        live_.reset();
      }
      UnsubscribeLive(*live);
      try {
        live->stream->StopAsync(CancellationToken::None());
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

void MeetingNotesSession::AddRecorded(AudioSegment segment) {
  // The recorder's segments are its chunks cut in order, so positions count alike in both.
  int data = MicrophoneRecorder::FindDataChunk(
      segment.WavBytes, std::min<std::size_t>(segment.WavBytes.size(), 4096));
  // Without a data chunk in the first 4096 bytes the whole buffer counts as PCM.
  if (data < 0) data = 0;
  const auto length = static_cast<std::int64_t>(segment.WavBytes.size()) - data;
  {
    std::lock_guard lock(queue_mutex_);
    // begin stays the segment's place in the recording, while from and to are narrowed to the part
    // that still needs text. Copies share the audio through the pointer, so splitting a segment
    // copies no PCM.
    Recorded recorded{std::make_shared<const AudioSegment>(std::move(segment)),
                      recorded_bytes_,
                      length,
                      static_cast<std::size_t>(data),
                      recorded_bytes_,
                      recorded_bytes_ + length};
    // Advanced for every segment, even one dropped below, because the next segment's position is
    // taken from it.
    recorded_bytes_ += length;
    if (live_ && live_->taking && recorded.End() > live_->from) {
      if (recorded.begin < live_->from) {
        // The live stream took over inside this segment: the part before goes to the queue.
        Recorded before = recorded;
        // Example: for a segment from 960000 to 1920000 and a stream that began at 1200000, bytes
        // 960000 to 1200000 are queued and the rest is held for the stream. closes makes
        // TranscribeHead treat the queued part as the last, since what follows it belongs to the
        // stream.
        before.to = live_->from;
        before.closes = true;
        queue_.push_back(std::move(before));
        recorded.from = live_->from;
      }
      // Kept until the stream's text covers it (while its text waits, kept whatever it says).
      if (!provisional_) {
        // Only segments that lie wholly before the covered position are dropped; one that is
        // covered in part stays whole.
        const std::int64_t covered = live_->from + live_->stream->TranscribedBytes();
        while (!streamed_.empty() && streamed_.front().End() <= covered) streamed_.pop_front();
      }
      streamed_.push_back(std::move(recorded));
    } else {
      // A segment that ends exactly where the stream began has no part for it, but is still the
      // last one before it.
      if (live_ && live_->taking && recorded.End() == live_->from) recorded.closes = true;
      // A stream that ended took the text this far.
      recorded.from = std::max(recorded.from, live_text_to_);
      // The stream's text already covers the whole segment, so nothing is queued and the loop is
      // not woken.
      if (recorded.from >= recorded.to) return;
      queue_.push_back(std::move(recorded));
    }
  }
  queue_signal_.notify_one();
}

// The view points into the segment's own bytes, so it is valid only while a Recorded holds that
// segment. Positions are turned into offsets and an odd start moves up by one: with begin 1000 and
// from 1301, the offset 301 becomes 302. TranscribeHead and TakeUntranscribedLocked round their
// positions the same way, so that text and audio agree.
std::string_view MeetingNotesSession::PieceOf(const Recorded& recorded) {
  std::string_view pcm = std::string_view(recorded.segment->WavBytes).substr(recorded.pcm_at);
  auto clamp = [&](std::int64_t at) {
    return static_cast<std::size_t>(
        std::clamp<std::int64_t>(at - recorded.begin, 0, static_cast<std::int64_t>(pcm.size())));
  };
  std::size_t from = clamp(recorded.from);
  from += from % 2;  // whole samples
  const std::size_t to = std::max(from, clamp(recorded.to));
  return pcm.substr(from, to - from);
}

// Audio waits for its text in two places: the queue, and the end of an earlier segment that the
// transcriber carries over. carry_from_ repeats the carry's position under queue_mutex_, so the
// transcriber, which the loop may be using, need not be asked.
bool MeetingNotesSession::QueuedBeforeLocked(std::int64_t position) const {
  if (carry_from_ && *carry_from_ < position) return true;
  return std::any_of(queue_.begin(), queue_.end(),
                     [position](const Recorded& r) { return r.from < position; });
}

void MeetingNotesSession::ProcessingLoop(CancellationToken token) {
  for (;;) {
    {
      std::unique_lock lock(queue_mutex_);
      // Cancellation is looked at only while nothing waits, so what was queued before the stop
      // is still transcribed; nothing is taken while the stream's end is not known.
      while (queue_.empty() || cut_pending_) {
        if (token.IsCancellationRequested() && !cut_pending_) break;
        // The wait is bounded because the caller's token can be cancelled without anyone
        // signalling the queue; the loop then sees it after at most queue_wait.
        queue_signal_.wait_for(lock, options_.queue_wait);
      }
      if (gave_up_) return;
      if (queue_.empty()) {
        // The recording is over: audio carried for a next segment has none coming.
        lock.unlock();
        // The mutex was released first because Flush calls the service, and the recorder must be
        // able to queue or read state meanwhile. If Flush fails, TakeUntranscribedLocked picks up
        // the audio the transcriber still carries.
        if (!transcriber_->HasCarry()) return;
        try {
          auto result = transcriber_->Flush(transcription_.Token());
          AddPieces(result, nullptr, 0);
          std::lock_guard done(queue_mutex_);
          carry_from_.reset();
        } catch (...) {
          LogInfo(std::string(kLog) + "the last audio could not be transcribed: " +
                  MessageOf(std::current_exception()));
        }
        return;
      }
    }
    // After a failure the head is still queued, so the next round tries the same audio. While
    // recording this goes on without limit, one retry_delay apart; a failure seen while stopping
    // ends the loop and leaves the queue for TakeUntranscribedLocked.
    if (TranscribeHead(transcription_.Token())) continue;
    if (state_.load() == RecordingState::Stopping) {
      // The stop's try failed too: what is left goes to the owner.
      std::lock_guard lock(queue_mutex_);
      gave_up_ = true;
      return;
    }
    WaitToRetry();
  }
}

bool MeetingNotesSession::TranscribeHead(const CancellationToken& token) {
  std::string pcm;
  std::int64_t begin = 0;
  bool last = false;
  int index = 0;
  {
    std::lock_guard lock(queue_mutex_);
    const Recorded& head = queue_.front();
    // The audio is copied so that the service is called without queue_mutex_, and new segments can
    // arrive during a slow request.
    pcm.assign(PieceOf(head));
    begin = head.from + head.from % 2;
    // Tells the transcriber that no later segment will complete a sentence cut off at this one's
    // end: either the stream takes over there, or the recording is over and this is the only piece
    // left.
    last = head.closes || (queue_final_ && queue_.size() == 1);
    index = head.segment->SegmentIndex;
  }
  // The head stays queued (and in place: only this loop pops) until its text is in, so that a
  // live sentence waits for it.
  const auto started = std::chrono::steady_clock::now();
  try {
    auto result = transcriber_->Transcribe(pcm, begin, last, token);
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    Recorded done;
    {
      std::lock_guard lock(queue_mutex_);
      // Copied because AddPieces raises events, which must not happen under queue_mutex_.
      done = queue_.front();
    }
    AddPieces(result, &done, latency);
    bool recovered, caught_up;
    {
      std::lock_guard lock(queue_mutex_);
      queue_.pop_front();
      carry_from_ =
          transcriber_->HasCarry() ? std::optional(transcriber_->CarryBegin()) : std::nullopt;
      // Clearing failing_ also takes the gap mark out of FullTranscript.
      recovered = std::exchange(failing_, false);
      caught_up = queue_.empty();
    }
    if (recovered) LogInfo(std::string(kLog) + "the speech-to-text service answers again");
    ReleaseLiveText();
    if (caught_up) MaybeGoLive();
    return true;
  } catch (...) {
    auto error = std::current_exception();
    bool first;
    {
      std::lock_guard lock(queue_mutex_);
      first = !std::exchange(failing_, true);
      // Carried audio lies before this head and has no text either, so the gap starts there: with
      // a head at 1920000 and a carry from 1880000, it starts at 1880000.
      missing_from_ = transcriber_->HasCarry() ? transcriber_->CarryBegin() : begin;
    }
    LogInfo(std::string(kLog) + "segment " + std::to_string(index) +
            " not transcribed yet: " + MessageOf(error));
    // Only the first of a run of failures is raised; later ones are just logged until a success
    // resets failing_. During a stop StopRecording reports the kept audio itself.
    if (first && state_.load() == RecordingState::Recording)
      RaiseError(std::make_exception_ptr(TranscriptionError(MessageOf(error))));
    return false;
  }
}

void MeetingNotesSession::AddPieces(const SegmentTranscriber::Result& result,
                                    const Recorded* source, std::int64_t latency_ms) {
  // A segment holds several sentences: each becomes a piece of the transcript of its own,
  // on its own line.
  for (const auto& sentence : result.sentences) {
    if (IsBlank(sentence.text)) continue;
    TranscriptSegment piece;
    // The loop's final Flush has no source, so its pieces keep the default index and times.
    // Otherwise every sentence of a segment gets that segment's start and duration, and only
    // AudioEnd tells them apart.
    if (source) {
      piece.SegmentIndex = source->segment->SegmentIndex;
      piece.StartTime = source->segment->StartTime;
      piece.DurationSeconds = source->segment->DurationSeconds;
    }
    piece.TranscriptionLatencyMs = latency_ms;
    piece.Text = Trim(sentence.text);
    piece.AudioEnd = sentence.end;
    AddSegment(piece);
  }
}

void MeetingNotesSession::WaitToRetry() {
  std::unique_lock lock(queue_mutex_);
  // A new segment also signals the queue, but the predicate stays false then, so only a stop or a
  // dispose cuts the delay short.
  queue_signal_.wait_for(lock, options_.retry_delay, [this] {
    return state_.load() != RecordingState::Recording || disposed_.load();
  });
}

void MeetingNotesSession::AddSegment(const TranscriptSegment& segment) {
  {
    std::lock_guard lock(segments_mutex_);
    segments_.push_back(segment);
  }
  // Raised after the piece is stored and the lock released, so a handler can call FullTranscript
  // and find the piece in it.
  TranscriptUpdated.RaiseSwallowing(segment);
  MaybeSummarize();
}

void MeetingNotesSession::MaybeSummarize() {
  {
    std::lock_guard lock(counter_mutex_);
    // With SummarizeEverySegments at 5, the first four pieces return here and the fifth resets the
    // count and goes on to post a summary.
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
    // Reached after a failure too; otherwise two failed summaries would keep the count at 2 and no
    // rolling summary would run again.
    std::lock_guard lock(self->counter_mutex_);
    --self->rolling_summaries_;
  });
}

MeetingSummary MeetingNotesSession::GenerateSummary(bool is_final, const CancellationToken& token) {
  // Summaries run one at a time, so each one builds on the finished text of the one before.
  std::lock_guard gate(summary_gate_);
  auto latest = LatestSummary();
  std::string transcript = FullTranscript();
  // A rolling summary that waited past the stop gives way to the final one.
  const bool superseded = !is_final && state_.load() != RecordingState::Recording;
  // The summarizer is not called in these cases: the latest summary is returned again, or an empty
  // one that carries just the transcript.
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
  StopRecording(stop_token);
  return SummarizeFinal(stop_token);
}

MeetingSummary MeetingNotesSession::StopRecording(const CancellationToken& stop_token) {
  std::lock_guard control(control_mutex_);
  if (state_.load() == RecordingState::Idle) throw InvalidOperation(kNotStartedMessage);
  state_.store(RecordingState::Stopping);
  queue_signal_.notify_all();  // a wait to retry ends: the stop tries at once

  // The recorder stops first: its last read still reaches the stream, which then ends its
  // task with everything sent. Its leftover is kept like any segment: queued in segment mode,
  // and transcribed after a stream only where the stream's text did not reach.
  std::optional<AudioSegment> leftover;
  // With a live stream a recorder failure is only logged, and the stop goes on to collect the
  // stream's text. In segment mode the state returns to Recording and the exception reaches the
  // caller, who can stop again.
  if (streaming_active_.load()) {
    try {
      leftover = recorder_->StopAsync();
    } catch (const std::exception& e) {
      LogInfo(std::string(kLog) + "stopping the recorder failed: " + e.what());
    }
  } else {
    try {
      leftover = recorder_->StopAsync();
    } catch (...) {
      state_.store(RecordingState::Recording);
      throw;
    }
  }
  UnsubscribeChunks();
  streaming_active_.store(false);
  // live_ is still set here, so a leftover the stream has taken is held for its text and not
  // queued; this must come before EndStreaming.
  if (leftover) AddRecorded(std::move(*leftover));

  // The stream's last sentences and what is queued share the stop's bound; what is not
  // transcribed by then is kept.
  auto bound = CancellationSource::WithTimeout(options_.stop_transcription_wait);
  std::shared_ptr<Live> live;
  {
    std::lock_guard lock(queue_mutex_);
    live = live_;
  }
  if (live) {
    // Whichever comes first, the caller's token or the time limit, ends the wait for the stream.
    auto stream_bound = CancellationSource::Linked({stop_token, bound.Token()});
    EndStreaming(live, stream_bound.Token());
  }
  {
    std::lock_guard lock(queue_mutex_);
    // Set only after the leftover is in and the stream has ended, because from here on a lone
    // piece in the queue is transcribed as the last one.
    queue_final_ = true;
  }
  // transcription_ aborts a request that is running, while cancellation_ below only tells the loop
  // to finish once the queue is empty. A stop_callback runs at once if its token is already
  // cancelled, and its destructor waits for a call in progress, so capturing this is sound.
  std::stop_callback cut_short(stop_token.StopToken(), [this] { transcription_.Cancel(); });
  std::stop_callback time_up(bound.Token().StopToken(), [this] { transcription_.Cancel(); });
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

  std::string problem;
  {
    std::lock_guard lock(queue_mutex_);
    // The loop has returned by now, so nothing else is using the transcriber whose carry is read
    // here.
    problem = TakeUntranscribedLocked();
  }
  if (!problem.empty()) {
    LogInfo(std::string(kLog) + problem);
    RaiseError(std::make_exception_ptr(std::runtime_error(problem)));
  }

  MeetingSummary stopped;
  stopped.FullTranscript = FullTranscript();
  stopped.ProcessedSegments = static_cast<int>(Segments().size());
  if (auto latest = LatestSummary()) stopped.Summary = latest->Summary;
  // Idle is set last because SummarizeFinal accepts no other state.
  state_.store(RecordingState::Idle);
  return stopped;
}

std::string MeetingNotesSession::TakeUntranscribedLocked() {
  UntranscribedAudio missing;
  missing.sample_rate = settings_.EffectiveSampleRate();
  // The carry comes first, as it is older than anything still queued. With a carry from 900000 to
  // 960000 and a queued piece from 960000, the joined audio begins at 900000.
  if (transcriber_->HasCarry()) {
    missing.begin = transcriber_->CarryBegin();
    missing.pcm = transcriber_->Carry();
  }
  for (const auto& r : queue_) {
    const std::string_view pcm = PieceOf(r);
    const std::int64_t at = r.from + r.from % 2;
    if (missing.pcm.empty()) missing.begin = at;
    const std::int64_t end = missing.begin + static_cast<std::int64_t>(missing.pcm.size());
    if (at != end)
      LogInfo(std::string(kLog) + "audio still missing has a gap from byte " + std::to_string(end) +
              " to " + std::to_string(at));
    missing.pcm.append(pcm);
  }
  queue_.clear();
  // An empty string tells StopRecording that all audio was dealt with, and untranscribed_ is left
  // as it was.
  if (missing.pcm.empty()) return "";
  const auto end = missing.begin + static_cast<std::int64_t>(missing.pcm.size());
  untranscribed_ = std::move(missing);
  // The length is rounded to whole seconds: 660000 bytes at 16000 Hz are 20.625 s and are reported
  // as 21 s.
  return std::string(kKeptAudioPrefix) +
         std::to_string(std::lround(Seconds(end) - Seconds(untranscribed_->begin))) +
         " s of the meeting; the audio is kept and transcribed when the service answers.";
}

std::optional<UntranscribedAudio> MeetingNotesSession::Untranscribed() const {
  std::lock_guard lock(queue_mutex_);
  return untranscribed_;
}

MeetingSummary MeetingNotesSession::SummarizeFinal(const CancellationToken& token) {
  {
    std::lock_guard control(control_mutex_);
    if (state_.load() != RecordingState::Idle || final_summary_made_)
      throw InvalidOperation(kNotStartedMessage);
    // Set before the attempt, so a failed final summary cannot be asked for again. The lock ends
    // with this block and is not held during the summarizer's call.
    final_summary_made_ = true;
  }
  try {
    return GenerateSummary(true, token);
  } catch (const std::exception& e) {
    // The meeting is kept without a summary; the owner learns why through Error.
    LogInfo(std::string(kLog) + "final summary failed: " + e.what());
    MeetingSummary final_summary;
    final_summary.FullTranscript = FullTranscript();
    final_summary.ProcessedSegments = static_cast<int>(Segments().size());
    final_summary.IsFinal = true;
    RaiseError(std::make_exception_ptr(
        std::runtime_error(std::string(kFinalSummaryFailedPrefix) + e.what())));
    return final_summary;
  }
}

void MeetingNotesSession::DisposeAsync() {
  // The flag makes later calls return at once, refuses a new start and ends a wait to retry.
  if (disposed_.exchange(true)) return;
  // Disposing goes on past every failure; each is noted.
  auto note = [](const char* step) {
    LogInfo(std::string(kLog) + step +
            " on dispose failed: " + MessageOf(std::current_exception()));
  };
  if (state_.load() != RecordingState::Idle) {
    try {
      StopRecording();
    } catch (...) {
      note("stopping");
    }
  }
  // Comes after the stop, so that the stop's own last try is not cut off early.
  transcription_.Cancel();
  std::shared_ptr<Live> live;
  {
    std::lock_guard lock(queue_mutex_);
    // Taken out under the mutex, so segments that still arrive are no longer matched to a stream
    // about to be released.
    live = std::move(live_);
    live_.reset();
  }
  Unsubscribe();
  if (live) UnsubscribeLive(*live);
  try {
    recorder_->Dispose();
  } catch (...) {
    note("releasing the recorder");
  }
  if (live) {
    try {
      live->stream->DisposeAsync();
    } catch (...) {
      note("releasing live transcription");
    }
  }
  // Locked only now because StopRecording above takes the same mutex.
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
