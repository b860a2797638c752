/*
 * Turns a WAV recording into recognized sentences by running one task over a WebSocket: connect,
 * start the task, send the whole recording, then collect result events until the task finishes or
 * fails. The sentence-level entry point first checks that AI is on, skips silent audio and repeats
 * failed attempts after configured waits; the single-attempt entry point goes straight to the
 * exchange. Both text variants join the same sentence list. The exception type steers the control
 * flow: HttpError means another attempt may help, InvalidOperation ends the call. Failed
 * connections and failed tasks also leave the audio and a note on disk, pruned to a fixed number.
 */
#include "meeting/api_speech_to_text_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

#include "ai/ai_service.h"
#include "meeting/level_meter.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "util/error.h"
#include "util/files.h"
#include "util/instant.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {

namespace {

constexpr const char* kAiDisabled =
    "Speech-to-text needs the AI service: turn on the proxy or set an API key.";
constexpr const char* kStartFailedPrefix = "Speech-to-text task failed to start: ";
constexpr const char* kTaskFailedPrefix = "Speech-to-text task failed: ";
constexpr const char* kClosedWhileReading =
    "the speech-to-text service closed the connection before the task finished";

// Reads four bytes as a little-endian number: 80 3E 00 00 gives 0x3E80, or 16000. There is no
// bounds check, so the caller must ensure that at + 4 lies within the string. The casts through
// unsigned char keep bytes from 0x80 up from being sign-extended over the higher ones.
std::uint32_t U32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

bool ContainsIgnoringCase(const std::string& haystack, const std::string& needle) {
  auto lower = [](std::string s) {
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char first.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(haystack).find(lower(needle)) != std::string::npos;
}

std::shared_ptr<AppConfig> ConfigOrApp(const std::shared_ptr<AppConfig>& config) {
  return config ? config : App::Config();
}

}  // namespace

ApiSpeechToTextService::ApiSpeechToTextService(std::shared_ptr<AppConfig> config, std::string model,
                                               SpeechToTextOptions options)
    : config_(std::move(config)),
      model_(IsBlank(model) ? std::string(Settings::kDefaultMeetingSttModel) : std::move(model)),
      options_(std::move(options)) {}

// Walks the RIFF chunks to find the sample rate and the samples, then measures loudness and
// length. Each 16-bit value counts as one sample, so the length holds for mono 16-bit audio. Input
// that is too short or has no usable data chunk returns early with the measurements not filled in.
ApiSpeechToTextService::Analysis ApiSpeechToTextService::Analyze(const std::string& wav) {
  Analysis a;
  if (wav.size() < 44) return a;
  // The first chunk follows the 12-byte RIFF/WAVE header.
  std::size_t offset = 12;
  std::size_t data_start = 0, data_length = 0;
  bool found = false;
  while (offset + 8 <= wav.size()) {
    std::string id = wav.substr(offset, 4);
    auto size = static_cast<std::int32_t>(U32(wav, offset + 4));
    // A size of 2^31 or more turns negative in the cast; stopping here keeps it from being widened
    // into a huge offset.
    if (size < 0) return a;
    if (id == "fmt " && offset + 16 + 4 <= wav.size() &&
        offset + 8 + static_cast<std::size_t>(size) >= offset + 16)
      a.sample_rate = static_cast<int>(static_cast<std::int32_t>(U32(wav, offset + 12)));
    if (id == "data") {
      data_start = offset + 8;
      // The header may claim more data than the string holds, so the length is cut to the bytes
      // really present; the sample loop relies on this to stay in bounds.
      data_length = std::min<std::size_t>(static_cast<std::size_t>(size),
                                          wav.size() - std::min(wav.size(), data_start));
      found = true;
      break;
    }
    // Chunks are padded to an even length that their size field does not include: a 5-byte chunk
    // advances the offset by 8 + 5 + 1 = 14.
    offset += 8 + static_cast<std::size_t>(size) + (size % 2);
  }
  if (!found || data_length < 2) return a;
  std::size_t samples = data_length / 2;
  std::int64_t peak = 0;
  long double sum = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    std::size_t at = data_start + 2 * i;
    auto s = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(static_cast<unsigned char>(wav[at])) |
        static_cast<std::uint16_t>(static_cast<unsigned char>(wav[at + 1])) << 8);
    // Widened before negating, because -32768 has no positive counterpart in 16 bits; the peak can
    // therefore reach 32768.
    std::int64_t v = s < 0 ? -static_cast<std::int64_t>(s) : s;
    peak = std::max(peak, v);
    sum += static_cast<long double>(v) * v;
  }
  a.peak = static_cast<int>(peak);
  // At least two data bytes were required above, so samples is 1 or more and the division is
  // defined.
  a.rms = static_cast<int>(std::sqrt(static_cast<double>(sum / samples)));
  a.seconds = a.sample_rate > 0 ? static_cast<double>(samples) / a.sample_rate : 0;
  return a;
}

