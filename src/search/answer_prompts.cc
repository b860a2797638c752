/*
 * Builds the message lists that are sent to the AI for a single question and for a running chat.
 * Both paths number the records from 1 and format them through ContextLine, so a number in an
 * answer points back to a position in the list the caller passed. A question becomes one system
 * and one user message, with the notes in the user message. A chat puts its notes and extra
 * instructions into the system message and lets the history follow unchanged. Nothing is shortened
 * here, so the caller decides how much text is sent.
 */
#include "search/answer_prompts.h"

#include "ai/ai_service.h"
#include "util/text.h"

namespace engram {
namespace {

// Context lines. The opening delimiter and the title separator are shared by ask and chat.
constexpr const char* kLineOpen = "[";
// The opening and closing parts give "[1] ", the same form that the ask instruction tells the AI
// to cite, so the two must change together.
constexpr const char* kLineClose = "] ";
constexpr const char* kDateSeparator = " | ";
constexpr const char* kTitleSeparator = SearchService::kTitleSeparator;
constexpr const char* kLineSeparator = "\n\n";
// Local wall-clock time: the AI is always shown the user's own time.
constexpr const char* kContextDatePattern = "%Y-%m-%d %H:%M";

constexpr const char* kAskInstruction =
    "You answer questions about the user's own notes. Use only the numbered notes you are given, "
    "cite them by their numbers like [1], and say so plainly when they do not hold the answer. "
    "Answer in the language of the question.";
// This note and the cautious one start with a space because they are appended straight to the
// instruction.
constexpr const char* kConfidentNote = " The notes match the question well: answer directly.";
constexpr const char* kCautiousNote =
    " The notes may match the question only loosely: answer carefully and point out what is "
    "uncertain.";
constexpr const char* kAskLeadIn = "Question: ";
constexpr const char* kAskMiddle = "\n\nNotes:\n";

// The chat route takes the [[remember: ...]] marker out of the answer and stores its text.
constexpr const char* kChatInstruction =
    "You are the user's personal memory assistant. Talk with them naturally and use their notes "
    "below when they help; do not invent notes that are not there. When the user asks you to "
    "remember or note something new, put it once in your answer as [[remember: the note to save]]; "
    "it is saved as a new note and the marker is removed before the user reads your answer.";
constexpr const char* kProactiveInstruction =
    " When a note suggests something the user may have forgotten or should follow up on, mention "
    "it briefly.";
constexpr const char* kChatContextHeading = "The user's notes:\n";
constexpr const char* kExtraLeadIn = "\n\nAdditional instructions:\n";
// Marks where the added text ends, so that the AI can tell it from the instructions around it.
constexpr const char* kExtraClosing = "\n(end of additional instructions)";

// With a date, record 2 gives "[2] 2030-01-05 09:30 | " and then the title, the separator and the
// text; without one, the title follows "[2] " directly.
std::string ContextLine(std::size_t number, const Item& item, const std::string& text,
                        bool with_date) {
  std::string line = kLineOpen;
  line += std::to_string(number);
  line += kLineClose;
  if (with_date) {
    line += FormatLocal(item.CreatedAt, kContextDatePattern);
    line += kDateSeparator;
  }
  line += item.Title;
  line += kTitleSeparator;
  line += text;
  return line;
}

}  // namespace

std::vector<ChatMessage> AnswerPrompts::ForAsk(
    const std::string& question, const std::vector<Item>& sources,
    const std::unordered_map<std::string, SearchService::ChunkMatch>& best_chunks, bool confident) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const Item& item = sources[i];
    std::string text;
    if (auto b = best_chunks.find(item.Id); b != best_chunks.end()) text = b->second.Text;
    // Reached when the record has no best chunk or its chunk text is empty. If content and summary
    // are empty too, the line still appears with its title, which keeps the numbering in step with
    // sources.
    if (text.empty()) text = item.Content.empty() ? item.Summary : item.Content;
    lines.push_back(ContextLine(i + 1, item, text, true));
  }
  std::vector<ChatMessage> messages;
  messages.push_back({AiService::kRoleSystem,
                      std::string(kAskInstruction) + (confident ? kConfidentNote : kCautiousNote)});
  messages.push_back(
      {AiService::kRoleUser, kAskLeadIn + question + kAskMiddle + Join(lines, kLineSeparator)});
  return messages;
}

std::vector<ChatMessage> AnswerPrompts::ForChat(const std::vector<ChatMessage>& history,
                                                const std::vector<Item>& context, bool proactive,
                                                const std::optional<std::string>& extra_system) {
  std::string system = kChatInstruction;
  if (proactive) system += kProactiveInstruction;
  // Without records the heading is left out as well, so the AI does not see an empty list of
  // notes.
  if (!context.empty()) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < context.size(); ++i)
      lines.push_back(ContextLine(i + 1, context[i], context[i].Content, false));
    system += kLineSeparator;
    system += kChatContextHeading + Join(lines, kLineSeparator);
  }
  if (extra_system && !IsBlank(*extra_system)) {
    system += kExtraLeadIn;
    system += *extra_system;
    system += kExtraClosing;
  }

  std::vector<ChatMessage> messages;
  // One place more than the history, for the system message that has to come first.
  messages.reserve(history.size() + 1);
  messages.push_back({AiService::kRoleSystem, std::move(system)});
  messages.insert(messages.end(), history.begin(), history.end());
  return messages;
}

}  // namespace engram
