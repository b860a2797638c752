#include "web/chat_routes.h"

#include <algorithm>
#include <mutex>

#include "accounts/auth_service.h"
#include "ai/ai_service.h"
#include "memory/memory_service.h"
#include "search/search_service.h"
#include "settings/app.h"
#include "settings/app_events.h"
#include "storage/db.h"
#include "storage/sync_store.h"
#include "util/crypto.h"
#include "util/executor.h"
#include "util/json.h"
#include "util/log.h"
#include "util/regex.h"
#include "util/text.h"
#include "web/api_context.h"
#include "web/local_api.h"
#include "web/local_api_readers.h"

namespace engram {

namespace {

constexpr std::string_view kMessagesKey = "messages";
constexpr std::string_view kRoleKey = "role";
constexpr std::string_view kContentKey = "content";
constexpr std::string_view kMissingMessagesMessage =
    "Give the conversation as a \"messages\" array.";
constexpr std::string_view kNoUsableMessagesMessage =
    "Nothing to answer: send at least one user or assistant message with content.";
// A stored message travels to the account server as one sync entry, which has a size limit
// of its own (8 MiB by default): a longer one would stay on this device.
constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
constexpr std::string_view kMessageTooLargeMessage = "A message is too large (at most 1024 KiB).";
constexpr int kHistoryLimit = 500;
constexpr int kChatSyncDelayMs = 2500;

// Chat row ids: the same user message, or the same answer to the same question, gets the same
// id on every device.
constexpr std::string_view kUserIdPrefix = "chat-user:";
constexpr std::string_view kAnswerIdPrefix = "chat-answer:";
constexpr std::string_view kAnswerIdSeparator = "\n--\n";

// The chat instruction of the search service tells the AI to write this marker.
const Regex& CaptureMarker() {
  static const Regex re(R"(\[\[\s*remember\s*:\s*([\s\S]*?)\]\])", /*ignore_case=*/true);
  return re;
}
// Cut from the end of a marker's text: a closing full stop or comma is no part of the note.
constexpr std::u32string_view kCaptureTrailing = U".,;。，；";

// A message that asks to remember something: an optional "please", the command (group 1), an
// optional "that" or "this", and the note (group 2).
const Regex& RememberCommand() {
  static const Regex re(R"(^\s*(?:(?:please|pls|ok|okay)[\s,!.:]+)?((?:remember|note(?:\s+down)?|)"
                        R"(make\s+a\s+note(?:\s+of)?|keep\s+in\s+mind)\b|记住|记一下|记下))"
                        R"((?:\s+(?:that|this)\b)?[\s:\x{FF1A},\x{FF0C}-]*(\S[\s\S]*)$)",
                        /*ignore_case=*/true);
  return re;
}
// What follows the command when the note is a to-do ("remember to …"): the message stays whole.
const Regex& ToDoFollows() {
  static const Regex re(R"(^to\s)", /*ignore_case=*/true);
  return re;
}

// Short messages holding one of these (case-sensitive) are judged as possible tasks.
constexpr std::string_view kTaskKeywords[] = {
    "remind",  "Remind",   "todo",         "to-do",        "TODO",        "need to",     "Need to",
    "have to", "deadline", "don't forget", "Don't forget", "remember to", "Remember to", "tomorrow",
    "提醒",    "待办",     "记得",         "别忘",         "截止",
};
// A message that starts with one of these asks something; it is no note.
constexpr std::string_view kQuestionWords[] = {
    "what",   "when", "where", "which", "who",  "whom", "whose", "why",    "how",  "do",
    "does",   "did",  "is",    "are",   "was",  "were", "can",   "could",  "will", "would",
    "should", "have", "has",   "any",   "什么", "哪",   "谁",    "为什么", "怎么"};
constexpr std::size_t kTaskMinLength = 4;
constexpr std::size_t kTaskMaxLength = 300;

// A message that asks something: it ends with a question mark (or 吗), or starts with a
// question word.
bool IsQuestion(const std::string& trimmed) {
  if (trimmed.ends_with("?") || trimmed.ends_with("？") || trimmed.ends_with("吗")) return true;
  const std::vector<std::string> words = WordsOf(trimmed);
  return !words.empty() &&
         std::any_of(std::begin(kQuestionWords), std::end(kQuestionWords),
                     [&](std::string_view word) { return words.front() == word; });
}

constexpr const char* kCaptureInstruction =
    "Decide whether the user's chat message below asks to remember, note down or be reminded of "
    "something that should be saved as a note. Answer with a JSON object only: "
    "{\"capture\": true or false, \"content\": \"the note to save, in the user's words\"}. "
    "Answer false for questions about existing notes and for small talk.\n\nMessage:\n";
constexpr std::string_view kCaptureFlagKey = "capture";

constexpr const char* kMarkerCaptureLog = "Chat: saved a note from the answer: ";
constexpr const char* kFallbackCaptureLog = "Chat: saved a note from the message: ";
constexpr const char* kFallbackFailedLog = "Chat: background capture failed: ";
constexpr const char* kRulesCaptureLog = "Chat: saved a note by the rules: ";
constexpr const char* kRulesCaptureFailedLog = "Chat: the note was not saved: ";
constexpr const char* kNoteNotSavedMessage = "The note could not be saved.";
constexpr const char* kRememberedAnswer = "I saved that as a note.";
constexpr const char* kHistoryFailedLog = "Chat: saving the history failed: ";
constexpr const char* kClearedLog = "Chat history cleared: ";

// How a source note is named in a stored answer: its title, else the first line of its text.
constexpr std::size_t kSourceNameUnits = 80;
constexpr std::string_view kUntitled = "Untitled";

std::string SourceName(const Item& item) {
  if (!IsBlank(item.Title)) return Trim(item.Title);
  const std::string text = Trim(item.Content);
  if (!text.empty()) return CutAtWord(Trim(text.substr(0, text.find('\n'))), kSourceNameUnits);
  if (item.FileName && !IsBlank(*item.FileName)) return Trim(*item.FileName);
  return std::string(kUntitled);
}

// The answer as the history keeps it: followed by the notes it drew on, named as the page names
// them under a fresh answer, so that an answer read again later still says which notes it means.
std::string AnswerWithSources(const std::string& answer, const std::vector<Item>& sources) {
  if (sources.empty()) return answer;
  std::string out = answer;
  if (!out.empty()) out += "\n\n";
  out += sources.size() == 1 ? std::string("From 1 note:")
                             : "From " + std::to_string(sources.size()) + " notes:";
  for (const Item& source : sources) out += "\n\u2022 " + SourceName(source);
  return out;
}

std::string TrimCaptureTrailing(std::string text) {
  std::vector<char32_t> cps = CodePoints(text);
  while (!cps.empty() && kCaptureTrailing.find(cps.back()) != std::u32string_view::npos)
    cps.pop_back();
  return FromCodePoints(cps);
}

// A chat store scoped to whoever is signed in now. A store of its own per request: the
// shared stores' scope belongs to the session code.
SyncStore CurrentChatStore() {
  SyncStore store;
  store.SetScopeUserId(AuthService::CurrentUserId());
  return store;
}

}  // namespace

std::string ChatRoutes::ChatRowId(std::string_view role, std::string_view content,
                                  const std::optional<std::string>& question) {
  std::string key;
  if (role == AiService::kRoleUser) {
    key = std::string(kUserIdPrefix) + Trim(content);
  } else {
    key = std::string(kAnswerIdPrefix) + Trim(question.value_or(std::string())) +
          std::string(kAnswerIdSeparator) + Trim(content);
  }
  return Sha256Hex(key).substr(0, 32);
}

bool ChatRoutes::SaveChatMessage(const SyncStore& store, const std::string& content,
                                 const std::string& role,
                                 const std::optional<std::string>& question, Instant time) {
  if (IsBlank(content)) return false;
  return store.AppendChat(ChatRowId(role, content, question), role, content, time);
}

bool ChatRoutes::IsNoteByRules(std::string_view text) {
  return LooksLikeTask(text) && !IsQuestion(Trim(text));
}

std::optional<std::string> ChatRoutes::RememberedNote(std::string_view text) {
  const std::string t = Trim(text);
  if (Utf16Length(t) > kTaskMaxLength || IsQuestion(t)) return std::nullopt;
  auto match = RememberCommand().Find(t);
  if (!match) return std::nullopt;
  std::string note = TrimCaptureTrailing(Trim(match->Group(2)));
  if (note.empty()) return std::nullopt;
  if (ToDoFollows().IsMatch(note)) return t;
  if (note[0] >= 'a' && note[0] <= 'z') note[0] = static_cast<char>(note[0] - 'a' + 'A');
  return note;
}

bool ChatRoutes::LooksLikeTask(std::string_view text) {
  const std::string t = Trim(text);
  const std::size_t length = Utf16Length(t);
  if (length < kTaskMinLength || length > kTaskMaxLength) return false;
  return std::any_of(std::begin(kTaskKeywords), std::end(kTaskKeywords),
                     [&](std::string_view word) { return t.find(word) != std::string::npos; });
}

void ChatRoutes::FallbackCaptureAsync(MemoryService& memory, const std::string& text) {
  try {
    std::string answer = memory.Ai().ChatAsync(
        {ChatMessage{AiService::kRoleSystem, kCaptureInstruction + text}}, true);
    const std::size_t open = answer.find('{');
    const std::size_t close = answer.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close < open) return;
    auto parsed = TryParseJson(std::string_view(answer).substr(open, close - open + 1));
    if (!parsed) throw std::runtime_error("the answer's JSON object cannot be read");
    if (!parsed->is_object()) return;
    const Json* flag = Member(*parsed, kCaptureFlagKey);
    if (!flag || !flag->is_boolean() || !flag->get<bool>()) return;
    const Json* content = Member(*parsed, kContentKey);
    if (!content) return;
    if (!content->is_string()) throw std::runtime_error("the answer's content is not text");
    std::string note = Trim(content->get<std::string>());
    if (note.empty()) return;
    std::string error;
    if (memory.Ingest(note, std::nullopt, error)) LogInfo(kFallbackCaptureLog + note);
  } catch (const std::exception& e) {
    LogInfo(std::string(kFallbackFailedLog) + e.what());
  }
}