namespace {

// One sentence a line, so that each keeps a line of its own in the transcript.
std::string Lines(const std::vector<RecognizedSentence>& sentences) {
  std::string text;
  for (const auto& s : sentences) {
    if (!text.empty()) text += '\n';
    text += s.text;
  }
  return text;
}

}  // namespace

std::string ApiSpeechToTextService::TranscribeAsync(const std::string& wav,
                                                    const std::string& language,
                                                    const CancellationToken& token) {
  return Lines(TranscribeSentencesAsync(wav, language, token));
}

// Makes a single attempt, without the check that AI is on, the silence test or the retries of
// TranscribeAsync.
std::string ApiSpeechToTextService::TranscribeOnceAsync(const std::string& wav,
                                                        const std::string& language,
                                                        const CancellationToken& token) {
  return Lines(SentencesOnce(wav, language, token));
}

std::vector<RecognizedSentence> ApiSpeechToTextService::TranscribeSentencesAsync(
    const std::string& wav, const std::string& language, const CancellationToken& token) {
  if (!ConfigOrApp(config_)->Snapshot()->AiEnabled()) throw InvalidOperation(kAiDisabled);
  if (wav.size() < 44) return {};
  auto a = Analyze(wav);
  std::string values = DescribeAudio(a, wav.size());
  // Silence yields an empty result, not an error, and no connection is opened for it.
  if (a.peak <= LevelMeter::kSilencePeak) {
    LogInfo("STT skipped silence: " + values);
    return {};
  }
  LogInfo("STT segment: " + values);
  // One attempt more than there are waits: with two waits, n runs over 0, 1 and 2, and
  // retry_waits[n - 1] is slept before attempts 1 and 2.
  const int attempts = static_cast<int>(options_.retry_waits.size()) + 1;
  for (int n = 0;; ++n) {
    if (n > 0) {
      auto wait = options_.retry_waits[static_cast<std::size_t>(n - 1)];
      LogInfo("STT retry " + std::to_string(n) + "/" + std::to_string(attempts - 1) + " in " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
              " s");
      // The wait ends early on cancellation, which is reported as such and not as the failure of
      // the last attempt.
      if (!token.SleepFor(wait)) throw OperationCancelled();
    }
    try {
      return SentencesOnce(wav, language, token);
    } catch (const HttpError&) {
      // Only HttpError gets this far; refused credentials and final task errors are thrown as
      // InvalidOperation and leave the loop at once. The last attempt's error is passed on
      // unchanged.
      if (n + 1 >= attempts || token.IsCancellationRequested()) throw;
    }
  }
}

