// The meeting-notes session's live streams: the first one, made at the start, and the ones
// made again after a failure once the service answers (see meeting_notes_session.h).

#include <algorithm>
#include <cstdlib>

#include "meeting/meeting_notes_session.h"
#include "meeting/transcript_formatter.h"
#include "util/error.h"
#include "util/executor.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {
namespace {

constexpr const char* kLog = "[Meeting] ";

}  // namespace

// The handlers hold weak references to the session and to the Live. The Live owns the stream and
// the stream keeps the handlers, so strong references would form a cycle that is never freed. Each
// call locks both for its duration and does nothing once either is gone. The session must already
// be owned by a shared_ptr, or weak_from_this() is empty and no event gets through.
std::shared_ptr<MeetingNotesSession::Live> MeetingNotesSession::SubscribeLive(
    std::shared_ptr<IStreamingSpeechToText> stream) {
  auto live = std::make_shared<Live>();
  live->stream = std::move(stream);
  std::weak_ptr<MeetingNotesSession> weak = weak_from_this();
  std::weak_ptr<Live> weak_live = live;
  live->partial = live->stream->PartialText.Add([weak, weak_live](const std::string& text) {
    auto self = weak.lock();
    auto live = weak_live.lock();
    if (self && live) self->OnStreamingPartial(live, text);
  });
  live->sentence =
      live->stream->SentenceFinalized.Add([weak, weak_live](const TranscriptSegment& segment) {
        auto self = weak.lock();
        auto live = weak_live.lock();
        if (self && live) self->OnStreamingSentence(live, segment);
      });
  live->error = live->stream->Error.Add([weak, weak_live](const std::exception_ptr& error) {
    auto self = weak.lock();
    auto live = weak_live.lock();
    if (self && live) self->OnStreamingError(live, error);
  });
  return live;
}

// An id of 0 means not subscribed, and std::exchange zeroes each id as it is removed, so a second
// call for the same Live finds nothing left to do.
void MeetingNotesSession::UnsubscribeLive(Live& live) {
  std::lock_guard lock(subscription_mutex_);
  if (live.partial) live.stream->PartialText.Remove(std::exchange(live.partial, 0));
  if (live.sentence) live.stream->SentenceFinalized.Remove(std::exchange(live.sentence, 0));
  if (live.error) live.stream->Error.Remove(std::exchange(live.error, 0));
}

void MeetingNotesSession::OnPcmChunk(const PcmChunk& chunk) {
  if (!chunk) return;
  chunk_meter_.Feed(*chunk);
  // quiet_run_ counts bytes, so it compares directly with pause_bytes_, and it carries over from
  // chunk to chunk: two quiet chunks of 3200 bytes bring it to 6400, and one louder sample sets it
  // back to 0.
  const int quiet = chunk_meter_.QuietLimit();
  for (std::size_t i = 0; i + 1 < chunk->size(); i += 2) {
    if (std::abs(LevelMeter::Sample(*chunk, i)) <= quiet)
      quiet_run_ += 2;
    else
      quiet_run_ = 0;
  }
  std::shared_ptr<IStreamingSpeechToText> push_to;
  bool took_over = false;
  {
    std::lock_guard lock(queue_mutex_);
    chunk_bytes_ += static_cast<std::int64_t>(chunk->size());
    if (live_ && live_->taking) {
      push_to = live_->stream;
    } else if (live_ && quiet_run_ >= pause_bytes_ && state_.load() == RecordingState::Recording) {
      // A stream made again takes the audio from inside this pause on: the segments before it
      // end in the pause, whole, and its text waits for theirs.
      live_->from = chunk_bytes_;
      // This chunk itself is not pushed: from lies at its end, so the stream's byte 0 is the first
      // byte of the next chunk. With 96000 bytes before it and 3200 in it, from is 99200.
      live_->taking = true;
      provisional_ = true;
      streaming_active_.store(true);
      took_over = true;
    }
  }
  // Pushed after queue_mutex_ is released, so a slow stream does not hold up other users of the
  // queue.
  if (push_to) push_to->Push(chunk);
  if (took_over)
    LogInfo(std::string(kLog) + "live transcription on again from byte " +
            std::to_string(chunk_bytes_));
}

void MeetingNotesSession::MaybeGoLive() {
  if (!streaming_ || !std::dynamic_pointer_cast<IPcmChunkSource>(recorder_)) return;
  if (state_.load() != RecordingState::Recording || disposed_.load()) return;
  {
    std::lock_guard lock(queue_mutex_);
    if (live_ || connecting_ || std::chrono::steady_clock::now() < next_live_try_) return;
    // Set under the same lock as the test above, so two callers cannot both start an attempt.
    // GoLive clears it again whether the attempt succeeds or fails.
    connecting_ = true;
  }
  auto self = shared_from_this();
  Executor::Shared().Post([self] { self->GoLive(); });
}

