// Meeting recording: CPU per second of audio.
//
// StreamingClient: one minute of 16 kHz mono PCM in 120 ms chunks pushed through the live
// speech-to-text client (ApiStreamingSpeechToText) to the stand-in service on loopback, from the
// start of the task to the end of its stop. The client's CPU is the process's CPU minus what the
// stand-in's connection thread spent. Beside it, in the same iteration, a plain copy of the same
// PCM bytes chunk by chunk. Counters: client_ms_per_audio_s, copy_ms_per_audio_s, ratio.
//
// Recorder: one minute of 16 kHz mono PCM appended to a growing WAV file 120 ms at a time, the
// recorder reading the new tail after each append (live chunks to a handler that keeps them,
// 20-second WAV segments), the recorder's CPU alone (the appends are not counted). Beside it, in
// the same iteration, a plain copy of the same PCM bytes in the same pieces. Counters:
// recorder_ms_per_audio_s, copy_ms_per_audio_s, ratio.
//
// FinalToPush: a finished sentence reaching the recording host until the page state is handed to
// the window (the whole state serialized, the transcript included), for a transcript of the
// given size in KiB. Beside it the bare serialization of an object holding the same texts.
// Counters: push_us, bare_us (per push). Target: at most 5 ms.

#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "accounts/auth_service.h"
#include "doubles/fake_stt_server.h"
#include "meeting/api_streaming_speech_to_text.h"
#include "meeting/microphone_recorder.h"
#include "meeting/recording_host.h"
#include "platform/audio_capture.h"
#include "settings/app_config.h"
#include "util/crypto.h"
#include "util/json.h"

