#pragma once
// How loud a meeting is, read from its own audio, so that a pause and silence are judged
// against the meeting's own level rather than a fixed number: a quiet speaker or a distant
// laptop microphone has pauses too, and its speech is not silence.
//
// The level is the 90th percentile of the peaks of 10 ms blocks over the last 30 s of audio
// fed: a meeting is speech at least a tenth of the time, so this is a speaker's level, and one
// loud knock moves it little. Before any audio it is 0.
//
// Not safe for concurrent use: each owner feeds its own meter under its own lock.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace engram {

class LevelMeter {
 public:
  // Digital silence: no sample beyond +-8 (about -72 dBFS), whatever the meeting's level.
  static constexpr int kSilencePeak = 8;
  // A pause: every sample at least 18 dB below the meeting's level.
  static constexpr int kPauseRatio = 8;
  // Silence over a whole piece: its loudest sample 54 dB below the meeting's level.
  static constexpr int kSilenceRatio = 512;

  explicit LevelMeter(int sample_rate, std::chrono::seconds window = std::chrono::seconds(30));

  // 16-bit little-endian mono PCM; an odd last byte waits for the next call.
  void Feed(std::string_view pcm);
  int Level() const { return level_; }
  // The largest absolute sample that counts as quiet (part of a pause).
  int QuietLimit() const;
  // Audio whose loudest sample is `peak` is silent by any measure: digital silence, or far
  // below the meeting's level.
  bool Silent(int peak) const;

  // Largest absolute sample of 16-bit little-endian PCM (-32768 counts as 32768).
  static int Peak(std::string_view pcm);
  static int Sample(std::string_view pcm, std::size_t at) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(
        static_cast<unsigned char>(pcm[at]) | (static_cast<unsigned char>(pcm[at + 1]) << 8)));
  }

 private:
  void EndBlock();

  std::size_t block_samples_;
  std::size_t capacity_;    // blocks in the window
  std::vector<int> peaks_;  // ring of block peaks
  std::size_t next_ = 0;    // where the next block peak goes
  std::size_t filled_ = 0;
  std::size_t since_update_ = 0;
  int block_peak_ = 0;
  std::size_t block_count_ = 0;  // samples in the block being filled
  int pending_ = -1;             // an odd byte from the last call
  int level_ = 0;
};

}  // namespace engram
