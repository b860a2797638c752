/*
 * Builds WAV headers, holds the process-wide capture object and implements the headless
 * microphone. Its recorder opens the file in Record, registers itself with the owning capture and,
 * in pace mode, starts a timer that turns elapsed clock time into bytes due. In step mode the
 * capture's WriteNext forwards to the registered recorder instead. Both paths end in one locked
 * write on the recorder's State, until Stop closes the file. Where both locks are held, the
 * capture's mutex is taken before the State's; Record and Stop take them one after the other.
 */
#include "platform/audio_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "util/files.h"

namespace engram {
namespace {

std::mutex& CurrentMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<AudioCapture>& CurrentSlot() {
  // Allocated once and never deleted, so the slot itself is not destroyed at process exit.
  static auto* slot = new std::shared_ptr<AudioCapture>(std::make_shared<HeadlessAudioCapture>());
  return *slot;
}

// Emits the low byte first whatever the host's byte order: 16 in 4 bytes becomes 10 00 00 00 in
// hex.
void PutLe(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Where a RIFF WAVE file's samples begin (0 when no data chunk is found): the pace counts
// samples, so the header goes out at once.
std::size_t SamplesOffset(const std::string& wav) {
  // Skips "RIFF", the size field and "WAVE". With a 16-byte fmt chunk at 12, the next chunk starts
  // at 12 + 8 + 16 = 36, and a data chunk there gives 44.
  std::size_t position = 12;
  while (position + 8 <= wav.size()) {
    std::uint32_t size = 0;
    for (int i = 3; i >= 0; --i)
      size = (size << 8) | static_cast<unsigned char>(wav[position + 4 + i]);
    if (wav.compare(position, 4, "data") == 0) return position + 8;
    // The sum below is computed in 32 bits; a size of 0xFFFFFFFF would wrap it to 8 and walk on
    // from a wrong place.
    if (size > 0x7FFFFFFF) return 0;
    // Chunks are padded to an even length, so a size of 5 advances by 14.
    position += 8 + size + (size % 2);
  }
  return 0;
}

}  // namespace

std::string WavHeader(int sample_rate, std::uint32_t data_bytes) {
  std::string h;
  h.reserve(44);
  h += "RIFF";
  // The RIFF size leaves out its own 8 bytes of the 44-byte header: 32000 bytes of samples give
  // 32036.
  PutLe(h, data_bytes + 36, 4);
  h += "WAVE";
  h += "fmt ";
  PutLe(h, 16, 4);
  PutLe(h, 1, 2);  // integer PCM
  PutLe(h, 1, 2);  // mono
  PutLe(h, static_cast<std::uint32_t>(sample_rate), 4);
  PutLe(h, static_cast<std::uint32_t>(sample_rate) * 2, 4);
  PutLe(h, 2, 2);
  PutLe(h, 16, 2);
  h += "data";
  PutLe(h, data_bytes, 4);
  return h;
}

#ifndef ENGRAM_HAVE_PULSE
std::shared_ptr<AudioCapture> AudioCapture::Create(bool) {
  return HeadlessAudioCapture::FromEnvironment();
}
#endif

std::shared_ptr<HeadlessAudioCapture> HeadlessAudioCapture::FromEnvironment() {
  Options options;
  // An empty variable counts as unset, and a file that cannot be opened leaves the fixture empty,
  // which means silence.
  if (const char* path = std::getenv(kFixtureVariable); path && *path) {
    std::ifstream in(path, std::ios::binary);
    options.fixture.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return std::make_shared<HeadlessAudioCapture>(std::move(options));
}

std::shared_ptr<AudioCapture> AudioCapture::Current() {
  std::lock_guard lock(CurrentMutex());
  return CurrentSlot();
}

void AudioCapture::SetCurrent(std::shared_ptr<AudioCapture> capture) {
  // Null installs a fresh headless microphone, so Current never returns null.
  if (!capture) capture = std::make_shared<HeadlessAudioCapture>();
  // Declared before the lock so that it is destroyed after the unlock: a replaced capture's
  // destructor never runs under the mutex.
  std::shared_ptr<AudioCapture> old;
  std::lock_guard lock(CurrentMutex());
  old = std::exchange(CurrentSlot(), std::move(capture));
}

// ---- Headless microphone ----

class HeadlessAudioCapture::Recorder final : public WavFileRecorder {
 public:
  // Keeps a plain reference to the owner, so the capture must outlive its recorders.
  Recorder(HeadlessAudioCapture& owner, std::string path, int sample_rate)
      : owner_(owner), state_(std::make_shared<State>()) {
    state_->path = std::move(path);
    state_->sample_rate = sample_rate;
    state_->fixture = owner.options_.fixture;
    state_->silence = state_->fixture.empty();
    state_->clock = owner.options_.clock ? owner.options_.clock : Clock::System();
  }
  ~Recorder() override { Stop(); }

  bool Prepare() override { return !owner_.options_.fail_prepare; }

  bool Record() override {
    if (owner_.options_.fail_record) return false;
    {
      std::lock_guard lock(state_->mutex);
      // A second Record while the file is open succeeds without truncating it or restarting the
      // clock.
      if (state_->fd >= 0) return true;
      state_->fd = ::open(state_->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (state_->fd < 0) return false;
      state_->written = 0;
      state_->started = state_->clock->Now();
      // The generated header is not counted in written, whereas a fixture's own header is, through
      // header_bytes.
      if (state_->silence) {
        std::string header = WavHeader(state_->sample_rate, 0);
        if (!WriteAll(state_->fd, header)) return false;
      } else {
        state_->header_bytes = SamplesOffset(state_->fixture);
      }
    }
    {
      std::lock_guard lock(owner_.mutex_);
      owner_.active_ = this;
    }
    if (owner_.options_.paced) {
      // The tick holds only a weak reference, so it neither keeps the State alive nor touches a
      // destroyed recorder.
      std::weak_ptr<State> weak = state_;
      timer_ = TimerService::Shared().SchedulePeriodic(owner_.options_.tick, owner_.options_.tick,
                                                       [weak] {
                                                         if (auto s = weak.lock()) s->WriteDue();
                                                       });
    }
    return true;
  }

  void Stop() override {
    // A tick that still runs after Stop has closed the file finds fd at -1 and writes nothing.
    timer_.Cancel();
    {
      std::lock_guard lock(owner_.mutex_);
      // Another recorder may have started since and taken the slot; its registration must survive
      // this Stop.
      if (owner_.active_ == this) owner_.active_ = nullptr;
    }
    std::lock_guard lock(state_->mutex);
    if (state_->fd < 0) return;
    // Only the generated header is rewritten; a fixture's bytes stay as given.
    if (state_->silence) {
      // The header's sizes become final, as a platform recorder leaves them.
      std::uint32_t data = static_cast<std::uint32_t>(state_->written);
      std::string header = WavHeader(state_->sample_rate, data);
      if (::lseek(state_->fd, 0, SEEK_SET) == 0) WriteAll(state_->fd, header);
    }
    ::close(state_->fd);
    state_->fd = -1;
  }

  std::size_t WriteNext(std::size_t n) {
    std::lock_guard lock(state_->mutex);
    return state_->WriteLocked(n);
  }

  std::size_t Remaining() const {
    std::lock_guard lock(state_->mutex);
    // Silence has no end to count down to, so it reports 0.
    return state_->silence
               ? 0
               : state_->fixture.size() - std::min(state_->written, state_->fixture.size());
  }

 private:
  struct State {
    std::mutex mutex;  // guards everything below
    std::string path;
    int sample_rate = 16000;
    std::string fixture;
    bool silence = false;
    std::shared_ptr<Clock> clock;
    int fd = -1;
    std::size_t written = 0;       // fixture bytes, or PCM bytes of silence, written so far
    std::size_t header_bytes = 0;  // fixture bytes before the samples, due at once
    Instant started{};

    // The caller must hold mutex. A request past the fixture's end is cut short: with 90 of 100
    // bytes written, asking for 20 writes 10. A failed write returns 0 and leaves written
    // unchanged.
    std::size_t WriteLocked(std::size_t n) {
      if (fd < 0 || n == 0) return 0;
      if (silence) {
        std::string zeros(n, '\0');
        if (!WriteAll(fd, zeros)) return 0;
        written += n;
        return n;
      }
      if (written >= fixture.size()) return 0;
      n = std::min(n, fixture.size() - written);
      if (!WriteAll(fd, std::string_view(fixture).substr(written, n))) return 0;
      written += n;
      return n;
    }

    void WriteDue() {
      std::lock_guard lock(mutex);
      if (fd < 0) return;
      auto elapsed = clock->Now() - started;
      // A clock set back to before the start makes nothing due.
      if (elapsed.count() < 0) return;
      // Whole samples at the recording's rate after the header.
      double seconds = std::chrono::duration<double>(elapsed).count();
      // The total due since the start, not per tick, so a late tick catches up. Half a second at
      // 16000 Hz after a 44-byte header gives 44 + 8000 * 2 = 16044. Doubling after the cast keeps
      // samples whole.
      auto due = header_bytes + static_cast<std::size_t>(seconds * sample_rate) * 2;
      if (due > written) WriteLocked(due - written);
    }
  };

  HeadlessAudioCapture& owner_;
  std::shared_ptr<State> state_;
  TimerHandle timer_;
};

HeadlessAudioCapture::HeadlessAudioCapture(Options options) : options_(std::move(options)) {}

HeadlessAudioCapture::~HeadlessAudioCapture() = default;

MicrophonePermission HeadlessAudioCapture::Permission() {
  std::lock_guard lock(mutex_);
  return options_.permission;
}

bool HeadlessAudioCapture::RequestPermission() {
  std::lock_guard lock(mutex_);
  ++permission_requests_;
  // Only an undecided permission changes; later requests return the settled answer but still
  // count.
  if (options_.permission == MicrophonePermission::kNotDetermined)
    options_.permission =
        options_.request_answer ? MicrophonePermission::kGranted : MicrophonePermission::kDenied;
  return options_.permission == MicrophonePermission::kGranted;
}

AudioRoute HeadlessAudioCapture::CurrentRoute() {
  AudioRoute route;
  route.input_available = options_.input_available;
  route.input_channels = options_.input_channels;
  if (route.input_available)
    route.inputs.push_back({"headless", options_.fixture.empty() ? "silence" : "fixture"});
  route.outputs.push_back({"headless", "none"});
  return route;
}

std::unique_ptr<WavFileRecorder> HeadlessAudioCapture::CreateRecorder(const std::string& path,
                                                                      int sample_rate) {
  if (options_.fail_create) throw AudioCaptureError("the headless microphone was told to fail");
  return std::make_unique<Recorder>(*this, path, sample_rate);
}

std::size_t HeadlessAudioCapture::WriteNext(std::size_t n) {
  // The recorder stays registered while this runs: Stop unregisters under mutex_ first.
  std::lock_guard lock(mutex_);
  return active_ ? active_->WriteNext(n) : 0;
}

std::size_t HeadlessAudioCapture::Remaining() const {
  std::lock_guard lock(mutex_);
  return active_ ? active_->Remaining() : 0;
}

int HeadlessAudioCapture::PermissionRequests() const {
  std::lock_guard lock(mutex_);
  return permission_requests_;
}

}  // namespace engram