namespace engram {
namespace {

constexpr int kSampleRate = 16000;
constexpr int kAudioSeconds = 60;
constexpr std::size_t kChunkBytes = kSampleRate * 2 * 120 / 1000;  // 120 ms

double ProcessCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

std::vector<PcmChunk> MinuteOfPcm() {
  std::vector<PcmChunk> chunks;
  std::size_t total = static_cast<std::size_t>(kSampleRate) * 2 * kAudioSeconds;
  unsigned seed = 1;
  for (std::size_t at = 0; at < total; at += kChunkBytes) {
    std::string pcm(kChunkBytes, '\0');
    for (auto& b : pcm) b = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    chunks.push_back(std::make_shared<const std::string>(std::move(pcm)));
  }
  return chunks;
}

void StreamingClient(benchmark::State& state) {
  testing::FakeSttServer stt;
  testing::SttScript quiet;
  quiet.echo = false;  // the service only listens: the figures are the client's and the transport's
  stt.SetDefault(quiet);
  Settings s;
  s.AiUseProxy = true;
  s.AiProxyBaseUrl = stt.HttpBase();
  auto config = std::make_shared<AppConfig>(s);
  AuthService::SetSyncToken("bench-session");
  auto chunks = MinuteOfPcm();
  SpeechToTextOptions options;
  options.sample_rate = kSampleRate;

  double client_cpu = 0, copy_cpu = 0;
  std::size_t tasks = 0;
  for (auto _ : state) {
    double server_before = 0;
    for (const auto& t : stt.Tasks()) server_before += t.server_cpu_seconds;
    double cpu0 = ProcessCpuSeconds();
    {
      ApiStreamingSpeechToText client(config, "", options);
      client.StartAsync("", CancellationToken::None());
      for (const auto& c : chunks) client.Push(c);
      client.StopAsync(CancellationToken::None());
    }
    ++tasks;
    stt.WaitForEnded(tasks);
    double cpu1 = ProcessCpuSeconds();
    double server_after = 0;
    for (const auto& t : stt.Tasks()) server_after += t.server_cpu_seconds;
    client_cpu += (cpu1 - cpu0) - (server_after - server_before);

    // The baseline: the same bytes copied once, chunk by chunk.
    double c0 = ProcessCpuSeconds();
    std::string copy;
    copy.reserve(chunks.size() * kChunkBytes);
    for (const auto& c : chunks) copy.append(*c);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    copy_cpu += ProcessCpuSeconds() - c0;
  }
  double audio = static_cast<double>(state.iterations()) * kAudioSeconds;
  state.counters["client_ms_per_audio_s"] = client_cpu * 1000 / audio;
  state.counters["copy_ms_per_audio_s"] = copy_cpu * 1000 / audio;
  state.counters["ratio"] = copy_cpu > 0 ? client_cpu / copy_cpu : 0;
  AuthService::SetSyncToken(std::nullopt);
}
BENCHMARK(StreamingClient)->Unit(benchmark::kMillisecond)->Iterations(5);

double ThreadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

void Recorder(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("engram-meeting-bench-" + NewGuidN());
  fs::create_directories(dir);
  std::string pcm;
  for (const auto& c : MinuteOfPcm()) pcm += *c;
  HeadlessAudioCapture::Options mic;
  mic.fixture = MicrophoneRecorder::PcmToWav(pcm, kSampleRate);
  mic.paced = false;
  auto capture = std::make_shared<HeadlessAudioCapture>(mic);
  MeetingSettings settings;
  settings.SampleRate = kSampleRate;
  AudioRecorderOptions options;
  options.data_dir = dir.string();
  options.capture = capture;
  options.pump_interval = std::chrono::milliseconds(0);  // the benchmark decides when it reads

  double recorder_cpu = 0, copy_cpu = 0;
  for (auto _ : state) {
    MicrophoneRecorder recorder(settings, options);
    std::size_t delivered = 0;
    recorder.PcmChunkReady().Add([&](const PcmChunk& c) { delivered += c->size(); });
    std::size_t in_segments = 0;
    recorder.SegmentReady().Add(
        [&](const AudioSegment& a) { in_segments += a.WavBytes.size() - 44; });
    recorder.StartAsync(CancellationToken::None());
    capture->WriteNext(44);
    for (;;) {
      if (capture->WriteNext(kChunkBytes) == 0) break;
      double t0 = ThreadCpuSeconds();
      recorder.ReadNewPcm(kSampleRate);
      recorder_cpu += ThreadCpuSeconds() - t0;
    }
    double t0 = ThreadCpuSeconds();
    auto leftover = recorder.StopAsync();
    recorder_cpu += ThreadCpuSeconds() - t0;
    if (leftover) in_segments += leftover->WavBytes.size() - 44;
    if (delivered != pcm.size() || in_segments != pcm.size())
      state.SkipWithError("the recorder lost audio");

    double c0 = ThreadCpuSeconds();
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < pcm.size(); at += kChunkBytes)
      pieces.push_back(pcm.substr(at, kChunkBytes));
    benchmark::DoNotOptimize(pieces.data());
    benchmark::ClobberMemory();
    copy_cpu += ThreadCpuSeconds() - c0;
  }
  double audio = static_cast<double>(state.iterations()) * kAudioSeconds;
  state.counters["recorder_ms_per_audio_s"] = recorder_cpu * 1000 / audio;
  state.counters["copy_ms_per_audio_s"] = copy_cpu * 1000 / audio;
  state.counters["ratio"] = copy_cpu > 0 ? recorder_cpu / copy_cpu : 0;
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(Recorder)->Unit(benchmark::kMillisecond)->Iterations(5);

void FinalToPush(benchmark::State& state) {
  const std::size_t transcript_bytes = static_cast<std::size_t>(state.range(0)) * 1024;
  std::chrono::steady_clock::time_point pushed;
  auto host = RecordingHost::Create([&](const std::string& json) {
    benchmark::DoNotOptimize(json.data());
    pushed = std::chrono::steady_clock::now();
  });
  // A transcript of the given size, sentence by sentence.
  TranscriptSegment sentence;
  sentence.Text = "We agreed to move the release to Friday and Alice writes the notes.";
  while (true) {
    auto json = host->StateJson();
    if (json.size() >= transcript_bytes) break;
    host->OnTranscript(sentence);
    sentence.Text[0] = sentence.Text[0] == 'W' ? 'w' : 'W';  // never a repeat of the last piece
  }
  double push_s = 0, bare_s = 0;
  for (auto _ : state) {
    sentence.Text[0] = sentence.Text[0] == 'W' ? 'w' : 'W';
    auto arrived = std::chrono::steady_clock::now();
    host->OnTranscript(sentence);
    push_s += std::chrono::duration<double>(pushed - arrived).count();

    auto state_json = TryParseJson(host->StateJson()).value_or(Json());
    auto b0 = std::chrono::steady_clock::now();
    auto bare = DumpJson(state_json);
    benchmark::DoNotOptimize(bare.data());
    bare_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - b0).count();
  }
  state.counters["push_us"] = push_s * 1e6 / static_cast<double>(state.iterations());
  state.counters["bare_us"] = bare_s * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(FinalToPush)->Arg(1)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
}  // namespace engram

BENCHMARK_MAIN();
