#pragma once
// Per-segment speech-to-text: one recorded WAV segment becomes text through one task of the
// service's WebSocket protocol (speech_protocol.h). Digital silence (no sample beyond
// LevelMeter::kSilencePeak) never reaches the service; anything louder does, however quiet or
// short, since a quiet speaker is not silence (the caller, which knows the meeting's level,
// may hold back more). Failures that may pass (HttpError) are retried five times in all,
// waiting 2, 4, 8 and 16 s between attempts; the rest fail at once (see speech_to_text.h). When
// the connection fails, or the service fails the task after the audio was sent, the audio and
// the error text are kept in the diagnostics folder of the data directory (files 0600 in a
// 0700 folder, the newest 20 pairs).
//
// The settings are read at every call (mode, key, URLs); calls on one instance are independent.

#include <memory>
#include <string>
#include <vector>

#include "meeting/speech_protocol.h"
#include "meeting/speech_to_text.h"

namespace engram {

class ApiSpeechToTextService : public ISpeechToTextService {
 public:
  static constexpr const char* kDiagnosticsFolder = "stt-failures";
  static constexpr int kKeptFailures = 20;

  // A null config reads App::Config() at every call; a blank model is the default meeting
  // speech-to-text model.
  ApiSpeechToTextService(std::shared_ptr<AppConfig> config, std::string model,
                         SpeechToTextOptions options = {});

  std::string TranscribeAsync(const std::string& wav, const std::string& language,
                              const CancellationToken& token) override;
  // With the end time the service gives each sentence.
  std::vector<RecognizedSentence> TranscribeSentencesAsync(const std::string& wav,
                                                           const std::string& language,
                                                           const CancellationToken& token) override;
  // One task, no retry.
  std::string TranscribeOnceAsync(const std::string& wav, const std::string& language,
                                  const CancellationToken& token);

  struct Analysis {
    double seconds = 0;
    int peak = 0;  // largest absolute sample
    int rms = 0;   // root mean square, truncated
    int sample_rate = 16000;
  };
  // Walks the RIFF chunks; a missing format chunk keeps 16000, a data chunk longer than the
  // bytes left is read to the end.
  static Analysis Analyze(const std::string& wav);

  // Writes <stamp>_<index>.wav and .txt into the diagnostics folder and keeps the newest 20
  // pairs. Never throws.
  void SaveFailureDiagnostics(const std::string& wav, int index, const std::string& text) const;
  std::string DiagnosticsDir() const;

  const std::string& Model() const { return model_; }

 private:
  static std::string DescribeAudio(const Analysis& a, std::size_t bytes);
  std::vector<RecognizedSentence> SentencesOnce(const std::string& wav, const std::string& language,
                                                const CancellationToken& token);

  std::shared_ptr<AppConfig> config_;
  std::string model_;
  SpeechToTextOptions options_;
};

}  // namespace engram