void MeetingNotesSession::GoLive() {
  std::shared_ptr<IStreamingSpeechToText> stream;
  try {
    stream = streaming_();
  } catch (const std::exception& e) {
    LogInfo(std::string(kLog) + "no live transcription to be had: " + e.what());
  }
  // A factory that throws is treated like one that returns null: the time_point::max() below keeps
  // MaybeGoLive from trying again.
  if (!stream) {
    std::lock_guard lock(queue_mutex_);
    connecting_ = false;
    next_live_try_ = std::chrono::steady_clock::time_point::max();  // none will come
    return;
  }
  // Subscribed before the start, so events raised while the stream connects are not missed.
  auto live = SubscribeLive(stream);
  try {
    stream->StartAsync(settings_.Language, loop_token_);
  } catch (const std::exception& e) {
    UnsubscribeLive(*live);
    {
      std::lock_guard lock(queue_mutex_);
      connecting_ = false;
      next_live_try_ = std::chrono::steady_clock::now() + options_.retry_delay;
    }
    LogInfo(std::string(kLog) + "live transcription not back yet: " + e.what());
    return;
  }
  bool keep;
  {
    std::lock_guard lock(queue_mutex_);
    connecting_ = false;
    // The connection was made without the lock, so the conditions are tested again: the recording
    // may have stopped in the meantime. A stream that is not kept is stopped here, because live_
    // never points to it and EndStreaming would not be called for it.
    keep = state_.load() == RecordingState::Recording && !disposed_.load() && !live_;
    if (keep) live_ = live;
  }
  if (!keep) {
    UnsubscribeLive(*live);
    try {
      stream->StopAsync(CancellationToken::None());
    } catch (...) {
      LogInfo(std::string(kLog) + "stopping an unused live transcription failed: " +
              MessageOf(std::current_exception()));
    }
    return;
  }
  LogInfo(std::string(kLog) + "live transcription connected again; it takes over at a pause");
}

// Stops the stream, finds how far its text reaches and queues the audio after that point for
// transcription by segments. A repeated call for the same Live skips the queueing, since live_ no
// longer points to it.
void MeetingNotesSession::EndStreaming(const std::shared_ptr<Live>& live,
                                       const CancellationToken& token) {
  // A concurrent caller waits here until the first stop has finished, so TranscribedBytes is read
  // after the stop in either case. The exception is caught inside because one that left call_once
  // would leave the flag unset, and the next caller would stop the stream again.
  std::call_once(live->stop_once, [&live, &token] {
    try {
      live->stream->StopAsync(token);
    } catch (const std::exception& e) {
      LogInfo(std::string(kLog) + "stopping live transcription failed: " + e.what());
    }
  });
  const std::int64_t transcribed = live->stream->TranscribedBytes();
  std::size_t dropped = 0;
  {
    std::lock_guard lock(queue_mutex_);
    // The partial and sentence handlers test this under the same mutex, so a sentence that arrives
    // later is dropped instead of doubling the text of audio that is queued below.
    live->ended = true;
    if (live_ == live) {
      live_.reset();
      next_live_try_ = std::chrono::steady_clock::now() + options_.retry_delay;
      if (live->taking) {
        // Its text reaches this far; while its text still waited for the segments before it,
        // none of it counts: all its audio is transcribed by segments instead.
        std::int64_t from = live->from + transcribed;
        if (provisional_) {
          from = live->from;
          dropped = live_held_.size();
          live_held_.clear();
          provisional_ = false;
        }
        live_text_to_ = std::max(live_text_to_, from);
        // Ranges that the live text covers completely are dropped, and one that straddles its end
        // loses the covered front. With from at 164000, a range 100000 to 164000 goes away and
        // 160000 to 200000 is queued as 164000 to 200000.
        for (auto& r : streamed_) {
          if (r.to <= from) continue;
          r.from = std::max(r.from, from);
          queue_.push_back(std::move(r));
        }
        streamed_.clear();
        if (from < recorded_bytes_)
          LogInfo(std::string(kLog) + "live text ends at byte " + std::to_string(from) +
                  "; the audio after it is transcribed segment by segment");
      }
    }
    cut_pending_ = false;
  }
  UnsubscribeLive(*live);
  if (dropped > 0)
    LogInfo(std::string(kLog) + std::to_string(dropped) +
            " live sentences waited for earlier segments: their audio is transcribed again");
  // Waiters have to look again: queue_ may have grown and cut_pending_ is cleared.
  queue_signal_.notify_all();
}

