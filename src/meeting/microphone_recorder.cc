/*
 * Records the microphone through a platform recorder that writes a WAV file, and reads the growing
 * file back as PCM. A pump task calls ReadNewPcm at an interval; new bytes go out as chunks and
 * then into a buffer that is cut into WAV segments. StartAsync sets this up, StopAsync ends it,
 * reads the rest and returns the unfinished segment, and Dispose ends it without that last read.
 * control_mutex_ keeps these three from overlapping, while separate mutexes guard the read
 * position, the segment buffer and the diagnostic copy.
 */
#include "meeting/microphone_recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/audio_capture.h"
#include "settings/app.h"
#include "util/error.h"
#include "util/executor.h"
#include "util/files.h"
#include "util/log.h"
#include "util/unique_fd.h"

namespace engram {
namespace {

constexpr const char* kLog = "[Recorder] ";
constexpr auto kLevelLogInterval = std::chrono::seconds(2);

// The value must match exactly. The constructor asks once, so a later change of the variable does
// not affect an existing recorder.
bool DiagnosticSwitch() {
  const char* value = std::getenv(MicrophoneRecorder::kDiagnosticVariable);
  return value && std::string_view(value) == MicrophoneRecorder::kDiagnosticValue;
}

// Reads a little-endian value from its top byte down: the bytes 16, 0, 0, 0 give 16. The caller
// makes sure that four bytes are there; the cast to unsigned char keeps bytes from 0x80 up from
// being sign-extended into the higher ones.
std::int32_t ReadI32(std::string_view data, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
  return static_cast<std::int32_t>(v);
}

std::string PortsText(const std::vector<AudioPort>& ports) {
  std::string out;
  for (const auto& p : ports) {
    if (!out.empty()) out += ", ";
    out += p.type + ":" + p.name;
  }
  return out;
}

// Reads up to n bytes at offset; gives the bytes read (fewer at the end of the file).
std::string ReadAt(int fd, std::int64_t offset, std::size_t n) {
  std::string out(n, '\0');
  const std::int64_t got = engram::ReadAt(fd, offset, out.data(), n);
  if (got < 0)
    throw std::runtime_error(std::string("reading the recording failed: ") + std::strerror(errno));
  out.resize(static_cast<std::size_t>(got));
  return out;
}

}  // namespace

MicrophoneRecorder::MicrophoneRecorder(MeetingSettings settings, AudioRecorderOptions options)
    : settings_(std::move(settings)),
      options_(std::move(options)),
      debug_capture_(DiagnosticSwitch()) {}

MicrophoneRecorder::~MicrophoneRecorder() { Dispose(); }

std::shared_ptr<AudioCapture> MicrophoneRecorder::Capture() const {
  return options_.capture ? options_.capture : AudioCapture::Current();
}

Instant MicrophoneRecorder::Now() const {
  return options_.clock ? options_.clock->Now() : NowUtc();
}

// ReadNewPcm calls this with read_mutex_ held, so code that holds path_mutex_ must not take
// read_mutex_.
std::string MicrophoneRecorder::TempPath() const {
  std::lock_guard lock(path_mutex_);
  return temp_path_;
}

std::string MicrophoneRecorder::PcmToWav(std::string_view pcm, int sample_rate) {
  std::string wav = WavHeader(sample_rate, static_cast<std::uint32_t>(pcm.size()));
  wav.append(pcm);
  return wav;
}

// Walks the RIFF chunks from byte 12, after the file header, and returns the offset of the first
// sample, or -1 when no data chunk starts within the given bytes. With a 16-byte format chunk the
// walk goes from 12 to 12 + 8 + 16 = 36, finds "data" there and returns 44. The data chunk's own
// size is not used, so it need not be filled in yet.
int MicrophoneRecorder::FindDataChunk(std::string_view data, std::size_t length) {
  length = std::min(length, data.size());
  std::size_t position = 12;
  while (position + 8 <= length) {
    std::string_view id = data.substr(position, 4);
    std::int32_t size = ReadI32(data, position + 4);
    if (id == "data") return static_cast<int>(position + 8);
    if (size < 0) return -1;
    // RIFF chunks are padded to an even length, and the pad byte is not part of the stored size.
    position += 8 + static_cast<std::size_t>(size) + (size % 2 == 1 ? 1 : 0);
  }
  return -1;
}

PcmLevels MicrophoneRecorder::MeasureLevels(std::string_view chunk) {
  PcmLevels levels;
  std::int64_t sum_squares = 0;
  bool have_previous = false;
  bool previous_negative = false;
  for (std::size_t i = 0; i + 1 < chunk.size(); i += 2) {
    auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(chunk[i]) |
                                            (static_cast<unsigned char>(chunk[i + 1]) << 8));
    std::int32_t value = sample;
    // The value is held in 32 bits because the negation of -32768 is 32768, which a 16-bit sample
    // cannot hold.
    levels.peak = std::max(levels.peak, value < 0 ? -value : value);
    sum_squares += static_cast<std::int64_t>(value) * value;
    // Zero counts as not negative: the samples 5, 0, -3, 2 give two crossings, at -3 and at 2.
    bool negative = value < 0;
    if (have_previous && negative != previous_negative) ++levels.zero_crossings;
    previous_negative = negative;
    have_previous = true;
    ++levels.samples;
  }
  // An empty chunk skips the division. The result is cut to a whole number: the samples 3 and -4
  // give the root of 12.5, stored as 3.
  if (levels.samples > 0)
    levels.rms = static_cast<int>(std::sqrt(static_cast<double>(sum_squares) / levels.samples));
  return levels;
}

