// Meeting recording: CPU per second of audio.
//
// StreamingClient: one minute of 16 kHz mono PCM in 120 ms chunks pushed through the live
// speech-to-text client (ApiStreamingSpeechToText) to the stand-in service on loopback, from the
// start of the task to the end of its stop. The client's CPU is the process's CPU minus what the
// stand-in's connection thread spent. Beside it, in the same iteration, a plain copy of the same
// PCM bytes chunk by chunk. Counters: client_ms_per_audio_s, copy_ms_per_audio_s, ratio.

#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "accounts/auth_service.h"
#include "doubles/fake_stt_server.h"
#include "meeting/api_streaming_speech_to_text.h"
#include "settings/app_config.h"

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

}  // namespace
}  // namespace engram

BENCHMARK_MAIN();
