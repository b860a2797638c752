#pragma once
// One message gathered by the collector from an outside source (a meeting-notes file, a text
// message dropped into a folder), the analyzer's verdict on it, and the labels that turn its
// kind and category into record tags.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/instant.h"

namespace engram {

// What kind of message it is. Names (MessageTypeName) become tag texts and, for a message
// without a source, the record's origin.
enum class MessageType : int {
  kUnknown = 0,  // the initial value; no source yields it
  kMeeting = 1,  // a file of the meeting-notes folder
  kSms = 2,      // a text message of the SMS drop folder
  kEmail = 3,
  kChat = 4,  // yielded by no source; classified like a meeting note
};

enum class MessageStatus : int { kNew = 0 };

// The analyzer's verdict.
enum class MessageCategory : int {
  kUnclassified = 0,
  kTodo = 1,  // asks for something to be done; the record gets a to-do
  kAppointment = 2,
  kDiscard = 3,  // advertising and one-time codes: a text message never becomes a record
  kFinance = 4,
  kDelivery = 5,
  kNotes = 6,   // a meeting note (or chat) that no keyword group claims
  kNotice = 7,  // yielded by nothing
  kFamily = 8,
};

std::string_view MessageTypeName(MessageType type);

struct CollectedMessage {
  std::string Id;  // a new random id, like a capture's
  MessageType Type = MessageType::kUnknown;
  std::string Source;    // the name of the source that yielded it
  std::string SourceId;  // its identity within that source
  std::optional<std::string> From;
  std::optional<std::string> To;
  std::string Subject;
  std::string Body;
  Instant OccurredAt = ZeroInstant();
  Instant CollectedAt;  // now, at construction
  MessageStatus Status = MessageStatus::kNew;
  std::vector<std::string> Attachments;
  MessageCategory Category = MessageCategory::kUnclassified;
  std::vector<std::string> Tags;
  std::map<std::string, std::vector<std::string>> Entities;  // entity kind -> values
  std::map<std::string, std::string> Metadata;

  CollectedMessage();
};

struct AnalysisResult {
  MessageCategory Category = MessageCategory::kUnclassified;
  double Confidence = 0;
  std::vector<std::string> Tags;
  std::map<std::string, std::vector<std::string>> Entities;
  // With the discard category, the rule that matched, for the log: never the message's own
  // text (a one-time code is a secret). Empty otherwise.
  std::string DiscardRule;
};

// The tag each message type adds to its record (every type has one).
const std::map<MessageType, std::string>& MessageTypeLabels();
// The tag each category adds to its record; the unclassified and discard categories have none.
// The to-do category's label is the record list's to-do filter word.
const std::map<MessageCategory, std::string>& MessageCategoryLabels();

// The prefix of the meeting-notes source's name, before its folder.
inline constexpr std::string_view kMeetingSourcePrefix = "meeting:";
// The prefix of the SMS source's name; the word "message" in it makes the records collected
// messages (Item::ResolveSourceType).
inline constexpr std::string_view kSmsSourcePrefix = "sms-message:";

}  // namespace engram
