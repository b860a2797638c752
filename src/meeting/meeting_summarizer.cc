/*
 * Turns a transcript into one chat request, a fixed system instruction followed by a user message,
 * and returns the reply as the summary. The user message takes one of two forms, depending on
 * whether a previous summary is given.
 */
#include "meeting/meeting_summarizer.h"

#include "ai/ai_service.h"
#include "util/text.h"

namespace engram {
namespace {

constexpr const char* kPreviousLead = "Summary of the meeting so far:\n";
constexpr const char* kTranscriptAfterPrevious = "\n\nFull transcript so far:\n";
constexpr const char* kUpdateTail =
    "\n\nUpdate the summary so that it covers the whole transcript.";
constexpr const char* kTranscriptLead = "Summarize this meeting transcript:\n";

}  // namespace

const char* MeetingSummarizer::SystemInstruction() {
  return "You summarize meeting transcripts. Answer in Markdown, in the language of the "
         "transcript, "
         "in this shape:\n"
         "Topic: <the meeting's topic in a few words, at most 40 characters>\n"
         "## Summary\n<the main points, as a short list>\n"
         "## Decisions\n<decisions taken, as a list>\n"
         "## todo\n<action items, one per line, with the person responsible when named>\n"
         "Write \"None\" where a section has nothing. The transcript comes from speech recognition "
         "and may contain errors; do not invent facts that are not in it.";
}

MeetingSummarizer::MeetingSummarizer(std::shared_ptr<AiService> ai) : ai_(std::move(ai)) {}

std::string MeetingSummarizer::BuildUserMessage(
    const std::string& transcript, const std::optional<std::string>& previous_summary) {
  // The test is for presence, not content. With previous summary A and transcript B, the message
  // holds the first lead, A, the second lead, B and the request to update; the transcript is sent
  // whole here too, so the model can correct the earlier summary against it.
  if (previous_summary)
    return kPreviousLead + *previous_summary + kTranscriptAfterPrevious + transcript + kUpdateTail;
  return kTranscriptLead + transcript;
}

std::string MeetingSummarizer::SummarizeAsync(const std::string& transcript,
                                              const std::optional<std::string>& previous_summary,
                                              const CancellationToken& token) {
  // ai_ may be null, which counts as the AI being off.
  if (!ai_ || !ai_->Enabled()) return "";
  if (IsBlank(transcript)) return "";
  std::vector<ChatMessage> messages{
      {AiService::kRoleSystem, SystemInstruction()},
      {AiService::kRoleUser, BuildUserMessage(transcript, previous_summary)},
  };
  return ai_->ChatAsync(messages, false, token);
}

}  // namespace engram
