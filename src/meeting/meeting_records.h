#pragma once
// The small records that carry one meeting through the recording pipeline: the settings a
// recording runs with, one cut piece of microphone audio, one piece of recognised text and one
// rolling or final summary. Plain values; times are UTC instants taken from the clock of the
// code that makes them (the local rendering is done where a time is shown or named).

#include <cstdint>
#include <memory>
#include <string>

#include "util/instant.h"

namespace engram {

class AppConfig;

// One segment of recorded audio, made by the audio recorder.
struct AudioSegment {
  int SegmentIndex = 0;        // position in the recording, from 0
  std::string WavBytes;        // a complete WAV file: 44-byte header, then 16-bit mono PCM
  double DurationSeconds = 0;  // PCM byte count / (sample rate * 2)
  Instant StartTime{};         // when the segment's first sample was captured
};

// One piece of recognised text: a transcribed audio segment, or a finished sentence of the
// streaming clients.
struct TranscriptSegment {
  int SegmentIndex = 0;                     // audio segment (segment mode) or sentence (streaming)
  Instant StartTime{};                      // start of the audio the text came from
  double DurationSeconds = 0;               // length of that audio
  std::string Text;                         // the recognised text
  std::int64_t TranscriptionLatencyMs = 0;  // wall-clock time of the transcription call
  // Streaming: the byte position in the pushed audio (counted from the first chunk) just
  // after the sentence's audio; -1 when unknown.
  std::int64_t AudioEnd = -1;
};

// A rolling summary while recording, or the final one at stop.
struct MeetingSummary {
  MeetingSummary() : GeneratedAt(NowUtc()) {}
  Instant GeneratedAt;         // when the summary was made
  int ProcessedSegments = 0;   // transcript segments held when it was made
  std::string FullTranscript;  // the whole joined transcript it was made from
  std::string Summary;         // the AI's summary text; empty when the AI is off
  bool IsFinal = false;        // true only for the summary made at stop
};

// The parameters of one recording, fixed when it starts.
struct MeetingSettings {
  static constexpr int kDefaultSampleRate = 16000;
  static constexpr int kMinSegmentSeconds = 5;
  static constexpr int kMaxSegmentSeconds = 120;
  static constexpr int kMinSummarizeEvery = 1;
  static constexpr int kMaxSummarizeEvery = 20;

  MeetingSettings();

  int SampleRate = kDefaultSampleRate;  // capture rate in Hz; the recorder reads <= 0 as 16000
  int SegmentDurationSeconds = 20;      // length of one audio segment
  int SummarizeEverySegments = 2;       // a rolling summary after this many new segments
  int MicrophoneDeviceNumber = -1;      // carried from the settings; no device is chosen by it
  std::string Language;                 // default: the default of the MeetingLanguage setting
  std::string SttModel;                 // default: the default of the MeetingSttModel setting

  // The defaults overlaid with the meeting settings: the segment length clamped to 5..120,
  // the summary cadence to 1..20, a blank language or model keeping the default; sample rate
  // and device number unchanged. A null config reads App::Config().
  static MeetingSettings From(const std::shared_ptr<AppConfig>& config);
  // The sample rate the recording is really made at: SampleRate, or 16000 when that is <= 0.
  int EffectiveSampleRate() const { return SampleRate > 0 ? SampleRate : kDefaultSampleRate; }
};

}  // namespace engram