void ChatRoutes::StartFallbackCapture(const std::string& text) const {
  auto captures = captures_;
  {
    std::lock_guard lock(captures->mutex);
    ++captures->running;
  }
  Executor::Shared().Post([captures, memory = context_.MemoryPtr(), text] {
    FallbackCaptureAsync(*memory, text);
    std::lock_guard lock(captures->mutex);
    if (--captures->running == 0) captures->idle.notify_all();
  });
}

bool ChatRoutes::WaitForBackgroundCaptures(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(captures_->mutex);
  return captures_->idle.wait_for(lock, timeout, [&] { return captures_->running == 0; });
}

HttpResponse ChatRoutes::ChatAsync(const ApiCall& call) const {
  auto body = api::ParseJsonBody(call.request);
  // A body that is JSON but no object is as unusable as one that is no JSON at all.
  if (!body || !body->is_object()) return HttpResponse::Error(400, LocalApi::kInvalidBodyMessage);
  const Json* list = Member(*body, kMessagesKey);
  if (!list || !list->is_array()) return HttpResponse::Error(400, kMissingMessagesMessage);

  // Elements that are no message of the conversation are skipped, the rest keep their order.
  std::vector<ChatMessage> messages;
  for (const Json& element : *list) {
    if (!element.is_object()) continue;
    const Json* role = Member(element, kRoleKey);
    const Json* content = Member(element, kContentKey);
    if (!role || !role->is_string() || !content || !content->is_string()) continue;
    const std::string& role_text = role->get_ref<const std::string&>();
    if (role_text != AiService::kRoleUser && role_text != AiService::kRoleAssistant) continue;
    if (content->get_ref<const std::string&>().empty()) continue;
    if (content->get_ref<const std::string&>().size() > kMaxMessageBytes) {
      return HttpResponse::Error(400, kMessageTooLargeMessage);
    }
    messages.push_back(ChatMessage{role_text, content->get<std::string>()});
  }
  if (messages.empty()) return HttpResponse::Error(400, kNoUsableMessagesMessage);

  SearchService::Result result = context_.Search().ChatAsync(messages, std::nullopt);

  std::optional<std::string> last_user;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Role == AiService::kRoleUser) {
      last_user = it->Content;
      break;
    }
  }

  std::string answer = std::move(result.Answer);
  // What chat saved as a note, so that the conversation can say so: saved at once, being decided
  // by the AI in the background, or not saved and why.
  std::optional<Item> saved;
  bool deciding = false;
  std::optional<std::string> not_saved;
  // Saves a note by the rules, as a capture would.
  const auto save_now = [&](const std::string& note) {
    std::string error;
    saved = context_.Memory().Ingest(note, std::nullopt, error);
    if (saved) {
      AppEvents::RaiseItemIngested(saved->Title, saved->Id);
      LogInfo(kRulesCaptureLog + note);
    } else {
      LogInfo(kRulesCaptureFailedLog + error);
      not_saved = error.empty() ? std::string(kNoteNotSavedMessage) : error;
    }
  };
  if (auto match = CaptureMarker().Find(answer)) {
    std::string capture = TrimCaptureTrailing(Trim(match->Group(1)));
    answer = Trim(answer.substr(0, match->begin) + answer.substr(match->end));
    if (!capture.empty()) {
      std::string error;
      saved = context_.Memory().Ingest(capture, std::nullopt, error);
      LogInfo(kMarkerCaptureLog + capture);
    }
  } else if (auto note = RememberedNote(last_user.value_or(std::string()))) {
    // Asked in so many words: saved whether or not the AI is there to judge it. Without the AI
    // the answer says so in place of a search of the request's words.
    save_now(*note);
    if (saved && !context_.Memory().Ai().Enabled()) {
      answer = kRememberedAnswer;
      result.Sources.clear();
      result.Confident = false;
    }
  } else if (LooksLikeTask(last_user.value_or(std::string()))) {
    if (context_.Memory().Ai().Enabled()) {
      StartFallbackCapture(*last_user);
      deciding = true;
    } else if (IsNoteByRules(*last_user)) {
      save_now(Trim(*last_user));
    }
  }

  // The rows of this exchange in the history, null when not stored (blank); a repeated question
  // names the row stored the first time, which the page already knows.
  Json question_id = nullptr;
  Json answer_id = nullptr;
  const std::string stored_answer = AnswerWithSources(answer, result.Sources);
  try {
    SyncStore store = CurrentChatStore();
    Instant asked_at = Db::UtcNowFloored();
    if (last_user) SaveChatMessage(store, *last_user, AiService::kRoleUser, std::nullopt, asked_at);
    // The answer sorts after its question even when both land in the same microsecond.
    Instant answered_at = std::max(Db::UtcNowFloored(), asked_at + std::chrono::microseconds(1));
    SaveChatMessage(store, stored_answer, AiService::kRoleAssistant, last_user, answered_at);
    if (last_user && !IsBlank(*last_user))
      question_id = ChatRowId(AiService::kRoleUser, *last_user, std::nullopt);
    if (!IsBlank(stored_answer))
      answer_id = ChatRowId(AiService::kRoleAssistant, stored_answer, last_user);
  } catch (const std::exception& e) {
    LogInfo(std::string(kHistoryFailedLog) + e.what());
  }
  if (auto sync = App::SyncRequests()) sync->RequestSync(kChatSyncDelayMs);

  Json sources = Json::array();
  for (const Item& source : result.Sources) sources.push_back(api::PublicJson(source));
  Json reply = Json::object();
  reply["answer"] = answer;
  reply["sources"] = std::move(sources);
  reply["results"] = api::ReferencesOf(result);
  reply["confident"] = result.Confident;
  reply["saved"] = saved ? api::PublicJson(*saved) : Json(nullptr);
  reply["saving"] = deciding;
  reply["note_error"] = not_saved ? Json(*not_saved) : Json(nullptr);
  reply["question_id"] = std::move(question_id);
  reply["answer_id"] = std::move(answer_id);
  return HttpResponse::Json(reply);
}

