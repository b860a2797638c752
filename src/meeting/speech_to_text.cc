/*
 * Supplies the default sentence list for clients that only return whole text: one trimmed entry
 * per non-blank line, with no end times.
 */
#include "meeting/speech_to_text.h"

#include "util/text.h"

namespace engram {

std::vector<RecognizedSentence> ISpeechToTextService::TranscribeSentencesAsync(
    const std::string& wav, const std::string& language, const CancellationToken& token) {
  std::vector<RecognizedSentence> sentences;
  for (const auto& line : Split(TranscribeAsync(wav, language, token), '\n'))
    if (!IsBlank(line)) sentences.push_back({Trim(line), std::nullopt});
  return sentences;
}

}  // namespace engram
