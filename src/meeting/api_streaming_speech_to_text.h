#pragma once
// One live speech-to-text task: PCM chunks pushed from the audio thread are queued (never
// copied, never blocking) and sent in order; the service's results become PartialText (all
// open sentences in index order) and SentenceFinalized (each finished, non-blank sentence,
// SegmentIndex counting from 0). After the start nothing is thrown: a failure of the running
// task arrives once through Error and ends the task; the instance never reconnects.
//
// The connection parks no thread: sending and receiving are chains of asynchronous operations
// on the WebSocket client's I/O thread, which is also where the three events are raised
// (handlers hand UI work elsewhere, and must not block on a speech-to-text call). Every wait
// has a deadline (SpeechToTextOptions): the start confirmation, silence between results, the
// last results after finish-task, the close.
//
// One instance carries one task: StartAsync once, Push any number of times, StopAsync (or
// Finish), DisposeAsync. A stop made from inside one of its own events ends the task at once
// without waiting for its last results (the I/O thread cannot wait for itself) and raises
// nothing more.
//
// Finished sentences go out once per index and in index order: a later final with the index
// of one not yet delivered replaces it, one with a delivered index is dropped, and a final
// waits while a lower index is open or missing (the service numbers a task's sentences from
// 1), until that one finishes or the task does. A final without an index goes as it comes.
//
// Every finished sentence carries where its audio ends in the task's audio (AudioEnd, bytes
// from the first chunk pushed), from the end time the service reports at the rate of
// options.sample_rate; a sentence without one is placed where the text before it ended (the
// audio sent when it came may already hold the next sentence), and the task's end covers all.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "meeting/speech_protocol.h"
#include "meeting/speech_to_text.h"

namespace engram {

class ApiStreamingSpeechToText : public IStreamingSpeechToText {
 public:
  // A null config reads App::Config() at the start; a blank model is the default meeting
  // speech-to-text model.
  ApiStreamingSpeechToText(std::shared_ptr<AppConfig> config, std::string model,
                           SpeechToTextOptions options = {});
  ~ApiStreamingSpeechToText() override;

  void StartAsync(const std::string& language, const CancellationToken& token) override;
  void Push(PcmChunk pcm) override;
  void StopAsync(const CancellationToken& token) override;
  void DisposeAsync() override;
  std::int64_t TranscribedBytes() const override;

  // StopAsync that waits up to `wait` for the service to finish the task; true when it did
  // (every sentence of the audio pushed has arrived). A second call returns false at once.
  bool Finish(std::chrono::milliseconds wait, const CancellationToken& token);
  // Ends the task without asking for its last results (no finish-task): what it still says is
  // not delivered, and nothing is raised. Returns once its connection is closed.
  void Close();

  // Counters for the log and for tests.
  std::int64_t PushedCount() const;
  std::int64_t SentCount() const;

  struct State;  // shared with the I/O handlers, which may outlive a call

 private:
  bool End(bool ask_for_results, std::chrono::milliseconds wait, const CancellationToken& token);

  std::shared_ptr<AppConfig> config_;
  std::string model_;
  SpeechToTextOptions options_;
  std::shared_ptr<State> state_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> cancel_on_token_;
};

}  // namespace engram