// Does nothing when a recording is already running. The failures that throw come before recording_
// is set, so the caller can try again after one.
void MicrophoneRecorder::StartAsync(const CancellationToken& token) {
  std::lock_guard control(control_mutex_);
  if (recording_.load()) return;
  auto capture = Capture();
  bool permitted = false;
  switch (capture->Permission()) {
    case MicrophonePermission::kGranted:
      permitted = true;
      break;
    case MicrophonePermission::kDenied:
      permitted = false;
      break;
    case MicrophonePermission::kNotDetermined:
      permitted = capture->RequestPermission();
      break;
  }
  if (!permitted) throw InvalidOperation(kPermissionDeniedMessage);
  const int sample_rate = settings_.EffectiveSampleRate();

  // A failed activation is only logged; the route check below decides whether there is an input to
  // record from.
  try {
    capture->ActivateSession();
  } catch (const std::exception& e) {
    LogInfo(std::string(kLog) + "audio session: " + e.what());
  }
  AudioRoute route;
  try {
    route = capture->CurrentRoute();
    LogInfo(std::string(kLog) + "route: in [" + PortsText(route.inputs) + "] out [" +
            PortsText(route.outputs) + "]");
  } catch (const std::exception& e) {
    LogInfo(std::string(kLog) + "route unknown: " + e.what());
  }
  LogInfo(std::string(kLog) + "input available " + (route.input_available ? "yes" : "no") +
          ", channels " + std::to_string(route.input_channels));
  if (!route.input_available || route.input_channels <= 0) throw InvalidOperation(kNoInputMessage);

  std::string data_dir = options_.data_dir.empty() ? App::DataDir() : options_.data_dir;
  std::string path = (std::filesystem::path(data_dir) / kTempFileName).string();
  {
    std::lock_guard lock(path_mutex_);
    temp_path_ = path;
  }
  std::error_code ignored;
  // A file left by an earlier recording must go first, or ReadNewPcm could take its old bytes for
  // new audio.
  std::filesystem::remove(path, ignored);

  std::unique_ptr<WavFileRecorder> platform;
  try {
    platform = capture->CreateRecorder(path, sample_rate);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(kCreateFailedPrefix) + e.what());
  }
  if (!platform) throw std::runtime_error(std::string(kCreateFailedPrefix) + kCreateFailedFallback);
  if (!platform->Prepare()) throw std::runtime_error(kPrepareFailedMessage);
  if (!platform->Record()) {
    platform->Stop();
    throw std::runtime_error(kRecordFailedMessage);
  }

  capture_ = capture;
  platform_ = std::move(platform);
  recording_.store(true);
  {
    // The read state, the segment state and the diagnostic buffer are reset before the pump is
    // started, so its first read begins with the header of the new file.
    std::lock_guard lock(read_mutex_);
    read_offset_ = 0;
    data_found_ = false;
    chunk_count_ = 0;
    byte_count_ = 0;
    level_logged_ = false;
  }
  {
    std::lock_guard lock(segment_mutex_);
    segment_buffer_.clear();
    segment_index_ = 0;
    segment_start_ = Now();
  }
  {
    std::lock_guard lock(debug_mutex_);
    debug_buffer_.clear();
  }
  // Cancelling the caller's token ends the pump but not the recording: recording_ stays true, and
  // StopAsync still reads what the file has gained since.
  pump_cancel_ = std::make_unique<CancellationSource>(CancellationSource::Linked({token}));
  CancellationToken pump_token = pump_cancel_->Token();
  // Without a positive interval no pump runs, and the file is read when ReadNewPcm is called, at
  // the latest by StopAsync. The task uses this directly, which holds because the destructor waits
  // for it through Dispose.
  if (options_.pump_interval.count() > 0)
    pump_ = Executor::Shared().Submit(
        [this, pump_token, sample_rate] { Pump(pump_token, sample_rate); });
  LogInfo(std::string(kLog) + "recording at " + std::to_string(sample_rate) + " Hz to " + path +
          ", segments of " + std::to_string(settings_.SegmentDurationSeconds) + " s");
}