// The caller holds queue_mutex_. recorded_bytes_ has to reach the takeover point first: until then
// the audio before it may not be queued yet, and finding nothing queued would prove nothing.
bool MeetingNotesSession::LiveTextDueLocked() const {
  return live_ && recorded_bytes_ >= live_->from && !QueuedBeforeLocked(live_->from);
}

void MeetingNotesSession::ReleaseLiveText() {
  // Taken before queue_mutex_, here and in OnStreamingSentence, and held through AddSegment: a
  // sentence that arrives meanwhile waits and cannot overtake the held ones.
  std::lock_guard order(live_order_mutex_);
  std::deque<TranscriptSegment> held;
  {
    std::lock_guard lock(queue_mutex_);
    if (!provisional_ || !LiveTextDueLocked()) return;
    provisional_ = false;
    held.swap(live_held_);
  }
  for (const auto& segment : held) AddSegment(segment);
}

void MeetingNotesSession::OnStreamingPartial(const std::shared_ptr<Live>& live,
                                             const std::string& text) {
  {
    std::lock_guard lock(queue_mutex_);
    if (live->ended || !live->taking) return;
  }
  // Empty texts are counted too, so fewer than three partials may reach the log.
  int count = partial_log_count_.fetch_add(1) + 1;
  if (count <= 3 && !text.empty()) LogInfo(std::string(kLog) + "partial: " + text);
  LiveTranscriptUpdated.RaiseSwallowing(text);
}

void MeetingNotesSession::OnStreamingSentence(const std::shared_ptr<Live>& live,
                                              const TranscriptSegment& segment) {
  TranscriptSegment cleaned = segment;
  cleaned.Text = TranscriptFormatter::Clean(segment.Text);
  if (IsBlank(cleaned.Text)) return;
  std::lock_guard order(live_order_mutex_);
  std::deque<TranscriptSegment> held;
  {
    std::lock_guard lock(queue_mutex_);
    if (live->ended || !live->taking) return;
    // Positions of the stream's audio are the recording's from where it took over.
    if (cleaned.AudioEnd >= 0) cleaned.AudioEnd += live->from;
    if (provisional_ && live_ == live) {
      // While earlier segments are outstanding the sentence is held. The first one to arrive after
      // they are done releases the held ones ahead of itself, unless ReleaseLiveText has already
      // done so.
      if (!LiveTextDueLocked()) {
        live_held_.push_back(std::move(cleaned));
        return;
      }
      provisional_ = false;
      held.swap(live_held_);
    }
  }
  for (const auto& earlier : held) AddSegment(earlier);
  LogInfo(std::string(kLog) + "sentence: " + cleaned.Text);
  AddSegment(cleaned);
}

void MeetingNotesSession::OnStreamingError(const std::shared_ptr<Live>& live,
                                           const std::exception_ptr& error) {
  bool taking;
  {
    std::lock_guard lock(queue_mutex_);
    if (live->ended || live_ != live) return;
    taking = live->taking;
    if (!taking) {
      // A stream that was waiting for a pause: dropped, tried again later.
      live_.reset();
      live->ended = true;
      next_live_try_ = std::chrono::steady_clock::now() + options_.retry_delay;
    } else {
      // live_ stays set here: EndStreaming needs it to recognise the current stream and queue its
      // uncovered audio, and it keeps MaybeGoLive from connecting another stream before that is
      // done.
      cut_pending_ = true;
    }
  }
  if (!taking) {
    LogInfo(std::string(kLog) +
            "live transcription failed before it took over: " + MessageOf(error));
    Executor::Shared().Post([live] {
      try {
        live->stream->StopAsync(CancellationToken::None());
      } catch (...) {
        LogInfo(std::string(kLog) +
                "stopping live transcription failed: " + MessageOf(std::current_exception()));
      }
    });
    return;
  }
  LogInfo(std::string(kLog) +
          "live transcription failed, transcribing segments: " + MessageOf(error));
  streaming_active_.store(false);
  // The stream is stopped on the pool (this may be its own thread); the segments wait until it
  // is known where its text ended.
  auto self = shared_from_this();
  // A second error before this task has run posts another one; stop_once and the test of live_ in
  // EndStreaming make the repeat harmless.
  Executor::Shared().Post([self, live] { self->EndStreaming(live, CancellationToken::None()); });
  RaiseError(std::make_exception_ptr(TranscriptionError(MessageOf(error))));
}

}  // namespace engram
