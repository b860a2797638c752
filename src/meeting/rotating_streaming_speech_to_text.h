#pragma once
// One continuous live transcription built from short streaming tasks (ApiStreamingSpeechToText)
// handed over one to the next. A task that ends in the middle of a word finalizes half of it,
// and the next one hears the other half as a word of its own, so hand-overs are placed where
// nobody speaks, by the audio itself (positions are bytes of the pushed audio):
//
// - At a pause: once the current task took RotationOptions::min_task of audio, the first
//   stretch of RotationOptions::pause in which every sample stays quiet for the meeting's own
//   level (LevelMeter: well below its speakers, so a quiet voice has pauses too) ends its
//   audio there. It finishes what it heard (its last sentence ends in the pause, whole) while
//   the next task takes the audio from that point on.
// - At the cap: a task that took max_task of audio without a pause is replaced anyway, mid-
//   speech. The next task is sent the audio again from the end of the last sentence that
//   arrived (its position is known from the end time the service reports), the old task is
//   closed without its last results, and so the cut word is heard whole by the next task and
//   only by it; the cap counts only the audio a task takes live, not what it is sent again.
//   Only when that audio would be longer than longest_resend (a speaker who never ends a
//   sentence) does the old task finish its audio as it is: the one place a word can still be
//   cut.
//
// Audio pushed while no task takes it waits in a buffer (at most 1000 chunks, newer ones
// dropped) and goes first to the next task. Sentences are delivered in the order of the audio:
// a task that is finishing keeps its stretch while the next one already takes the live audio,
// and the next one's sentences wait until every earlier stretch is complete. Audio sent twice is
// trimmed by position: a task that fails (dropped, task failed, no results in time) has only
// the audio after its last finished sentence sent again, to a task that takes its place, and a
// replaced task's later results are ignored. Text is never trimmed by what it says: a sentence
// said twice is delivered twice.
//
// Errors: a task that fails is replaced without a word to the owner. Error is raised when no
// task can be started (a hand-over, a replacement) or one stretch failed kMaxAttempts times;
// audio then waits in the buffer and another try follows retry_wait later, while sentences of
// later stretches wait behind the stretch that failed. TranscribedBytes says up to where text
// was delivered in order.
//
// StopAsync ends the hand-overs, lets the current task and the tasks still finishing deliver
// their last sentences (waiting at most the finish time-out of the options; audio that waits in
// the buffer, since no task could start, goes to one more task), and then cancels
// what is left; sentences waiting behind a stretch that never completed are dropped, since
// TranscribedBytes stops before them. A stop while a hand-over is connecting is a normal stop.
// The owner stops its recorder before the stream, so that the recorder's last chunks are
// still sent. Events come from the inner tasks' I/O thread and the pool; a stop made from
// inside an event returns at once (the stop finishes on the pool, raising nothing).

#include <chrono>
#include <memory>
#include <string>

#include "meeting/speech_protocol.h"
#include "meeting/speech_to_text.h"

namespace engram {

// When a task hands over; the lengths are of audio (at the sample rate of the options), so
// tests scale them down with the audio.
struct RotationOptions {
  std::chrono::milliseconds min_task{3'000};
  std::chrono::milliseconds max_task{15'000};
  std::chrono::milliseconds pause{300};
  // Longest audio sent again at a cap (the service's sentence ends lag behind the audio).
  std::chrono::milliseconds longest_resend{60'000};
  // Between tries to start a task after one could not be started (wall time).
  std::chrono::milliseconds retry_wait{3'000};
};

class RotatingStreamingSpeechToText : public IStreamingSpeechToText {
 public:
  static constexpr std::size_t kMaxBuffered = 1000;
  // Tasks tried for one stretch of audio before the stream reports that it cannot go on.
  static constexpr int kMaxAttempts = 3;

  // options.sample_rate must be the rate the recording is made at; it goes to every task and
  // measures the audio lengths of rotation. A task being replaced may take
  // options.result_timeout to finish its stretch.
  RotatingStreamingSpeechToText(std::shared_ptr<AppConfig> config, std::string model,
                                RotationOptions rotation = {}, SpeechToTextOptions options = {});
  ~RotatingStreamingSpeechToText() override;

  void StartAsync(const std::string& language, const CancellationToken& token) override;
  void Push(PcmChunk pcm) override;
  void StopAsync(const CancellationToken& token) override;
  void DisposeAsync() override;
  std::int64_t TranscribedBytes() const override;

  std::size_t BufferedCount() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace engram