void MicrophoneRecorder::Pump(CancellationToken token, int sample_rate) {
  while (!token.IsCancellationRequested()) {
    // A failed read does not end the loop. The offset moves only after a successful read, so the
    // next round starts at the same byte.
    try {
      ReadNewPcm(sample_rate);
    } catch (const std::exception& e) {
      LogInfo(std::string(kLog) + "read failed: " + e.what());
    }
    if (!token.SleepFor(options_.pump_interval)) break;
  }
}

void MicrophoneRecorder::ReadNewPcm(int sample_rate) {
  // Held through the delivery too, so two reads never deliver their chunks interleaved.
  std::lock_guard delivery(delivery_mutex_);
  std::string bytes;
  {
    std::lock_guard lock(read_mutex_);
    std::string path = TempPath();
    if (path.empty()) return;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      // The platform recorder may not have created the file yet; the next read looks again.
      if (errno == ENOENT) return;
      throw std::runtime_error(std::string("opening the recording failed: ") +
                               std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      throw std::runtime_error(std::string("stat failed: ") + std::strerror(errno));
    const std::int64_t length = st.st_size;
    if (length == 0) return;
    if (!data_found_) {
      std::string head = ReadAt(
          fd.get(), 0, static_cast<std::size_t>(std::min<std::int64_t>(length, kHeaderScanBytes)));
      int offset = FindDataChunk(head, head.size());
      // The header may be only partly written, so the search is repeated from the start of the
      // file on the next read.
      if (offset < 0) return;
      data_found_ = true;
      read_offset_ = offset;
      LogInfo(std::string(kLog) + "data chunk at byte " + std::to_string(offset));
    }
    if (length <= read_offset_) return;
    // Only whole 16-bit samples are taken: of 101 new bytes 100 are read, and the last one waits
    // for its other half.
    std::int64_t available = (length - read_offset_) & ~std::int64_t{1};
    if (available == 0) return;
    bytes = ReadAt(fd.get(), read_offset_, static_cast<std::size_t>(available));
    if (bytes.size() % 2 == 1) bytes.pop_back();
    if (bytes.empty()) return;
    // Advanced by the bytes really read, not by those asked for, so a short read loses nothing. It
    // moves before the delivery, so a handler that fails does not get the same audio again.
    read_offset_ += static_cast<std::int64_t>(bytes.size());
  }

  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t n = std::min(kMaxChunkBytes, bytes.size() - at) & ~std::size_t{1};
    if (n == 0) break;
    auto chunk = std::make_shared<const std::string>(bytes, at, n);
    at += n;
    {
      std::lock_guard lock(read_mutex_);
      ++chunk_count_;
      byte_count_ += static_cast<std::int64_t>(n);
    }
    try {
      // Raised before AppendPcm, so a chunk handler has seen the audio before the segment that
      // contains it is announced.
      pcm_chunk_ready_.Raise(chunk);
    } catch (const std::exception& e) {
      LogInfo(std::string(kLog) + "chunk handler failed: " + e.what());
    } catch (...) {
      LogInfo(std::string(kLog) + "chunk handler failed");
    }
    if (debug_capture_) {
      std::lock_guard lock(debug_mutex_);
      // The limit is tested before the chunk is added, so the buffer can pass it by less than one
      // chunk.
      if (debug_buffer_.size() < kDiagnosticLimitBytes) debug_buffer_ += *chunk;
    }
    AppendPcm(*chunk, sample_rate);
    LogPcm(*chunk);
  }
}

// Segments are cut at chunk ends, so one can run longer than the setting. At 16000 Hz and 20
// seconds the cut comes with the first chunk that brings the buffer to 640000 bytes or more.
void MicrophoneRecorder::AppendPcm(std::string_view chunk, int sample_rate) {
  std::optional<AudioSegment> ready;
  {
    std::lock_guard lock(segment_mutex_);
    segment_buffer_.append(chunk);
    double seconds =
        static_cast<double>(segment_buffer_.size()) / (static_cast<double>(sample_rate) * 2);
    if (seconds >= settings_.SegmentDurationSeconds) {
      AudioSegment segment;
      segment.SegmentIndex = segment_index_++;
      segment.WavBytes = PcmToWav(segment_buffer_, sample_rate);
      segment.DurationSeconds = seconds;
      segment.StartTime = segment_start_;
      segment_buffer_.clear();
      // The next segment's start is the clock time of this cut, not a time worked out from the
      // sample count.
      segment_start_ = Now();
      ready = std::move(segment);
    }
  }
  // Raised outside segment_mutex_, so handlers do not run with the buffer locked.
  if (ready) segment_ready_.RaiseSwallowing(*ready);
}

