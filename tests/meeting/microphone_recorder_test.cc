/*
 * Tests the recorder that follows a WAV file while a microphone is still writing it, and turns the
 * new bytes into PCM chunks and timed segments. Most tests drive it by hand: WriteNext makes the
 * headless microphone append bytes, ReadNewPcm makes the recorder read them, and Delivered
 * collects what the events hand out. StopAsync does a last read and returns whatever is left as a
 * final segment. One test lets the pump thread do the reading, which is why the collector locks.
 */
#include "meeting/microphone_recorder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "meeting/wav_fixtures.h"
#include "platform/audio_capture.h"
#include "settings/app.h"
#include "support/temp_dir.h"
#include "util/error.h"
#include "util/files.h"
#include "util/log.h"

namespace engram::testing {
namespace {

using namespace std::chrono_literals;

// Collects what a recorder delivers, from whatever thread.
struct Delivered {
  // Guards chunks and segments, which the handlers may fill from the pump thread. Tests that read
  // segments without it run no pump, so delivery happens inside their own ReadNewPcm call.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> chunks;
  std::vector<AudioSegment> segments;

  // The handlers keep a pointer to this object, so it must outlive the recorder's deliveries. As a
  // fixture member it is destroyed after the recorders local to a test.
  void Attach(MicrophoneRecorder& r) {
    r.PcmChunkReady().Add([this](const PcmChunk& c) {
      std::lock_guard lock(mutex);
      chunks.push_back(*c);
      changed.notify_all();
    });
    r.SegmentReady().Add([this](const AudioSegment& s) {
      std::lock_guard lock(mutex);
      segments.push_back(s);
      changed.notify_all();
    });
  }
  // Empties the list as it measures, so the next call reports only chunks delivered since this
  // one. Bytes() leaves the list alone.
  std::vector<std::size_t> TakeSizes() {
    std::lock_guard lock(mutex);
    std::vector<std::size_t> sizes;
    for (const auto& c : chunks) sizes.push_back(c.size());
    chunks.clear();
    return sizes;
  }
  std::string Bytes() {
    std::lock_guard lock(mutex);
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
  // Sums everything collected since the last TakeSizes, so bytes that arrived before the call
  // count too. Returns false if the timeout passes first.
  bool WaitBytes(std::size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
      std::size_t total = 0;
      for (const auto& c : chunks) total += c.size();
      return total >= n;
    });
  }
};

class MicrophoneRecorderTest : public ::testing::Test {
 protected:
  // Clears global state left by an earlier test, then points data and log at the temporary
  // directory so that nothing is written outside it.
  void SetUp() override {
    App::ResetForTesting();
    App::SetDataDir(dir_.str());
    SetLogPath((dir_.path() / "engram.log").string());
  }
  void TearDown() override { App::ResetForTesting(); }

  // A recorder over a step-mode microphone playing `fixture`; no pump unless asked for.
  std::unique_ptr<MicrophoneRecorder> Recorder(std::string fixture, MeetingSettings settings = {},
                                               std::chrono::milliseconds pump = 0ms,
                                               HeadlessAudioCapture::Options mic = {}) {
    mic.fixture = std::move(fixture);
    // Without pacing, fixture bytes reach the file only through WriteNext, which lets a test
    // choose exactly where each read falls.
    mic.paced = false;
    // Replaced on each call, so capture_ belongs to the newest recorder and WriteNext feeds that
    // one.
    capture_ = std::make_shared<HeadlessAudioCapture>(mic);
    AudioRecorderOptions options;
    options.capture = capture_;
    options.pump_interval = pump;
    options.clock = clock_;
    auto recorder = std::make_unique<MicrophoneRecorder>(settings, options);
    delivered_.Attach(*recorder);
    return recorder;
  }