HttpResponse ChatRoutes::History(const ApiCall&) const {
  std::vector<ChatRow> rows = CurrentChatStore().ChatRecent(kHistoryLimit);
  // The store gives the newest first; turned around, rows of the same time keep the order in
  // which they were written.
  std::reverse(rows.begin(), rows.end());
  std::stable_sort(rows.begin(), rows.end(), [](const ChatRow& a, const ChatRow& b) {
    return a.CreatedAtUtc < b.CreatedAtUtc;
  });
  Json messages = Json::array();
  for (const ChatRow& row : rows) {
    Json m = Json::object();
    m["role"] = row.Role;
    m["content"] = row.Content;
    m["created_at"] = row.CreatedAtRaw;
    m["id"] = row.Id;
    messages.push_back(std::move(m));
  }
  Json reply = Json::object();
  reply["messages"] = std::move(messages);
  reply["count"] = rows.size();
  return HttpResponse::Json(reply);
}

HttpResponse ChatRoutes::Clear(const ApiCall&) const {
  const int deleted = CurrentChatStore().ClearChat();
  LogInfo(kClearedLog + std::to_string(deleted) + " messages deleted");
  Json reply = Json::object();
  reply["ok"] = true;
  reply["deleted"] = deleted;
  return HttpResponse::Json(reply);
}

}  // namespace engram
