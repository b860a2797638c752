#pragma once
// The chat routes: a conversation answered from the user's own records and kept in the synced
// chat history, the history itself and its clearing. Chat also captures: a marker that the AI
// puts into its answer becomes a new record at once; without one, a last message that asks to
// remember something ("remember that …", "note: …") is saved at once, with or without the AI;
// and a last message that looks like a task is judged by the AI in the background, or without
// the AI saved by the rules when it is no question. The reply says what was saved; a question
// saves nothing and claims nothing.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/instant.h"
#include "web/api_router.h"

namespace engram {

class ApiContext;
class MemoryService;
class SyncStore;

class ChatRoutes {
 public:
  explicit ChatRoutes(const ApiContext& context) : context_(context) {}

  HttpResponse ChatAsync(const ApiCall& call) const;
  HttpResponse History(const ApiCall& call) const;
  HttpResponse Clear(const ApiCall& call) const;

  // Chat history rows. The id: the first 32 hex characters of SHA-256 over a fixed prefix and
  // the trimmed text, for an answer also the trimmed question, so a repeated message or the
  // same answer to the same question is stored once, on every device.
  static std::string ChatRowId(std::string_view role, std::string_view content,
                               const std::optional<std::string>& question);
  // Stores one row at `time` unless the content is blank; true when a row was added.
  static bool SaveChatMessage(const SyncStore& store, const std::string& content,
                              const std::string& role, const std::optional<std::string>& question,
                              Instant time);
  // The cheap test for a chat message worth a background capture decision: 4 to 300
  // characters once trimmed, holding one of a few task words.
  static bool LooksLikeTask(std::string_view text);
  // The decision without the AI: a message that looks like a task and is no question (it
  // ends with a question mark or starts with a question word) is a note to save.
  static bool IsNoteByRules(std::string_view text);
  // The note that a message asks to remember, or nothing: a message that is no question and
  // starts (after a "please") with "remember", "note", "make a note", "keep in mind" or 记住,
  // followed by what to keep. "… that" and a colon are no part of the note; "remember to …"
  // stays whole, as a to-do the rules then find.
  static std::optional<std::string> RememberedNote(std::string_view text);
  // Asks the AI whether the text should become a note and stores it when the answer says so
  // with the JSON value true and a non-blank content. Never throws: failures are logged.
  static void FallbackCaptureAsync(MemoryService& memory, const std::string& text);
  // Waits until no background capture started by a chat request runs; true when in time.
  bool WaitForBackgroundCaptures(std::chrono::milliseconds timeout) const;

 private:
  void StartFallbackCapture(const std::string& text) const;

  const ApiContext& context_;
  // Background captures of chat requests, shared with their pool tasks.
  struct BackgroundCaptures {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
  };
  std::shared_ptr<BackgroundCaptures> captures_ = std::make_shared<BackgroundCaptures>();
};

}  // namespace engram
