#include "meeting/segment_transcriber.h"

#include <algorithm>

#include "meeting/microphone_recorder.h"
#include "util/log.h"

namespace engram {

SegmentTranscriber::SegmentTranscriber(std::shared_ptr<ISpeechToTextService> stt, int sample_rate,
                                       std::string language, std::int64_t longest_carry_bytes,
                                       std::chrono::milliseconds pause)
    : stt_(std::move(stt)),
      rate_(sample_rate > 0 ? sample_rate : 16000),
      language_(std::move(language)),
      longest_carry_(longest_carry_bytes),
      pause_(pause) {}

SegmentTranscriber::Result SegmentTranscriber::Transcribe(std::string_view pcm, std::int64_t begin,
                                                          bool last,
                                                          const CancellationToken& token) {
  std::string audio;
  std::int64_t start = begin;
  if (!carry_.empty() && carry_at_ + static_cast<std::int64_t>(carry_.size()) == begin) {
    audio = carry_;
    start = carry_at_;
  }
  audio.append(pcm);
  const auto length = static_cast<std::int64_t>(audio.size());
  const std::int64_t end = start + length;
  const std::int64_t per_second = 2 * static_cast<std::int64_t>(rate_);
  auto position = [&](const RecognizedSentence& s) {
    if (!s.end_ms) return end;
    std::int64_t bytes = (*s.end_ms * per_second + 999) / 1000;
    bytes += bytes % 2;
    return start + std::clamp<std::int64_t>(bytes, 0, length);
  };

  auto sentences =
      stt_->TranscribeSentencesAsync(MicrophoneRecorder::PcmToWav(audio, rate_), language_, token);

  Result result;
  result.covered = end;
  std::string next_carry;
  std::int64_t next_carry_at = 0;
  if (!last && !sentences.empty() && sentences.back().end_ms) {
    const std::int64_t last_end = position(sentences.back());
    const std::int64_t pause_bytes = pause_.count() * per_second / 1000;
    if (end - last_end < pause_bytes) {
      const std::int64_t from = sentences.size() > 1 && sentences[sentences.size() - 2].end_ms
                                    ? position(sentences[sentences.size() - 2])
                                    : start;
      if (end - from <= longest_carry_) {
        next_carry.assign(audio, static_cast<std::size_t>(from - start), std::string::npos);
        next_carry_at = from;
        sentences.pop_back();
        result.covered = from;
      } else {
        LogInfo("[Meeting] a sentence runs past " + std::to_string(longest_carry_) +
                " bytes of audio: taken as it was heard");
      }
    }
  }
  for (const auto& s : sentences) result.sentences.push_back({s.text, position(s)});
  carry_ = std::move(next_carry);
  carry_at_ = next_carry_at;
  return result;
}

SegmentTranscriber::Result SegmentTranscriber::Flush(const CancellationToken& token) {
  if (carry_.empty()) return {};
  const std::string carried = carry_;
  const std::int64_t at = carry_at_;
  carry_.clear();
  try {
    return Transcribe(carried, at, true, token);
  } catch (...) {
    carry_ = carried;
    carry_at_ = at;
    throw;
  }
}

}  // namespace engram