  TempDir dir_;
  std::shared_ptr<HeadlessAudioCapture> capture_;
  // Stands still until a test calls Advance, so start times can be compared exactly.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(NowUtc());
  Delivered delivered_;
};

// The expected value is the offset of the first PCM byte, or -1. Chunk bodies are padded to even
// length: the 9-byte LIST takes 8 + 10 bytes and moves the data from 44 to 62. The canonical data
// id occupies bytes 36 to 39, so a file cut to 39 bytes holds only three of its four letters.
TEST_F(MicrophoneRecorderTest, FindDataChunkWalksTheChunks) {
  const std::string pcm = "abcd";
  struct Case {
    const char* name;
    std::string wav;
    int expected;
  } cases[] = {
      {"canonical", WavFile(pcm), 44},
      {"odd format chunk and its pad byte", WavFile(pcm, {.odd_fmt = true}), 46},
      {"a list chunk of odd size",
       WavFile(pcm, {.chunks_before_data = {{"LIST", std::string(9, 'l')}}}), 44 + 8 + 10},
      {"a chunk before the format",
       WavFile(pcm, {.chunks_before_fmt = {{"JUNK", std::string(28, '\0')}}}), 44 + 36},
      {"header cut before the data id", WavFile(pcm).substr(0, 39), -1},
      {"not even past RIFF", "RIFF", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MicrophoneRecorder::FindDataChunk(c.wav, c.wav.size()), c.expected) << c.name;

  std::string negative = WavFile(pcm);
  // Offset 16 comes after the 12-byte RIFF header and the 4-byte chunk id. A negative size must
  // end the walk instead of moving it backwards.
  negative.replace(16, 4, std::string("\xFF\xFF\xFF\xFF", 4));  // the format chunk's size: -1
  EXPECT_EQ(MicrophoneRecorder::FindDataChunk(negative, negative.size()), -1);
  // The id is found before its size is looked at: a growing file's unknown size is fine.
  std::string unknown = WavFile(pcm, {.data_size_field = 0xFFFFFFFE});
  // Only the 44 header bytes are offered, so the data offset must be reported before any sample
  // exists.
  EXPECT_EQ(MicrophoneRecorder::FindDataChunk(unknown, 44), 44);
}

TEST_F(MicrophoneRecorderTest, PcmToWavWritesTheCanonicalHeader) {
  std::string wav = MicrophoneRecorder::PcmToWav("abcdef", 8000);
  ASSERT_EQ(wav.size(), 50u);
  // The RIFF size is 0x2A = 42: the 50-byte file less the 8 bytes of the RIFF id and the size
  // itself. The explicit length 4 keeps the zero bytes, at which a plain C string would end.
  EXPECT_EQ(wav,
            WavFile("abcdef", {.sample_rate = 8000}).replace(4, 4, std::string("\x2A\0\0\0", 4)));
}

TEST_F(MicrophoneRecorderTest, ReadsAreCutIntoChunksOfAtMost3200EvenBytes) {
  // 8002 bytes arrive as 1000, 7001 and 1. The second read gives 3200 + 3200 + 600 and holds one
  // byte back; the last write completes that sample, giving a chunk of 2.
  std::string pcm = PatternPcm(1000 + 7001 + 1);
  std::string wav = WavFile(pcm);
  auto recorder = Recorder(wav);
  recorder->StartAsync(CancellationToken::None());
  capture_->WriteNext(44 + 1000);
  recorder->ReadNewPcm(16000);
  EXPECT_EQ(delivered_.TakeSizes(), (std::vector<std::size_t>{1000}));
  capture_->WriteNext(7001);
  recorder->ReadNewPcm(16000);
  EXPECT_EQ(delivered_.TakeSizes(),
            (std::vector<std::size_t>{3200, 3200, 600}));  // the odd byte waits
  recorder->ReadNewPcm(16000);
  EXPECT_TRUE(delivered_.TakeSizes().empty());
  capture_->WriteNext(1);
  recorder->ReadNewPcm(16000);
  EXPECT_EQ(delivered_.TakeSizes(), (std::vector<std::size_t>{2}));
  // 8002 bytes are far below the default segment length of 640000, so no segment was cut and the
  // stop returns all the audio, including the sample that was split across two reads.
  EXPECT_EQ(recorder->StopAsync()->WavBytes, MicrophoneRecorder::PcmToWav(pcm, 16000));
}

// A growing file read at every awkward moment gives exactly its PCM, in order: the header split
// anywhere, chunks before the data, an odd format chunk, an odd number of data bytes.
TEST_F(MicrophoneRecorderTest, GrowingFilesCutAtEveryByteGiveTheirPcm) {
  struct Layout {
    const char* name;
    WavLayout layout;
    std::size_t pcm_bytes;
  } layouts[] = {
      {"canonical", {}, 900},
      {"odd data", {}, 901},
      {"odd format chunk", {.odd_fmt = true}, 900},
      {"extra chunks",
       {.chunks_before_fmt = {{"JUNK", std::string(5, 'j')}},
        .chunks_before_data = {{"LIST", "INFOabc"}, {"fact", "\4\0\0\0"}}},
       900},
  };
  for (const auto& l : layouts) {
    const std::string pcm = PatternPcm(l.pcm_bytes);
    const std::string wav = WavFile(pcm, l.layout);
    // Clears the lowest bit of the length, so 901 bytes become 900: half a sample at the end is
    // never delivered.
    const std::string expected = pcm.substr(0, pcm.size() & ~std::size_t{1});
    // One cut at each byte of the header and the first PCM bytes, then the rest.
    for (std::size_t cut = 1; cut <= DataOffset(wav, pcm) + 3; ++cut) {
      auto recorder = Recorder(wav);
      recorder->StartAsync(CancellationToken::None());
      capture_->WriteNext(cut);
      recorder->ReadNewPcm(16000);
      // Asks for more than remains, which simply writes the rest of the file.
      capture_->WriteNext(wav.size());
      recorder->ReadNewPcm(16000);
      EXPECT_EQ(delivered_.Bytes(), expected) << l.name << ", cut at " << cut;
      auto leftover = recorder->StopAsync();
      ASSERT_TRUE(leftover) << l.name;
      EXPECT_EQ(leftover->WavBytes, MicrophoneRecorder::PcmToWav(expected, 16000)) << l.name;
      // The collector is shared by all the recorders of this test, so it must be emptied before
      // the next cut or Bytes() would include old audio.
      delivered_.TakeSizes();
    }
    // Many small odd-sized writes, each read at once.
    for (std::size_t step : {1u, 3u, 7u, 45u}) {
      // The steps are odd, so reads keep ending inside a sample. A step of 45 takes a canonical
      // header and one data byte at once. WriteNext returns 0 when the fixture is used up, which
      // ends the loop.
      auto recorder = Recorder(wav);
      recorder->StartAsync(CancellationToken::None());
      while (capture_->WriteNext(step) > 0) recorder->ReadNewPcm(16000);
      EXPECT_EQ(delivered_.Bytes(), expected) << l.name << ", steps of " << step;
      for (std::size_t size : delivered_.TakeSizes()) EXPECT_EQ(size % 2, 0u);
      recorder->StopAsync();
    }
  }
}

TEST_F(MicrophoneRecorderTest, ADataChunkPastTheFirst4096BytesNeverYieldsAudio) {
  // With a canonical format chunk the data id lands at 12 + 24 + 8 + 5000 = 5044, beyond the part
  // searched for a header. The whole file is written, so the lack of audio comes from that
  // position and not from missing bytes.
  std::string wav =
      WavFile(PatternPcm(100), {.chunks_before_data = {{"LIST", std::string(5000, 'x')}}});
  auto recorder = Recorder(wav);
  recorder->StartAsync(CancellationToken::None());
  capture_->WriteNext(wav.size());
  recorder->ReadNewPcm(16000);
  EXPECT_FALSE(recorder->StopAsync());
  EXPECT_TRUE(delivered_.Bytes().empty());
}

TEST_F(MicrophoneRecorderTest, SegmentsAreCutAtTheirLengthAndTheRestComesAtStop) {
  // 1-second segments at 1000 Hz: 2000 bytes each, cut on chunk boundaries.
  MeetingSettings settings;
  settings.SampleRate = 1000;
  settings.SegmentDurationSeconds = 1;
  std::string pcm = PatternPcm(2000 + 2000 + 500);
  std::string wav = WavFile(pcm, {.sample_rate = 1000});
  auto recorder = Recorder(wav, settings);
  const Instant start = clock_->Now();
  recorder->StartAsync(CancellationToken::None());
  capture_->WriteNext(44 + 1500);
  recorder->ReadNewPcm(1000);
  // 1500 of the 2000 bytes are in, so no segment is due yet. The next 500 reach the length
  // exactly, and that is enough to cut.
  EXPECT_TRUE(delivered_.segments.empty());
  clock_->Advance(std::chrono::seconds(1));
  capture_->WriteNext(500);
  recorder->ReadNewPcm(1000);
  ASSERT_EQ(delivered_.segments.size(), 1u);
  // Taken before the clock moves again, because the second segment is expected to start at this
  // cut and not when its own bytes are read a second later.
  const Instant first_cut = clock_->Now();
  clock_->Advance(std::chrono::seconds(1));
  capture_->WriteNext(2000);
  recorder->ReadNewPcm(1000);
  ASSERT_EQ(delivered_.segments.size(), 2u);
  // Deliberately left unread, so these bytes can only reach the leftover through the stop.
  capture_->WriteNext(500);

  auto leftover = recorder->StopAsync();  // the last read happens in the stop
  ASSERT_TRUE(leftover);
  const auto& s0 = delivered_.segments[0];
  EXPECT_EQ(s0.SegmentIndex, 0);
  EXPECT_EQ(s0.WavBytes, MicrophoneRecorder::PcmToWav(pcm.substr(0, 2000), 1000));
  EXPECT_DOUBLE_EQ(s0.DurationSeconds, 1.0);
  EXPECT_EQ(s0.StartTime, start);
  const auto& s1 = delivered_.segments[1];
  EXPECT_EQ(s1.SegmentIndex, 1);
  EXPECT_EQ(s1.WavBytes, MicrophoneRecorder::PcmToWav(pcm.substr(2000, 2000), 1000));
  EXPECT_EQ(s1.StartTime, first_cut);
  EXPECT_EQ(leftover->SegmentIndex, 2);
  EXPECT_EQ(leftover->WavBytes, MicrophoneRecorder::PcmToWav(pcm.substr(4000), 1000));
  // 500 bytes / (1000 samples per second * 2 bytes) = 0.25 s. A leftover keeps its true length and
  // takes the next index, 2.
  EXPECT_DOUBLE_EQ(leftover->DurationSeconds, 0.25);
  EXPECT_FALSE(std::filesystem::exists(recorder->TempPath()));  // removed at stop
}

TEST_F(MicrophoneRecorderTest, SegmentOf20SecondsAt16kHzIsCutAt640000Bytes) {
  MeetingSettings settings;  // 20 s at 16 kHz
  std::string pcm = PatternPcm(640000 + 3200);
  auto recorder = Recorder(WavFile(pcm), settings);
  recorder->StartAsync(CancellationToken::None());
  // 639998 bytes, one sample short of 20 s * 16000 * 2.
  capture_->WriteNext(44 + 640000 - 2);
  recorder->ReadNewPcm(16000);
  EXPECT_TRUE(delivered_.segments.empty());
  capture_->WriteNext(3200);
  recorder->ReadNewPcm(16000);
  ASSERT_EQ(delivered_.segments.size(), 1u);
  // The cut falls on the chunk that crossed the length: at or just above it.
  EXPECT_EQ(delivered_.segments[0].WavBytes.size(), 44u + 640000 - 2 + 3200);
  // A chunk is never split between segments, so this one holds 643198 bytes and lasts just under
  // 20.1 s.
  EXPECT_DOUBLE_EQ(delivered_.segments[0].DurationSeconds, (640000.0 - 2 + 3200) / 32000);
  // The cut took all that was written, so the stop has nothing to return.
  EXPECT_FALSE(recorder->StopAsync());
}

TEST_F(MicrophoneRecorderTest, StartAndStopInTheWrongStateDoNothing) {
  auto recorder = Recorder(WavFile(PatternPcm(100)));
  EXPECT_FALSE(recorder->StopAsync());  // idle
  recorder->StartAsync(CancellationToken::None());
  std::string path = recorder->TempPath();
  EXPECT_TRUE(std::filesystem::exists(path));
  recorder->StartAsync(CancellationToken::None());  // already recording
  EXPECT_TRUE(recorder->IsRecording());
  // Recording did stop; the empty result only means there was no audio, as the next check shows.
  EXPECT_FALSE(recorder->StopAsync());  // nothing was written yet
  EXPECT_FALSE(recorder->IsRecording());
  EXPECT_FALSE(recorder->StopAsync());
  recorder->Dispose();
  // Disposing twice must be harmless, also after a stop.
  recorder->Dispose();
}

TEST_F(MicrophoneRecorderTest, StartFailuresSayWhatFailed) {
  struct Case {
    const char* name;
    HeadlessAudioCapture::Options mic;
    std::string message;
    // Tells the two kinds of failure apart: a refused permission or missing input throws
    // InvalidOperation, while a recorder that cannot be created, prepared or started throws
    // another exception.
    bool invalid_operation;
  } cases[] = {
      {"denied",
       {.permission = MicrophonePermission::kDenied},
       MicrophoneRecorder::kPermissionDeniedMessage,
       true},
      {"asked and refused",
       {.permission = MicrophonePermission::kNotDetermined, .request_answer = false},
       MicrophoneRecorder::kPermissionDeniedMessage,
       true},
      {"no input", {.input_available = false}, MicrophoneRecorder::kNoInputMessage, true},
      {"no channels", {.input_channels = 0}, MicrophoneRecorder::kNoInputMessage, true},
      {"create",
       {.fail_create = true},
       std::string(MicrophoneRecorder::kCreateFailedPrefix) +
           "the headless microphone was told to fail",
       false},
      {"prepare", {.fail_prepare = true}, MicrophoneRecorder::kPrepareFailedMessage, false},
      {"record", {.fail_record = true}, MicrophoneRecorder::kRecordFailedMessage, false},
  };
  for (const auto& c : cases) {
    auto recorder = Recorder("", {}, 0ms, c.mic);
    try {
      recorder->StartAsync(CancellationToken::None());
      // Without this, a start that wrongly succeeds would skip both handlers and go unnoticed
      // here.
      ADD_FAILURE() << c.name << ": started";
    } catch (const InvalidOperation& e) {
      EXPECT_TRUE(c.invalid_operation) << c.name;
      EXPECT_EQ(e.what(), c.message) << c.name;
    } catch (const std::exception& e) {
      EXPECT_FALSE(c.invalid_operation) << c.name;
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
    // A failed start must leave the recorder idle.
    EXPECT_FALSE(recorder->IsRecording()) << c.name;
  }
  // A permission asked for and granted starts.
  auto asked = Recorder("", {}, 0ms, {.permission = MicrophonePermission::kNotDetermined});
  asked->StartAsync(CancellationToken::None());
  EXPECT_TRUE(asked->IsRecording());
  // The user is asked exactly once.
  EXPECT_EQ(capture_->PermissionRequests(), 1);
}

TEST_F(MicrophoneRecorderTest, LevelsCountTheLowestSampleAsFullScale) {
  std::string chunk;
  for (int v : {-32768, 100, -5, 7, 0})
    PutU16(chunk, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
  chunk += 'x';  // a trailing odd byte is no sample
  PcmLevels levels = MicrophoneRecorder::MeasureLevels(chunk);
  // The magnitude of -32768 does not fit in 16 bits, so the peak has to be held in a wider type.
  EXPECT_EQ(levels.peak, 32768);
  EXPECT_EQ(levels.samples, 5);
  // Zero counts as positive, so the step from 7 to 0 is no crossing.
  EXPECT_EQ(levels.zero_crossings, 3);  // - + - + +
  // The root of 1073751898 / 5 is about 14654.4, and the cast drops the fraction to give 14654.
  EXPECT_EQ(levels.rms, static_cast<int>(std::sqrt((32768.0 * 32768 + 10000 + 25 + 49) / 5)));
  // An empty chunk has no samples to divide by and must give 0.
  EXPECT_EQ(MicrophoneRecorder::MeasureLevels("").rms, 0);
}

TEST_F(MicrophoneRecorderTest, ThePumpFollowsAPacedMicrophone) {
  // 2 s of audio at 2000 Hz, played by the clock; the pump reads every few milliseconds.
  std::string pcm = PatternPcm(8000);
  // Built by hand because Recorder() switches pacing off, and here the clock has to release the
  // audio.
  HeadlessAudioCapture::Options mic;
  mic.fixture = WavFile(pcm, {.sample_rate = 2000});
  mic.clock = clock_;
  mic.tick = 5ms;
  capture_ = std::make_shared<HeadlessAudioCapture>(mic);
  MeetingSettings settings;
  settings.SampleRate = 2000;
  AudioRecorderOptions options;
  options.capture = capture_;
  options.pump_interval = 5ms;
  MicrophoneRecorder recorder(settings, options);
  delivered_.Attach(recorder);
  recorder.StartAsync(CancellationToken::None());
  clock_->Advance(std::chrono::seconds(1));
  // One second is 2000 samples * 2 bytes = 4000 bytes. Waiting for 3000 leaves some slack, and the
  // next check shows that the rest has not been played early.
  ASSERT_TRUE(delivered_.WaitBytes(3000));
  EXPECT_LT(delivered_.Bytes().size(), pcm.size());
  // Two more seconds, though only one second of audio remains, so the fixture surely runs out.
  clock_->Advance(std::chrono::seconds(2));
  ASSERT_TRUE(delivered_.WaitBytes(pcm.size()));
  recorder.StopAsync();
  EXPECT_EQ(delivered_.Bytes(), pcm);
}

TEST_F(MicrophoneRecorderTest, TheDiagnosticSwitchKeepsTheFirstMinuteAndTheRecording) {
  ::setenv(MicrophoneRecorder::kDiagnosticVariable, "yes", 1);  // only the exact value counts
  {
    auto recorder = Recorder(WavFile(PatternPcm(100)));
    recorder->StartAsync(CancellationToken::None());
    capture_->WriteNext(200);
    recorder->StopAsync();
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / MicrophoneRecorder::kDiagnosticFileName));
  }
  ::setenv(MicrophoneRecorder::kDiagnosticVariable, MicrophoneRecorder::kDiagnosticValue, 1);
  // The extra 10000 bytes exceed one 3200-byte chunk, so a file that ignored the limit would break
  // the upper bound below.
  std::string pcm = PatternPcm(MicrophoneRecorder::kDiagnosticLimitBytes + 10000);
  // The switch is read while the recorder is built: the variable is already unset when StartAsync
  // runs, yet the diagnostic file is still written.
  auto recorder = Recorder(WavFile(pcm));
  ::unsetenv(MicrophoneRecorder::kDiagnosticVariable);
  recorder->StartAsync(CancellationToken::None());
  capture_->WriteNext(pcm.size() + 44);
  // Nothing has been read so far, so this single last read has to deliver all the audio and fill
  // the diagnostic file.
  recorder->StopAsync();
  auto raw = ReadFileBytes(dir_.path() / MicrophoneRecorder::kDiagnosticFileName);
  ASSERT_TRUE(raw);
  // Whole chunks until the limit is reached: at most one chunk beyond it.
  const std::size_t kept = raw->size() - 44;
  EXPECT_GE(kept, MicrophoneRecorder::kDiagnosticLimitBytes);
  EXPECT_LE(kept, MicrophoneRecorder::kDiagnosticLimitBytes + MicrophoneRecorder::kMaxChunkBytes);
  EXPECT_EQ(*raw, MicrophoneRecorder::PcmToWav(pcm.substr(0, kept), 16000));
  // A normal stop removes this file; with the switch on it stays.
  EXPECT_TRUE(std::filesystem::exists(recorder->TempPath()));
}

}  // namespace
}  // namespace engram::testing
