/*
 * Turns a stream of 16-bit samples into a running level of loudness. Feed gathers samples into 10
 * ms blocks, EndBlock stores each block's peak in a ring and takes a high percentile of the ring
 * as the level, and QuietLimit and Silent derive their thresholds from it, with kSilencePeak as
 * the floor.
 */
#include "meeting/level_meter.h"

#include <algorithm>
#include <cstdlib>

namespace engram {

namespace {
// The level is taken again after this many blocks (a second of audio), and after each block
// while fewer are known.
constexpr std::size_t kUpdateEvery = 100;
}  // namespace

LevelMeter::LevelMeter(int sample_rate, std::chrono::seconds window) {
  const int rate = sample_rate > 0 ? sample_rate : 16000;
  block_samples_ = std::max<std::size_t>(1, static_cast<std::size_t>(rate / 100));
  // At 16000 Hz a block is 160 samples, and a 30 s window holds 30 * 16000 / 160 = 3000 blocks.
  const auto blocks =
      static_cast<std::size_t>(window.count()) * static_cast<std::size_t>(rate) / block_samples_;
  capacity_ = std::max<std::size_t>(1, blocks);
  peaks_.assign(capacity_, 0);
}

int LevelMeter::Peak(std::string_view pcm) {
  int peak = 0;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2)
    peak = std::max(peak, std::abs(Sample(pcm, i)));
  return peak;
}

int LevelMeter::QuietLimit() const { return std::max(kSilencePeak, level_ / kPauseRatio); }

bool LevelMeter::Silent(int peak) const {
  return peak <= std::max(kSilencePeak, level_ / kSilenceRatio);
}

void LevelMeter::Feed(std::string_view pcm) {
  std::size_t i = 0;
  auto take = [this](int sample) {
    block_peak_ = std::max(block_peak_, std::abs(sample));
    if (++block_count_ == block_samples_) EndBlock();
  };
  if (pending_ >= 0 && !pcm.empty()) {
    const char pair[2] = {static_cast<char>(pending_), pcm[0]};
    take(Sample(std::string_view(pair, 2), 0));
    pending_ = -1;
    i = 1;
  }
  for (; i + 1 < pcm.size(); i += 2) take(Sample(pcm, i));
  // Kept as an unsigned value, 0 to 255, so that -1 can mean no byte is waiting.
  if (i < pcm.size()) pending_ = static_cast<unsigned char>(pcm[i]);
}

void LevelMeter::EndBlock() {
  peaks_[next_] = block_peak_;
  next_ = (next_ + 1) % capacity_;
  filled_ = std::min(filled_ + 1, capacity_);
  block_peak_ = 0;
  block_count_ = 0;
  if (++since_update_ < kUpdateEvery && filled_ >= kUpdateEvery) return;
  since_update_ = 0;
  std::vector<int> known(peaks_.begin(), peaks_.begin() + static_cast<std::ptrdiff_t>(filled_));
  // With 3000 blocks this is index 2700. The partial sort works on the copy, since the ring must
  // stay in order of age.
  auto at = known.begin() + static_cast<std::ptrdiff_t>(filled_ * 9 / 10);
  std::nth_element(known.begin(), at, known.end());
  level_ = *at;
}

}  // namespace engram
