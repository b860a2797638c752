#pragma once
// One continuous live transcription built from short streaming tasks: the current inner task
// (ApiStreamingSpeechToText) is replaced by a fresh one every interval (3 s by default),
// measured from the start of the previous rotation. Audio pushed while no inner task is ready
// waits in a buffer (at most 1000 chunks, newer ones dropped) and goes first to the next task.
//
// Every task transcribes one stretch of the audio, and sentences are delivered in the order of
// the audio: a replaced task keeps finishing its stretch (until it finished, or failed and its
// audio was sent again) while the next one already takes the live audio, and the next one's
// sentences wait until every earlier stretch is complete. Where a sentence lies is known from
// the end time the service reports (see ApiStreamingSpeechToText), so audio that was sent
// twice is trimmed by its position: a task that fails (dropped, task failed, no results in
// time) has only the audio after its last finished sentence sent again, to a task that takes
// its place, and a sentence ending where delivered text already reached is dropped. Text is
// never trimmed by what it says: a sentence said twice is delivered twice.
//
// Errors: a task that fails is replaced without a word to the owner. Error is raised when no
// task can be started (a rotation, a replacement) or one stretch failed kMaxAttempts times;
// audio then waits in the buffer and the next period tries again, while sentences of later
// stretches wait behind the stretch that failed. TranscribedBytes says up to where text was
// delivered in order.
//
// StopAsync ends the rotations, lets the current task and the tasks still finishing deliver
// their last sentences (waiting at most the finish time-out of the options), and then cancels
// what is left; sentences waiting behind a stretch that never completed are dropped, since
// TranscribedBytes stops before them. A stop while a rotation is connecting is a normal stop.
// The owner stops its recorder before the stream, so that the recorder's last chunks are
// still sent. Events come from the inner tasks' I/O thread and the pool; a stop made from
// inside an event returns at once (the stop finishes on the pool, raising nothing).

#include <chrono>
#include <memory>
#include <string>

#include "meeting/speech_protocol.h"
#include "meeting/speech_to_text.h"

namespace engram {

class RotatingStreamingSpeechToText : public IStreamingSpeechToText {
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{3'000};
  static constexpr std::size_t kMaxBuffered = 1000;
  // Tasks tried for one stretch of audio before the stream reports that it cannot go on.
  static constexpr int kMaxAttempts = 3;

  // options.sample_rate must be the rate the recording is made at; it goes to every task.
  // A task being replaced may take options.result_timeout to finish its stretch.
  RotatingStreamingSpeechToText(std::shared_ptr<AppConfig> config, std::string model,
                                std::chrono::milliseconds interval = kDefaultInterval,
                                SpeechToTextOptions options = {});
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
