// Collected messages become records: one capture per new message, processed like a typed one.

#include <algorithm>

#include "memory/collected_message.h"
#include "memory/memory_service.h"
#include "storage/db.h"
#include "storage/item.h"
#include "storage/item_repository.h"
#include "util/crypto.h"
#include "util/text.h"
#include "vectors/vector_store.h"

namespace engram {
namespace {

// Turns a batch of collected messages into stored records. IngestMessages runs the batch in order,
// builds an Item from each message through the MessageTo... helpers, and either updates a stored
// meeting record at once or queues the item for one bulk insert. The ids of inserted and updated
// records then go to ProcessStoredRecords, or back to the caller. MessageKey ties a record to its
// source, and MessageRecordId derives the id from that key and the owner, so ingesting a message
// again yields the same id.
constexpr const char* kSenderLabel = "From: ";
constexpr const char* kRecipientLabel = "To: ";
constexpr std::size_t kMaxMessageTags = 8;
constexpr std::size_t kMaxTodoLength = 200;
// A to-do taken from a message ends before the first of these.
constexpr std::string_view kTodoStops[] = {"\n", ";", "!", "?",
                                           "\xE3\x80\x82" /* U+3002 ideographic full stop */};

bool HasText(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

std::string MemoryService::MessageKey(const CollectedMessage& message) {
  return message.Source + VectorStore::kIdSeparator + message.SourceId;
}

// The first 32 hex digits (128 bits) of a SHA-256 over owner, separator and key. The same message
// under two owners gets two ids; a missing owner hashes like an empty one.
std::string MemoryService::MessageRecordId(const std::optional<std::string>& user_id,
                                           std::string_view message_key) {
  std::string input = user_id.value_or(std::string());
  input += VectorStore::kIdSeparator;
  input += message_key;
  return Sha256Hex(input).substr(0, 32);
}

// Subject "Hi", sender "Ann" and body "Lunch?" give "Hi", "From: Ann" and "Lunch?" on three lines;
// empty parts leave no blank line.
std::string MemoryService::MessageToContent(const CollectedMessage& message) {
  std::vector<std::string> headers;
  if (HasText(message.From)) headers.push_back(kSenderLabel + *message.From);
  if (HasText(message.To)) headers.push_back(kRecipientLabel + *message.To);
  std::vector<std::string> parts;
  if (!message.Subject.empty()) parts.push_back(message.Subject);
  if (!headers.empty()) parts.push_back(Join(headers, "\n"));
  if (!message.Body.empty()) parts.push_back(message.Body);
  std::string content = Trim(Join(parts, "\n"));
  if (!content.empty()) return content;
  // Reached when trimming leaves nothing: a subject of spaces is kept as it is, and only an empty
  // one gives the fixed text.
  return message.Subject.empty() ? std::string(kEmptyMessageContent) : message.Subject;
}

std::vector<std::string> MemoryService::MessageToTags(const CollectedMessage& message) {
  std::vector<std::string> candidates = message.Tags;
  const auto& types = MessageTypeLabels();
  if (auto it = types.find(message.Type); it != types.end() && !it->second.empty())
    candidates.push_back(it->second);
  const auto& categories = MessageCategoryLabels();
  if (auto it = categories.find(message.Category); it != categories.end() && !it->second.empty()) {
    candidates.push_back(it->second);
  }
  std::vector<std::string> tags;
  for (auto& t : candidates) {
    // The message's own tags come first, so eight distinct ones leave no room for the type and
    // category labels.
    if (tags.size() >= kMaxMessageTags) break;
    if (t.empty() || std::find(tags.begin(), tags.end(), t) != tags.end()) continue;
    tags.push_back(std::move(t));
  }
  return tags;
}

std::optional<std::string> MemoryService::MessageToTodo(const CollectedMessage& message) {
  if (message.Category != MessageCategory::kTodo) return std::nullopt;
  std::string text = Trim(IsBlank(message.Subject) ? message.Body : message.Subject);
  if (text.empty()) return std::nullopt;
  // Stop characters in front ("!Call Bob; then buy milk") open the text; the first one after
  // it ends the to-do.
  for (bool stripped = true; stripped;) {
    // Another pass runs after any strip, since removing one stop can expose an earlier one in the
    // list: "!;Call Bob" loses "!" in the first pass and ";" in the second.
    stripped = false;
    for (std::string_view stop : kTodoStops) {
      if (text.starts_with(stop)) {
        text = Trim(std::string_view(text).substr(stop.size()));
        stripped = true;
      }
    }
  }
  std::size_t cut = std::string::npos;
  // npos is the largest size_t, so a stop that is not found never wins the minimum.
  for (std::string_view stop : kTodoStops) cut = std::min(cut, text.find(stop));
  if (cut != std::string::npos) text = Trim(std::string_view(text).substr(0, cut));
  // Empty here means the text was nothing but stops, such as "?!".
  if (text.empty()) return std::nullopt;
  return Truncate(text, kMaxTodoLength);
}

MemoryService::MessageIngest MemoryService::IngestMessages(
    const std::vector<CollectedMessage>& messages, const std::string& owner,
    bool start_processing) {
  MessageIngest done;
  std::vector<std::string>& to_process = done.to_process;
  std::vector<Item> new_items;
  for (const CollectedMessage& m : messages) {
    // Each message goes to the account signed in when it is stored, or waits.
    if (CurrentOwnerId() != owner || repo_->ScopeUserId() != owner) break;
    // The loop breaks instead of skipping ahead, so handled is the length of the batch's finished
    // front part. It equals inserted + updated + skipped at the end.
    ++done.handled;
    if (m.Category == MessageCategory::kDiscard) {
      ++done.skipped;
      continue;
    }
    const std::string key = MessageKey(m);
    Item item;
    item.Id = MessageRecordId(owner, key);
    item.Title = kPlaceholderTitle;
    item.Content = MessageToContent(m);
    item.Tags = MessageToTags(m);
    item.Todo = MessageToTodo(m);
    item.Status = kStatusPending;
    item.CreatedAt = Db::Floor(m.OccurredAt);
    item.UpdatedAt = Db::Floor(Now());
    item.Origin = !m.Source.empty() ? m.Source : std::string(MessageTypeName(m.Type));
    item.SourceId = key;
    item.UserId = owner;
    // A meeting file can change after it was collected: its record follows it.
    if (m.Type == MessageType::kMeeting) {
      if (std::optional<Item> stored = repo_->GetBySource(key)) {
        const auto& edited = stored->EditedFields;
        // A body the user has edited wins over the changed file.
        if (stored->Content == item.Content ||
            std::find(edited.begin(), edited.end(), "content") != edited.end()) {
          ++done.skipped;
          continue;
        }
        // Only the content is replaced; the title, tags and to-do built above are dropped with
        // item.
        stored->Content = item.Content;
        repo_->UpsertBySource(*stored);
        ++done.updated;
        to_process.push_back(stored->Id);
        continue;
      }
    }
    new_items.push_back(std::move(item));
  }
  // One transaction for the new records: a commit (and its sync to disk) per message would
  // cost far more than storing them.
  const std::vector<bool> inserted = repo_->InsertManyIfAbsent(new_items);
  // inserted is read by index, so it must match new_items in order and length.
  for (std::size_t i = 0; i < new_items.size(); ++i) {
    if (inserted[i]) {
      ++done.inserted;
      to_process.push_back(new_items[i].Id);
    } else {
      ++done.skipped;
    }
  }
  InvalidateSearchCache();
  if (start_processing) {
    ProcessStoredRecords(to_process);
    // Emptied so that the caller does not start the same records again; without start_processing
    // the ids stay for the caller to pass on.
    to_process.clear();
  }
  return done;
}

void MemoryService::ProcessStoredRecords(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    // id is captured by copy because IngestMessages clears the list right after this call.
    StartAiWork([id](MemoryService& self) { self.ProcessAsync(id, self.stop_.Token()); });
  }
}

}  // namespace engram
