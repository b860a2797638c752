#pragma once
// Transcribes a recording's audio piece after piece with the per-segment client, so that no
// word is cut where two pieces meet. A piece's last sentence that ends where the piece ends
// (less than a pause before it) was most likely cut off mid-speech: it is not taken, and its
// audio, from the end of the sentence before it, goes in front of the next piece, which hears
// it whole. Only when that audio would be longer than the longest carry (a speaker who never
// stops), or when nothing comes after, is the piece's text taken as it is. Without the
// service's end times nothing is carried.
//
// Positions are PCM bytes of the recording. A failed piece leaves the carried audio as it
// was, so that the same piece may be given again. Not safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/speech_to_text.h"
#include "util/cancellation.h"

namespace engram {

class SegmentTranscriber {
 public:
  struct Sentence {
    std::string text;
    std::int64_t end = 0;  // position just after its audio, where known; else the piece's end
  };
  struct Result {
    std::vector<Sentence> sentences;
    std::int64_t covered = 0;  // the audio before this position has its text in sentences
  };

  SegmentTranscriber(std::shared_ptr<ISpeechToTextService> stt, int sample_rate,
                     std::string language, std::int64_t longest_carry_bytes,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(300));

  // pcm: the audio from position `begin`, which follows the carried audio when there is some.
  // last: no audio follows (the end of the recording). Throws what the client throws.
  Result Transcribe(std::string_view pcm, std::int64_t begin, bool last,
                    const CancellationToken& token);
  // Transcribes the carried audio on its own (nothing follows it after all).
  Result Flush(const CancellationToken& token);

  bool HasCarry() const { return !carry_.empty(); }
  std::int64_t CarryBegin() const { return carry_at_; }
  const std::string& Carry() const { return carry_; }
  int SampleRate() const { return rate_; }

 private:
  std::shared_ptr<ISpeechToTextService> stt_;
  int rate_;
  std::string language_;
  std::int64_t longest_carry_;
  std::chrono::milliseconds pause_;
  std::string carry_;
  std::int64_t carry_at_ = 0;
};

}  // namespace engram
