// The desktop microphone on PulseAudio's simple API (also served by PipeWire's PulseAudio
// layer): the default source, 16-bit little-endian mono at the recording's rate. There is no
// permission question on this platform: the microphone counts as permitted when a source
// exists and opens.

#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>

#include "platform/audio_capture.h"
#include "util/executor.h"
#include "util/files.h"

namespace engram {
namespace {

constexpr const char* kAppName = "Engram";

pa_sample_spec SpecFor(int sample_rate) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = static_cast<std::uint32_t>(sample_rate);
  spec.channels = 1;
  return spec;
}

// Opens the default source for recording; null with the reason in error when it cannot.
pa_simple* OpenSource(int sample_rate, const char* purpose, std::string* error) {
  pa_sample_spec spec = SpecFor(sample_rate);
  int code = 0;
  pa_simple* s = pa_simple_new(nullptr, kAppName, PA_STREAM_RECORD, nullptr, purpose, &spec,
                               nullptr, nullptr, &code);
  if (!s && error) *error = pa_strerror(code);
  return s;
}

class PulseRecorder final : public WavFileRecorder {
 public:
  PulseRecorder(std::string path, int sample_rate)
      : path_(std::move(path)), sample_rate_(sample_rate) {}
  ~PulseRecorder() override { Stop(); }

  bool Prepare() override {
    if (source_) return true;
    source_ = OpenSource(sample_rate_, "meeting recording", nullptr);
    return source_ != nullptr;
  }

  bool Record() override {
    if (!Prepare()) return false;
    if (fd_ >= 0) return true;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    // Sizes stay 0 until Stop: readers find the data chunk by its id, not by its size.
    std::string header = WavHeader(sample_rate_, 0);
    if (!WriteAll(fd_, header)) return false;
    stop_.store(false);
    pump_ = Executor::Shared().Submit([this] { Pump(); });
    return true;
  }

  void Stop() override {
    stop_.store(true);
    if (pump_.valid()) pump_.wait();
    if (source_) {
      pa_simple_free(source_);
      source_ = nullptr;
    }
    if (fd_ >= 0) {
      std::string header = WavHeader(sample_rate_, static_cast<std::uint32_t>(written_));
      if (::lseek(fd_, 0, SEEK_SET) == 0) WriteAll(fd_, header);
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  // Reads 100 ms at a time until stopped; a read failure ends the capture (the file simply
  // stops growing).
  void Pump() {
    std::string buffer(static_cast<std::size_t>(sample_rate_ / 10) * 2, '\0');
    while (!stop_.load()) {
      int code = 0;
      if (pa_simple_read(source_, buffer.data(), buffer.size(), &code) < 0) return;
      if (!WriteAll(fd_, buffer)) return;
      written_ += buffer.size();
    }
  }

  std::string path_;
  int sample_rate_;
  pa_simple* source_ = nullptr;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::size_t written_ = 0;  // by the pump; read by Stop after the pump ended
  std::future<void> pump_;
};

class PulseAudioCapture final : public AudioCapture {
 public:
  MicrophonePermission Permission() override {
    std::string error;
    pa_simple* s = OpenSource(16000, "microphone check", &error);
    if (!s) return MicrophonePermission::kDenied;
    pa_simple_free(s);
    return MicrophonePermission::kGranted;
  }
  bool RequestPermission() override { return Permission() == MicrophonePermission::kGranted; }
  void ActivateSession() override {}
  void DeactivateSession() override {}

  AudioRoute CurrentRoute() override {
    AudioRoute route;
    route.input_available = Permission() == MicrophonePermission::kGranted;
    route.input_channels = route.input_available ? 1 : 0;
    if (route.input_available) route.inputs.push_back({"pulse", "default source"});
    route.outputs.push_back({"pulse", "default sink"});
    return route;
  }

  std::unique_ptr<WavFileRecorder> CreateRecorder(const std::string& path,
                                                  int sample_rate) override {
    if (sample_rate <= 0)
      throw AudioCaptureError("invalid sample rate " + std::to_string(sample_rate));
    std::string error;
    pa_simple* s = OpenSource(sample_rate, "microphone check", &error);
    if (!s) throw AudioCaptureError("PulseAudio: " + error);
    pa_simple_free(s);
    return std::make_unique<PulseRecorder>(path, sample_rate);
  }
};

}  // namespace

std::shared_ptr<AudioCapture> AudioCapture::Create(bool headless) {
  if (!headless) return std::make_shared<PulseAudioCapture>();
  return HeadlessAudioCapture::FromEnvironment();
}

}  // namespace engram
