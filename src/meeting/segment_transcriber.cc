#include "meeting/segment_transcriber.h"

#include <algorithm>
#include <cstdlib>

#include "meeting/microphone_recorder.h"
#include "util/log.h"

namespace engram {

namespace {
constexpr const char* kLog = "[Meeting] ";
}  // namespace

SegmentTranscriber::SegmentTranscriber(std::shared_ptr<ISpeechToTextService> stt, int sample_rate,
                                       std::string language, std::int64_t longest_carry_bytes,
                                       std::chrono::milliseconds pause)
    : stt_(std::move(stt)),
      rate_(sample_rate > 0 ? sample_rate : 16000),
      language_(std::move(language)),
      longest_carry_(longest_carry_bytes),
      pause_bytes_(std::max<std::int64_t>(2, pause.count() * 2 * rate_ / 1000 / 2 * 2)),
      meter_(rate_) {}

SegmentTranscriber::Result SegmentTranscriber::Transcribe(std::string_view pcm, std::int64_t begin,
                                                          bool last,
                                                          const CancellationToken& token) {
  if (carry_.empty() || carry_at_ + static_cast<std::int64_t>(carry_.size()) == begin)
    return TranscribeJoined(pcm, begin, last, token);
  // Carried audio that this piece does not follow is heard on its own, never dropped.
  const std::string carried = carry_;
  const std::int64_t at = carry_at_;
  Result result = Flush(token);
  try {
    Result rest = TranscribeJoined(pcm, begin, last, token);
    result.sentences.insert(result.sentences.end(), rest.sentences.begin(), rest.sentences.end());
    result.covered = rest.covered;
    return result;
  } catch (...) {
    carry_ = carried;  // the whole is tried again
    carry_at_ = at;
    throw;
  }
}

std::int64_t SegmentTranscriber::PauseCut(std::string_view audio) const {
  const int quiet = meter_.QuietLimit();
  std::int64_t run_start = -1, cut = -1;
  const auto size = static_cast<std::int64_t>(audio.size());
  for (std::int64_t i = 0; i + 1 < size; i += 2) {
    if (std::abs(LevelMeter::Sample(audio, static_cast<std::size_t>(i))) <= quiet) {
      if (run_start < 0) run_start = i;
      continue;
    }
    if (run_start >= 0 && i - run_start >= pause_bytes_) cut = run_start + (i - run_start) / 4 * 2;
    run_start = -1;
  }
  // Ending in a pause: nothing is cut, whatever comes next starts after it.
  if (run_start >= 0 && size - run_start >= pause_bytes_) return size;
  return cut > 0 ? cut : -1;
}

std::vector<RecognizedSentence> SegmentTranscriber::Recognize(std::string_view audio,
                                                              std::int64_t start,
                                                              const CancellationToken& token) {
  if (audio.empty()) return {};
  const int peak = LevelMeter::Peak(audio);
  if (meter_.Silent(peak)) {
    LogInfo(std::string(kLog) + "silence from byte " + std::to_string(start) + ", " +
            std::to_string(audio.size()) + " bytes (peak " + std::to_string(peak) +
            ", meeting level " + std::to_string(meter_.Level()) + "): not sent");
    return {};
  }
  return stt_->TranscribeSentencesAsync(MicrophoneRecorder::PcmToWav(std::string(audio), rate_),
                                        language_, token);
}

SegmentTranscriber::Result SegmentTranscriber::TranscribeJoined(std::string_view pcm,
                                                                std::int64_t begin, bool last,
                                                                const CancellationToken& token) {
  std::string audio;
  std::int64_t start = begin;
  if (!carry_.empty()) {
    audio = carry_;
    start = carry_at_;
  }
  audio.append(pcm);
  // The meter hears each byte once, also when a piece is given again.
  const std::int64_t pcm_end = begin + static_cast<std::int64_t>(pcm.size());
  if (pcm_end > metered_to_) {
    const std::int64_t from = std::max(begin, metered_to_);
    meter_.Feed(pcm.substr(static_cast<std::size_t>(from - begin)));
    metered_to_ = pcm_end;
  }
  const auto length = static_cast<std::int64_t>(audio.size());
  const std::int64_t end = start + length;
  const std::int64_t per_second = 2 * static_cast<std::int64_t>(rate_);

  // How much of the audio goes to the service now; the rest is carried.
  std::int64_t send = length;
  bool by_times = false;  // the service's sentence ends decide what is carried
  if (!last) {
    // A pause that would leave more than the longest carry behind it (a speaker who paused
    // once and then never again) does not count: the audio would pile up.
    const std::int64_t cut = PauseCut(audio);
    if (cut > 0 && length - cut <= longest_carry_)
      send = cut;
    else
      by_times = true;
  }
  const std::string_view sent = std::string_view(audio).substr(0, static_cast<std::size_t>(send));
  auto sentences = Recognize(sent, start, token);
  if (by_times && length <= longest_carry_ &&
      std::none_of(sentences.begin(), sentences.end(),
                   [](const RecognizedSentence& s) { return s.end_ms.has_value(); }) &&
      !sentences.empty()) {
    // Neither a pause nor the service's times say where a sentence ends: the whole piece goes
    // in front of the next one, which may bring a pause.
    carry_ = std::move(audio);
    carry_at_ = start;
    return Result{{}, start};
  }

  const std::int64_t sent_end = start + send;
  auto position = [&](const RecognizedSentence& s, bool final_one) {
    if (!s.end_ms) return final_one ? sent_end : start;
    std::int64_t bytes = (*s.end_ms * per_second + 999) / 1000;
    bytes += bytes % 2;
    return start + std::clamp<std::int64_t>(bytes, 0, send);
  };
  Result result;
  result.covered = sent_end;
  std::string next_carry(audio, static_cast<std::size_t>(send));
  std::int64_t next_carry_at = sent_end;
  if (by_times && !sentences.empty() && sentences.back().end_ms) {
    const std::int64_t last_end = position(sentences.back(), true);
    if (end - last_end < pause_bytes_) {
      const std::int64_t from = sentences.size() > 1 && sentences[sentences.size() - 2].end_ms
                                    ? position(sentences[sentences.size() - 2], false)
                                    : start;
      if (end - from <= longest_carry_) {
        next_carry.assign(audio, static_cast<std::size_t>(from - start), std::string::npos);
        next_carry_at = from;
        sentences.pop_back();
        result.covered = from;
      } else {
        LogInfo(std::string(kLog) + "no pause in " + std::to_string(end - from) +
                " bytes of audio: its last sentence is taken as it was heard");
      }
    }
  }
  for (std::size_t i = 0; i < sentences.size(); ++i)
    result.sentences.push_back(
        {sentences[i].text, position(sentences[i], i + 1 == sentences.size())});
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
    return TranscribeJoined(carried, at, true, token);
  } catch (...) {
    carry_ = carried;
    carry_at_ = at;
    throw;
  }
}

}  // namespace engram
