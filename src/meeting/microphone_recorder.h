#pragma once
// Captures the microphone as 16-bit mono PCM and delivers it twice: live chunks of at most
// 100 ms (3200 bytes at 16 kHz) for streaming speech-to-text, and WAV segments of the
// configured length for per-segment speech-to-text. The platform recorder writes a WAV file in
// the data folder; every pump interval (120 ms) this reads what was appended since the last
// read, after locating the data chunk once.
//
// With the environment variable kDiagnosticVariable set to exactly kDiagnosticValue, the first
// minute of raw PCM is also written to kDiagnosticFileName at stop, and the recording's own
// file is kept.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "meeting/audio_recorder.h"
#include "meeting/meeting_records.h"
#include "util/instant.h"

namespace engram {

class AudioCapture;
class WavFileRecorder;

struct AudioRecorderOptions {
  std::string data_dir;                   // empty: App::DataDir()
  std::shared_ptr<AudioCapture> capture;  // null: AudioCapture::Current() at start
  // Between two reads of the file; zero: no pump, the file is read only by ReadNewPcm and at
  // stop (for tests that decide when each read happens).
  std::chrono::milliseconds pump_interval{120};
  std::shared_ptr<Clock> clock;  // segment start times; null: the system clock
  // The file stays after the stop (its owner removes it once what it holds is kept).
  bool keep_file = false;
};

// Peak, RMS and zero crossings of one chunk of 16-bit samples, as the level log line shows them.
struct PcmLevels {
  int peak = 0;  // largest absolute sample; -32768 counts as 32768
  int rms = 0;
  int zero_crossings = 0;
  int samples = 0;
};

class MicrophoneRecorder final : public IAudioRecorder, public IPcmChunkSource {
 public:
  static constexpr const char* kTempFileName = "meeting-recording.wav";
  static constexpr const char* kDiagnosticFileName = "meeting-raw-capture.wav";
  static constexpr const char* kDiagnosticVariable = "ENGRAM_RAW_AUDIO_CAPTURE";
  static constexpr const char* kDiagnosticValue = "1";
  static constexpr const char* kPermissionDeniedMessage = "Microphone access is not allowed.";
  static constexpr const char* kNoInputMessage = "No microphone is available.";
  static constexpr const char* kCreateFailedPrefix = "The recorder could not be created: ";
  static constexpr const char* kCreateFailedFallback = "unknown error";
  static constexpr const char* kPrepareFailedMessage = "The recorder could not be prepared.";
  static constexpr const char* kRecordFailedMessage = "The recorder could not start recording.";
  static constexpr std::size_t kHeaderScanBytes = 4096;
  static constexpr std::size_t kMaxChunkBytes = 3200;
  static constexpr std::size_t kDiagnosticLimitBytes = 1'920'000;

  explicit MicrophoneRecorder(MeetingSettings settings, AudioRecorderOptions options = {});
  ~MicrophoneRecorder() override;
  MicrophoneRecorder(const MicrophoneRecorder&) = delete;
  MicrophoneRecorder& operator=(const MicrophoneRecorder&) = delete;

  // Throws InvalidOperation when the microphone is refused or missing, std::runtime_error
  // when the platform recorder cannot be made, prepared or started.
  void StartAsync(const CancellationToken& token) override;
  std::optional<AudioSegment> StopAsync() override;
  void Dispose() override;
  CallbackList<const AudioSegment&>& SegmentReady() override { return segment_ready_; }
  CallbackList<const std::exception_ptr&>& RecordingError() override { return recording_error_; }
  CallbackList<const PcmChunk&>& PcmChunkReady() override { return pcm_chunk_ready_; }

  bool IsRecording() const { return recording_.load(); }
  // The file the platform recorder writes; empty before the first start.
  std::string TempPath() const;

  // Reads what was appended to the file since the last read and delivers it; the pump calls
  // it, and so may a test. Throws on a read failure.
  void ReadNewPcm(int sample_rate);

  // A 44-byte canonical header followed by pcm.
  static std::string PcmToWav(std::string_view pcm, int sample_rate);
  // Offset of the first PCM byte after the data chunk's header in the first `length` bytes of
  // a RIFF WAVE file, or -1 (not there yet, or a chunk with a negative size).
  static int FindDataChunk(std::string_view data, std::size_t length);
  static PcmLevels MeasureLevels(std::string_view chunk);

 private:
  void Pump(CancellationToken token, int sample_rate);
  void AppendPcm(std::string_view chunk, int sample_rate);
  void LogPcm(std::string_view chunk);
  std::shared_ptr<AudioCapture> Capture() const;
  Instant Now() const;
  void ReleasePlatformRecorder();

  MeetingSettings settings_;
  AudioRecorderOptions options_;
  const bool debug_capture_;

  CallbackList<const AudioSegment&> segment_ready_;
  CallbackList<const std::exception_ptr&> recording_error_;
  CallbackList<const PcmChunk&> pcm_chunk_ready_;

  std::mutex control_mutex_;                         // start, stop and dispose, one at a time
  std::shared_ptr<AudioCapture> capture_;            // under control_mutex_
  std::unique_ptr<WavFileRecorder> platform_;        // under control_mutex_
  std::unique_ptr<CancellationSource> pump_cancel_;  // under control_mutex_
  std::future<void> pump_;                           // under control_mutex_
  std::atomic<bool> recording_{false};

  mutable std::mutex path_mutex_;
  std::string temp_path_;

  std::mutex delivery_mutex_;  // one tail read, with its delivery, at a time
  std::mutex read_mutex_;      // guards the read state below
  std::int64_t read_offset_ = 0;
  bool data_found_ = false;
  std::int64_t chunk_count_ = 0;
  std::int64_t byte_count_ = 0;
  std::chrono::steady_clock::time_point last_level_log_{};
  bool level_logged_ = false;

  std::mutex segment_mutex_;  // guards the segment state below
  std::string segment_buffer_;
  int segment_index_ = 0;
  Instant segment_start_{};

  std::mutex debug_mutex_;
  std::string debug_buffer_;
};

}  // namespace engram
