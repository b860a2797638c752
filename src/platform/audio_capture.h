#pragma once
// The microphone: permission, the audio route, and a recorder that writes what the microphone
// hears into a growing WAV file (a RIFF WAVE header, then 16-bit little-endian mono PCM at
// the requested rate, appended as it is captured). The file can be read while it grows; the
// header's size fields are only final after Stop. Every member may be called from any thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/instant.h"
#include "util/timers.h"

namespace engram {

enum class MicrophonePermission { kNotDetermined, kDenied, kGranted };

// A port of the audio route: its kind and its name.
struct AudioPort {
  std::string type;
  std::string name;
};

struct AudioRoute {
  std::vector<AudioPort> inputs;
  std::vector<AudioPort> outputs;
  bool input_available = false;
  int input_channels = 0;
};

// A platform failure, carrying the platform's own description.
class AudioCaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Records into one file. Stop may be called in any state and more than once; the file stays.
class WavFileRecorder {
 public:
  virtual ~WavFileRecorder() = default;
  // False when the device cannot be made ready.
  virtual bool Prepare() = 0;
  // Starts appending to the file; false when recording cannot start.
  virtual bool Record() = 0;
  // Stops appending and writes the final sizes into the header.
  virtual void Stop() = 0;
};

// The 44-byte canonical header of a 16-bit mono PCM WAV file with data_bytes of samples.
std::string WavHeader(int sample_rate, std::uint32_t data_bytes);

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;

  virtual MicrophonePermission Permission() = 0;
  // Asks for the permission (where the platform has a question to ask) and gives the answer.
  // Blocks until answered.
  virtual bool RequestPermission() = 0;
  // Claims and releases the audio device for recording; throw AudioCaptureError.
  virtual void ActivateSession() = 0;
  virtual void DeactivateSession() = 0;
  virtual AudioRoute CurrentRoute() = 0;
  // A recorder that will write path at sample_rate; throws AudioCaptureError when none can be
  // made. The file is created (replaced) by Record.
  virtual std::unique_ptr<WavFileRecorder> CreateRecorder(const std::string& path,
                                                          int sample_rate) = 0;

  // The PulseAudio microphone when this build has it and headless is false; else a headless one.
  static std::shared_ptr<AudioCapture> Create(bool headless);
  // The process's microphone: a headless one until start-up installs another.
  static std::shared_ptr<AudioCapture> Current();
  static void SetCurrent(std::shared_ptr<AudioCapture> capture);
};

// A microphone that plays a WAV file's bytes, exactly as given (header and all chunks), into
// the recorder's file: in pace mode at the speed of the recording's rate by its clock, in step
// mode only when told. Without a fixture it writes a standard header and then silence.
class HeadlessAudioCapture final : public AudioCapture {
 public:
  // Names a WAV file whose bytes the headless microphone of the executable plays.
  static constexpr const char* kFixtureVariable = "ENGRAM_HEADLESS_MICROPHONE_WAV";

  struct Options {
    MicrophonePermission permission = MicrophonePermission::kGranted;
    bool request_answer = true;  // what a permission question is answered with
    bool input_available = true;
    int input_channels = 1;
    std::string fixture;  // the whole file's bytes; empty: header and silence
    // Pace mode: bytes are written as they fall due by the clock (sample rate * 2 per second,
    // header bytes at once), checked every tick. Step mode (paced false): only WriteNext writes.
    bool paced = true;
    std::shared_ptr<Clock> clock = Clock::System();
    std::chrono::milliseconds tick{20};
    // Failures to play, for tests of the start's error paths.
    bool fail_create = false;
    bool fail_prepare = false;
    bool fail_record = false;
  };

  HeadlessAudioCapture() : HeadlessAudioCapture(Options()) {}
  // The executable's headless microphone: plays the file that kFixtureVariable names (read
  // once, here), else silence, at the recording's pace.
  static std::shared_ptr<HeadlessAudioCapture> FromEnvironment();
  explicit HeadlessAudioCapture(Options options);
  ~HeadlessAudioCapture() override;

  MicrophonePermission Permission() override;
  bool RequestPermission() override;
  void ActivateSession() override {}
  void DeactivateSession() override {}
  AudioRoute CurrentRoute() override;
  std::unique_ptr<WavFileRecorder> CreateRecorder(const std::string& path,
                                                  int sample_rate) override;

  // Step mode: appends the next n bytes of the fixture (or of silence) to the file of the
  // recorder that is recording; gives the number written (0 when none records or the fixture
  // is spent).
  std::size_t WriteNext(std::size_t n);
  // Bytes of the fixture not written yet by the recorder that records (0 when none records).
  std::size_t Remaining() const;
  int PermissionRequests() const;

  class Recorder;

 private:
  friend class Recorder;
  Options options_;
  mutable std::mutex mutex_;
  Recorder* active_ = nullptr;  // the recorder that records, under mutex_
  int permission_requests_ = 0;
};

}  // namespace engram
