#pragma once
// What the AI is sent to answer a question or a chat message: an instruction and the user's
// records as numbered context lines ("[n] " then, for a question, the local date and time
// and " | ", then the title, a line break and the text).

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "search/search_service.h"
#include "storage/item.h"

namespace engram {

struct ChatMessage;

class AnswerPrompts {
 public:
  // The instruction (which says whether the sources match the question well) and the
  // question with its sources, numbered in the given order. A source is given by its best
  // chunk, else by its content, else by its summary.
  static std::vector<ChatMessage> ForAsk(
      const std::string& question, const std::vector<Item>& sources,
      const std::unordered_map<std::string, SearchService::ChunkMatch>& best_chunks,
      bool confident);
  // One system message (the chat instruction, the proactive note when it is on, the context
  // records numbered in the given order with their content, and the extra instructions when
  // they are not blank) followed by the whole history.
  static std::vector<ChatMessage> ForChat(const std::vector<ChatMessage>& history,
                                          const std::vector<Item>& context, bool proactive,
                                          const std::optional<std::string>& extra_system);
};

}  // namespace engram
