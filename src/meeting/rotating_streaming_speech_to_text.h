#pragma once
// One continuous live transcription built from short streaming tasks: the current inner task
// (ApiStreamingSpeechToText) is replaced by a fresh one every interval (3 s by default),
// measured from the start of the previous rotation. Audio pushed while no inner task is ready
// waits in a buffer (at most 1000 chunks, newer ones dropped) and goes first to the next task.
// A finished sentence that repeats the end of what was already delivered (up to 6 characters
// of overlap) is trimmed, and a sentence left blank is dropped.
//
// Errors: when the current task's connection fails (dropped, task failed, no results in time),
// it is replaced at once and the audio it took since its last finished sentence is sent again
// to the replacement, so no text is lost; that failure is only logged. A rotation (or such a
// replacement) that cannot start a task raises Error, audio waits in the buffer, and the next
// period tries again. Failures of tasks that are still finishing pass through Error unchanged.
//
// StopAsync ends the rotations, lets the current task and any task still finishing deliver
// their last results, and only then cancels what is left; a stop while a rotation is
// connecting is a normal stop. The owner stops its recorder before the stream, so that the
// recorder's last chunks are still sent. Events come from the inner tasks' I/O thread; a stop
// made from inside an event returns at once (the stop finishes on the pool, raising nothing).

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "meeting/speech_protocol.h"
#include "meeting/speech_to_text.h"

namespace engram {

class RotatingStreamingSpeechToText : public IStreamingSpeechToText {
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{3'000};
  static constexpr std::size_t kMaxBuffered = 1000;
  static constexpr std::size_t kTailLength = 80;  // characters of delivered text kept
  static constexpr std::size_t kMaxOverlap = 6;

  // options.sample_rate must be the rate the recording is made at; it goes to every task.
  RotatingStreamingSpeechToText(std::shared_ptr<AppConfig> config, std::string model,
                                std::chrono::milliseconds interval = kDefaultInterval,
                                SpeechToTextOptions options = {});
  ~RotatingStreamingSpeechToText() override;

  void StartAsync(const std::string& language, const CancellationToken& token) override;
  void Push(PcmChunk pcm) override;
  void StopAsync(const CancellationToken& token) override;
  void DisposeAsync() override;

  // next without the part that repeats the end of previous (see the class comment).
  static std::string TrimOverlap(const std::string& previous, const std::string& next);

  std::size_t BufferedCount() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace engram
