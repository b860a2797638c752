#pragma once
// Transcribes a recording's audio piece after piece with the per-segment client, so that no
// word is cut where two pieces meet, as the live hand-overs do: a piece is cut at its last
// pause (LevelMeter: a stretch of `pause` in which the audio stays quiet for the meeting's own
// level), and the audio after the cut goes in front of the next piece. A piece with no pause
// at all is sent whole and the service's sentence ends decide: its last sentence, when it ends
// where the piece ends, was most likely cut off mid-speech and goes, from the end of the
// sentence before it, in front of the next piece; a service that gives no ends has the whole
// piece carried instead. Past the longest carry the text is taken as it was heard, the one
// place a word can still be cut. The last piece of all (last) is taken whole.
//
// Nothing is thrown away unless it is silent by any measure (LevelMeter::Silent, against the
// level of the audio this transcriber was given): such a piece never reaches the service.
//
// Positions are PCM bytes of the recording. A failed piece leaves the carried audio as it was,
// so that the same piece may be given again. Not safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/level_meter.h"
#include "meeting/speech_to_text.h"
#include "util/cancellation.h"

namespace engram {

class SegmentTranscriber {
 public:
  struct Sentence {
    std::string text;
    // Position just after its audio where the service said; else the end of the audio sent
    // for the last sentence of a piece, and the start of that audio for the ones before it.
    std::int64_t end = 0;
  };
  struct Result {
    std::vector<Sentence> sentences;
    std::int64_t covered = 0;  // the audio before this position has its text in sentences
  };

  SegmentTranscriber(std::shared_ptr<ISpeechToTextService> stt, int sample_rate,
                     std::string language, std::int64_t longest_carry_bytes,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(300));

  // pcm: the audio from position `begin`, which follows the carried audio when there is some
  // (carried audio that it does not follow is transcribed on its own first). last: no audio
  // follows (the end of the recording, or of the audio this transcriber is given for now).
  // Throws what the client throws.
  Result Transcribe(std::string_view pcm, std::int64_t begin, bool last,
                    const CancellationToken& token);
  // Transcribes the carried audio on its own (nothing follows it after all).
  Result Flush(const CancellationToken& token);

  bool HasCarry() const { return !carry_.empty(); }
  std::int64_t CarryBegin() const { return carry_at_; }
  const std::string& Carry() const { return carry_; }
  int SampleRate() const { return rate_; }

 private:
  Result TranscribeJoined(std::string_view pcm, std::int64_t begin, bool last,
                          const CancellationToken& token);
  // Where to cut audio at its last pause (bytes from its start; its size when it ends in one),
  // or -1 when it holds none.
  std::int64_t PauseCut(std::string_view audio) const;
  // The service's sentences of audio from `start`; nothing for silence.
  std::vector<RecognizedSentence> Recognize(std::string_view audio, std::int64_t start,
                                            const CancellationToken& token);

  std::shared_ptr<ISpeechToTextService> stt_;
  int rate_;
  std::string language_;
  std::int64_t longest_carry_;
  std::int64_t pause_bytes_;
  LevelMeter meter_;
  std::int64_t metered_to_ = 0;  // the meter has heard the audio before this position
  std::string carry_;
  std::int64_t carry_at_ = 0;
};

}  // namespace engram
