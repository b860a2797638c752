#pragma once
// Turns a meeting's transcript (with the previous summary, when there is one) into summary
// text with one chat request to the AI service.

#include <memory>
#include <optional>
#include <string>

#include "util/cancellation.h"

namespace engram {

class AiService;

// What the meeting-notes session asks of a summarizer; any thread.
class IMeetingSummarizer {
 public:
  virtual ~IMeetingSummarizer() = default;
  // The summary text, or "" when nothing was sent. Failures of the request reach the caller.
  virtual std::string SummarizeAsync(const std::string& transcript,
                                     const std::optional<std::string>& previous_summary,
                                     const CancellationToken& token) = 0;
};

class MeetingSummarizer final : public IMeetingSummarizer {
 public:
  // Asks for Markdown whose "Topic:" line and to-do section the meeting note's title rules read.
  static const char* SystemInstruction();

  explicit MeetingSummarizer(std::shared_ptr<AiService> ai);

  // "" without a request when the AI is off or the transcript is blank. A previous summary
  // (even an empty one) is sent before the transcript so the summary grows rather than restarts.
  std::string SummarizeAsync(const std::string& transcript,
                             const std::optional<std::string>& previous_summary,
                             const CancellationToken& token) override;
  // The user message for these inputs.
  static std::string BuildUserMessage(const std::string& transcript,
                                      const std::optional<std::string>& previous_summary);

 private:
  std::shared_ptr<AiService> ai_;
};

}  // namespace engram
