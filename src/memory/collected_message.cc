/*
 * Supplies fixed texts for message kinds and categories: plain names through a switch, and tag
 * labels through two maps built on first use and then shared by reference. Some labels are taken
 * from the memory service's vocabulary and the record list's filter word instead of being spelled
 * again here.
 */
#include "memory/collected_message.h"

#include "memory/memory_service.h"
#include "storage/item_repository.h"
#include "util/crypto.h"

namespace engram {

CollectedMessage::CollectedMessage() : Id(NewGuid()), CollectedAt(NowUtc()) {}

std::string_view MessageTypeName(MessageType type) {
  switch (type) {
    case MessageType::kUnknown:
      return "unknown";
    case MessageType::kMeeting:
      return "meeting";
    case MessageType::kSms:
      return "sms";
    case MessageType::kEmail:
      return "email";
    case MessageType::kChat:
      return "chat";
  }
  // Reached by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

const std::map<MessageType, std::string>& MessageTypeLabels() {
  static const std::map<MessageType, std::string> labels{
      {MessageType::kUnknown, "message"},
      {MessageType::kMeeting, MemoryService::TagVocabulary()[4]},  // the meeting category
      {MessageType::kSms, "sms"},
      {MessageType::kEmail, "email"},
      {MessageType::kChat, "chat"},
  };
  return labels;
}

// Has no entry for kUnclassified or kDiscard, so look categories up with find; at would throw for
// those two.
const std::map<MessageCategory, std::string>& MessageCategoryLabels() {
  static const std::map<MessageCategory, std::string> labels{
      {MessageCategory::kTodo, ItemRepository::kTodoFilter},
      {MessageCategory::kAppointment, "appointment"},
      {MessageCategory::kFinance, "finance"},
      {MessageCategory::kDelivery, "delivery"},
      {MessageCategory::kNotes, MemoryService::TagVocabulary()[2]},
      {MessageCategory::kNotice, "notice"},
      {MessageCategory::kFamily, "family"},
  };
  return labels;
}

}  // namespace engram