void MicrophoneRecorder::LogPcm(std::string_view chunk) {
  std::int64_t chunks = 0, bytes = 0;
  {
    std::lock_guard lock(read_mutex_);
    auto now = std::chrono::steady_clock::now();
    // The first chunk of a recording is logged at once, later ones at most every two seconds. The
    // counts cover the whole recording, the levels just this chunk.
    if (level_logged_ && now - last_level_log_ < kLevelLogInterval) return;
    level_logged_ = true;
    last_level_log_ = now;
    chunks = chunk_count_;
    bytes = byte_count_;
  }
  PcmLevels levels = MeasureLevels(chunk);
  LogInfo(std::string(kLog) + "chunks " + std::to_string(chunks) + ", bytes " +
          std::to_string(bytes) + ", peak " + std::to_string(levels.peak) + ", rms " +
          std::to_string(levels.rms) + ", zero crossings " + std::to_string(levels.zero_crossings));
}

// The caller holds control_mutex_. The pump is cancelled and waited for before the platform
// recorder is stopped, so a handler that runs on the pump must not call StopAsync or Dispose: it
// would wait for itself. Repeating the call is harmless, since get() leaves the future invalid and
// platform_ is reset.
void MicrophoneRecorder::ReleasePlatformRecorder() {
  if (pump_cancel_) pump_cancel_->Cancel();
  if (pump_.valid()) {
    try {
      pump_.get();
    } catch (...) {
      LogInfo(std::string(kLog) +
              "reading the recording failed: " + MessageOf(std::current_exception()));
    }
  }
  pump_cancel_.reset();
  if (platform_) {
    try {
      platform_->Stop();
    } catch (...) {
      LogInfo(std::string(kLog) +
              "stopping the platform recorder failed: " + MessageOf(std::current_exception()));
    }
    platform_.reset();
  }
}

std::optional<AudioSegment> MicrophoneRecorder::StopAsync() {
  std::lock_guard control(control_mutex_);
  // The exchange lets one call do the stopping; a call with no recording running, or after
  // Dispose, returns nothing.
  if (!recording_.exchange(false)) return std::nullopt;
  ReleasePlatformRecorder();

  const int sample_rate = settings_.EffectiveSampleRate();
  try {
    // The platform recorder has stopped, so this picks up what was written after the pump's last
    // read. It can still raise chunks and full segments before the leftover is returned.
    ReadNewPcm(sample_rate);
  } catch (const std::exception& e) {
    LogInfo(std::string(kLog) + "final read failed: " + e.what());
  }

  std::optional<AudioSegment> leftover;
  {
    std::lock_guard lock(segment_mutex_);
    // What remains is shorter than a full segment. It is returned to the caller and not raised as
    // an event, so the caller has to process it itself.
    if (!segment_buffer_.empty()) {
      AudioSegment segment;
      segment.SegmentIndex = segment_index_;
      segment.DurationSeconds =
          static_cast<double>(segment_buffer_.size()) / (static_cast<double>(sample_rate) * 2);
      segment.WavBytes = PcmToWav(segment_buffer_, sample_rate);
      segment.StartTime = segment_start_;
      segment_buffer_.clear();
      leftover = std::move(segment);
    }
  }

  const std::string data_dir = options_.data_dir.empty() ? App::DataDir() : options_.data_dir;
  if (debug_capture_) {
    try {
      std::string raw;
      {
        std::lock_guard lock(debug_mutex_);
        raw = debug_buffer_;
      }
      if (!raw.empty()) {
        auto path = std::filesystem::path(data_dir) / kDiagnosticFileName;
        WriteFileAtomic(path, PcmToWav(raw, sample_rate), 0600);
        LogInfo(std::string(kLog) + "raw capture written to " + path.string() + " (" +
                std::to_string(raw.size()) + " bytes)");
      }
    } catch (const std::exception& e) {
      LogInfo(std::string(kLog) + "raw capture failed: " + e.what());
    }
  }
  if (capture_) {
    try {
      capture_->DeactivateSession();
    } catch (const std::exception& e) {
      LogInfo(std::string(kLog) + "audio session deactivation: " + e.what());
    }
  }
  // The temporary file stays when the diagnostic switch is on or the options ask for it.
  if (!debug_capture_ && !options_.keep_file) {
    std::error_code ignored;
    std::filesystem::remove(TempPath(), ignored);
  }
  LogInfo(std::string(kLog) + "stopped, last segment " +
          std::to_string(leftover ? leftover->WavBytes.size() : std::size_t{0}) + " bytes");
  return leftover;
}

// Unlike StopAsync it makes no final read and returns no leftover segment. It can be called again,
// and the destructor does so.
void MicrophoneRecorder::Dispose() {
  std::lock_guard control(control_mutex_);
  recording_.store(false);
  ReleasePlatformRecorder();
}

}  // namespace engram