// Builds the log text, for example "1.50 s, peak 900, rms 210, 16000 Hz, 48044 bytes". The byte
// count is that of the whole WAV, header included.
std::string ApiSpeechToTextService::DescribeAudio(const Analysis& a, std::size_t bytes) {
  char seconds[32], rms[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", a.seconds);
  std::snprintf(rms, sizeof rms, "%d", a.rms);
  return std::string(seconds) + " s, peak " + std::to_string(a.peak) + ", rms " + rms + ", " +
         std::to_string(a.sample_rate) + " Hz, " + std::to_string(bytes) + " bytes";
}

// One complete exchange. Endpoint, task id and socket are made anew on each call, so a retry
// shares nothing with the failed attempt and picks up the endpoint as it resolves then.
std::vector<RecognizedSentence> ApiSpeechToTextService::SentencesOnce(
    const std::string& wav, const std::string& language, const CancellationToken& token) {
  auto config = ConfigOrApp(config_);
  auto endpoint = speech::ResolveEndpoint(*config);
  std::string task_id = speech::NewTaskId();
  auto socket = speech::NewSocket(options_);
  LogInfo("STT connect " + endpoint.url + " model " + model_ + " task " + task_id.substr(0, 8));
  // Closes the socket on every way out, including the exceptions thrown below.
  struct Closer {
    std::shared_ptr<WebSocketClient> socket;
    ~Closer() { socket->Close(speech::kCloseReason); }
  } closer{socket};
  try {
    socket->Connect(endpoint.url, speech::ConnectionHeaders(endpoint.credential), token);
  } catch (const OperationCancelled&) {
    // Rethrown ahead of the general handler, which would otherwise save a cancellation as a
    // failure and turn it into a retryable HttpError.
    throw;
  } catch (const WebSocketHandshakeRejected& e) {
    SaveFailureDiagnostics(wav, 0, std::string("connect failed: ") + e.what());
    // Repeating the call with the same credentials would not help, so 401 and 403 become
    // InvalidOperation, which the retry loop does not catch.
    if (e.Status() == 401 || e.Status() == 403)
      throw InvalidOperation(std::string("The speech-to-text service refused the credentials: ") +
                             e.what());
    throw HttpError(std::string("Could not connect to the speech-to-text service: ") + e.what(),
                    false);
  } catch (const std::exception& e) {
    SaveFailureDiagnostics(wav, 0, std::string("connect failed: ") + e.what());
    throw HttpError(std::string("Could not connect to the speech-to-text service: ") + e.what(),
                    false);
  }

  auto a = Analyze(wav);
  speech::SendJson(
      *socket, speech::RunTask(task_id, model_, speech::kFormatWav, a.sample_rate, language, false),
      token);
  // The audio is written only after the service has confirmed the start, and the finish message
  // only after the audio.
  speech::WaitTaskStarted(*socket, options_.start_timeout, kStartFailedPrefix, true, token);
  socket->Write(wav, true, token);
  speech::SendJson(*socket, speech::FinishTask(task_id), token);

  // Keyed by sentence index, so the result comes out in index order even if events arrive in
  // another, and a repeated index replaces the earlier text.
  std::map<int, RecognizedSentence> sentences;
  for (;;) {
    speech::Event e;
    try {
      // The time-out is handed to each receive anew; it does not limit the task as a whole.
      e = speech::ReceiveEvent(*socket, options_.result_timeout, token);
    } catch (const WebSocketClosed&) {
      throw HttpError(kClosedWhileReading, false);
    }
    speech::RequireEventName(e);
    // Events naming another task are skipped; one without a task id is taken as ours.
    if (!e.task_id.empty() && e.task_id != task_id) continue;
    if (e.name == speech::kResultGenerated) {
      auto s = speech::ReadSentence(*e.message);
      // Interim results, marked as not ended, are dropped. A sentence without that mark counts as
      // final.
      if (!s || (s->end && !*s->end)) continue;
      // Without an index the sentence goes after those stored: with two stored it gets 3.
      int index = s->index ? *s->index : static_cast<int>(sentences.size()) + 1;
      if (!s->text.empty()) sentences[index] = RecognizedSentence{s->text, s->end_ms};
    } else if (e.name == speech::kTaskFinished) {
      break;
    } else if (e.name == speech::kTaskFailed) {
      std::string detail = e.error_code + speech::kCodeSeparator + e.error_message;
      SaveFailureDiagnostics(wav, 0, std::string("task failed: ") + detail);
      // An error code containing one of the final codes, in any letter case, ends the call; other
      // task failures become HttpError and may be retried.
      for (const char* final_code : speech::kFinalErrorCodes)
        if (ContainsIgnoringCase(e.error_code, final_code))
          throw InvalidOperation(kTaskFailedPrefix + detail);
      throw HttpError(kTaskFailedPrefix + detail, false);
    }
  }
  std::vector<RecognizedSentence> out;
  for (auto& [index, piece] : sentences) {
    // Sentences that are only white space pass the earlier empty check, so they are trimmed and
    // dropped here.
    piece.text = Trim(piece.text);
    if (!piece.text.empty()) out.push_back(std::move(piece));
  }
  return out;
}

std::string ApiSpeechToTextService::DiagnosticsDir() const {
  if (!options_.diagnostics_dir.empty()) return options_.diagnostics_dir;
  return (fs::path(App::DataDir()) / kDiagnosticsFolder).string();
}

// Keeps the audio and the reason under a common file stem, then prunes old pairs. Exceptions are
// logged and not passed on, so trouble with the disk cannot replace the speech error the caller is
// about to throw.
void ApiSpeechToTextService::SaveFailureDiagnostics(const std::string& wav, int index,
                                                    const std::string& text) const {
  try {
    fs::path dir = DiagnosticsDir();
    EnsurePrivateDirectory(dir, 0700);
    ::chmod(dir.c_str(), 0700);
    auto now = NowUtc();
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    char millis[8];
    // Zero-padded so that names sort by time within a second: 7 ms becomes 007 and comes before
    // 012.
    std::snprintf(millis, sizeof millis, "%03d", static_cast<int>(ms));
    std::string stamp = FormatLocal(now, "%Y%m%d-%H%M%S") + millis;
    std::string stem = stamp + "_" + std::to_string(index);
    WriteFileAtomic(dir / (stem + ".wav"), wav, 0600);
    WriteFileAtomic(dir / (stem + ".txt"), text, 0600);

    std::vector<std::pair<fs::file_time_type, fs::path>> audio;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".wav") continue;
      std::error_code ec;
      auto t = fs::last_write_time(entry.path(), ec);
      if (!ec) audio.emplace_back(t, entry.path());
    }
    std::sort(audio.begin(), audio.end(), [](const auto& x, const auto& y) {
      // Newest first; equal file times are settled by the name, which begins with the time stamp.
      return x.first != y.first ? x.first > y.first : x.second.filename() > y.second.filename();
    });
    // The recordings decide what goes: each one past the first kKeptFailures is removed with its
    // note. Removal errors are ignored, as a file may already be gone.
    for (std::size_t i = kKeptFailures; i < audio.size(); ++i) {
      std::error_code ec;
      fs::remove(audio[i].second, ec);
      fs::path note = audio[i].second;
      note.replace_extension(".txt");
      fs::remove(note, ec);
    }
    LogInfo("STT failure kept: " + stem + " (" + std::to_string(wav.size()) + " bytes)");
  } catch (const std::exception& e) {
    LogInfo(std::string("STT failure could not be kept: ") + e.what());
  }
}

}  // namespace engram
