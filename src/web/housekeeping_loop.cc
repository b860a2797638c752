/*
 * Tidies old records and the chat history with the AI's advice, on a timer or when TidyAsync is
 * called directly. Start schedules the first Tick; each Tick runs a pass if the setting allows it
 * and then schedules the next. A pass picks candidates, asks the AI, checks its answer against
 * those candidates, deletes, trims the chat and saves a log entry. Timer callbacks hold the shared
 * State weakly, and Stop uses its flags and condition variable to wait until a running Tick is
 * done with the loop object.
 */
#include "web/housekeeping_loop.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/auth_service.h"
#include "ai/ai_service.h"
#include "memory/memory_service.h"
#include "settings/app_config.h"
#include "storage/item_repository.h"
#include "storage/sync_store.h"
#include "util/cancellation.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "web/api_context.h"
#include "web/local_api.h"
#include "web/local_api_readers.h"
#include "web/reminder_port.h"
#include "web/tidy_log.h"

namespace engram {

// Kept apart from the loop object so that a late timer callback can still read stopped after that
// object is gone. The mutex guards the flags, pending and last_tidy; times and scheduler are set
// in the constructor and just read afterwards.
struct HousekeepingLoop::State {
  Times times;
  Scheduler scheduler;

  std::mutex mutex;
  std::condition_variable idle;
  bool started = false;
  bool stopped = false;
  bool running = false;
  TimerHandle pending;
  Instant last_tidy = ZeroInstant();  // set by every completed pass
  CancellationSource stop;            // cancels the AI call of a running pass
};

namespace {

using namespace std::chrono_literals;

constexpr int kCandidatePool = 2000;
constexpr std::size_t kMaxCandidates = 20;
constexpr auto kMinAge = std::chrono::hours(24 * 30);
constexpr int kChatWorthTidying = 50;
constexpr std::size_t kMaxRemovals = 3;
constexpr int kDefaultKeepDays = 30;
constexpr int kMinKeepDays = 7;
constexpr int kMaxKeepDays = 90;
constexpr int kChatKeepRows = 100;

// Answer keys: the list key is the sync store's name of the record stream; an element counts
// when its flag (the review's snooze action text) is JSON true.
constexpr const char* kKeepDaysKey = "keep_chat_days";
constexpr const char* kListKey = SyncStore::kStreamItems;
constexpr const char* kIdKey = "id";
constexpr const char* kRemoveFlagKey = ReminderPort::kDecisionContinue;

constexpr const char* kSkipSettingOff = "AutoTidy is off.";
constexpr const char* kSkipTooSoon = "The last tidy was less than 6 hours ago.";
constexpr const char* kSkipNothing = "Nothing to tidy.";
constexpr const char* kSkipNoAi = "AI is not available.";
constexpr const char* kSkipNoJson = "The AI answer held no JSON object.";
constexpr const char* kSkipFailed = "Tidying failed.";

// Candidate lines: the opening of the reminder prompts' record lines, then id, title, creation
// time (the capture prompts' format) and summary.
constexpr const char* kLineOpening = "- id ";
constexpr const char* kLineSeparator = " | ";
constexpr const char* kLineCreated = " | created ";
constexpr const char* kLineJoin = "\r\n";  // the text Trim0 replaces
// The keys spelled out here must match the key constants above, and the range 7 to 90 must match
// the keep-day limits. If one side changes alone, the parser ignores or clamps what the AI was
// told to send.
constexpr const char* kTidyInstruction =
    "You help keep a personal notes app tidy. Below are old notes without to-dos. Name only notes "
    "that are clearly trivial or outdated and safe to delete, and say how many days of chat "
    "history "
    "to keep (7 to 90). Answer with one JSON object: {\"keep_chat_days\": number, \"items\": "
    "[{\"id\": \"...\", \"snooze\": true}]}.\n";

constexpr const char* kFailureLog = "Housekeeping failed: ";
constexpr const char* kRemoveFailedLog = "Housekeeping could not remove ";
constexpr const char* kRemovedLog = "Housekeeping removed the record the AI picked: ";
constexpr const char* kTrimFailedLog = "Housekeeping could not trim the chat: ";

HttpResponse Skipped(const char* reason) {
  Json reply = Json::object();
  reply["ok"] = false;
  reply["skipped"] = reason;
  return HttpResponse::Json(reply);
}

// The JSON object in an AI answer: from its first '{' to its last '}'.
std::optional<std::string> JsonObjectText(const std::string& answer) {
  // Drops any prose around the object: Sure: {"a":1} Done. gives {"a":1}. A closing brace that
  // comes only before the first opening one gives nothing.
  std::size_t open = answer.find('{');
  std::size_t close = answer.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  return answer.substr(open, close - open + 1);
}

}  // namespace

HousekeepingLoop::HousekeepingLoop(const ApiContext& context, Times times, Scheduler scheduler)
    : context_(context), state_(std::make_shared<State>()) {
  state_->times = times;
  state_->scheduler = std::move(scheduler);
  if (!state_->scheduler) {
    state_->scheduler = [](std::chrono::milliseconds delay, std::function<void()> fn) {
      return TimerService::Shared().Schedule(delay, std::move(fn));
    };
  }
}

HousekeepingLoop::~HousekeepingLoop() { Stop(); }

// The scheduler is called with the mutex held, so it must not run the callback before it returns:
// Tick locks the same mutex.
void HousekeepingLoop::Start() {
  auto h = state_;
  std::lock_guard lock(h->mutex);
  if (h->started || h->stopped) return;
  h->started = true;
  // A weak pointer, so that a waiting timer does not keep the state alive; a callback that finds
  // it gone does nothing.
  std::weak_ptr<State> weak = h;
  h->pending = h->scheduler(h->times.first_delay, [this, weak] {
    if (auto held = weak.lock()) Tick(held);
  });
}

void HousekeepingLoop::Tick(const std::shared_ptr<State>& h) {
  // Nothing of this object is touched before the state says the loop runs: once stopped, the
  // object may be gone.
  {
    std::lock_guard lock(h->mutex);
    if (h->stopped) return;
    h->running = true;
  }
  // Nothing thrown by a pass may leave this function: running would stay true, Stop would wait for
  // ever and no next pass would be scheduled.
  try {
    std::shared_ptr<AppConfig> config = context_.Config();
    if (config && config->Snapshot()->AutoTidy) TidyAsync();
  } catch (const std::exception& e) {
    LogInfo(std::string(kFailureLog) + e.what());
  } catch (...) {
    LogInfo(std::string(kFailureLog) + "unknown error");
  }
  std::lock_guard lock(h->mutex);
  h->running = false;
  h->idle.notify_all();
  if (h->stopped) return;
  std::weak_ptr<State> weak = h;
  // The period counts from the end of a pass: with six hours and a pass of one minute, passes
  // start six hours and one minute apart.
  h->pending = h->scheduler(h->times.period, [this, weak] {
    if (auto held = weak.lock()) Tick(held);
  });
}

// Must not be called from within a Tick's pass, since it waits for that very pass to end.
void HousekeepingLoop::Stop() {
  auto h = state_;
  if (!h) return;
  TimerHandle pending;
  {
    std::lock_guard lock(h->mutex);
    h->stopped = true;
    // Taken out under the lock but cancelled after it is released, so that a Tick firing at that
    // moment can still get the mutex, see stopped and return.
    pending = h->pending;
    h->pending = TimerHandle();
  }
  pending.Cancel();
  h->stop.Cancel();
  std::unique_lock lock(h->mutex);
  h->idle.wait(lock, [&] { return !h->running; });
}

HttpResponse HousekeepingLoop::TidyAsync() const {
  auto h = state_;
  std::shared_ptr<AppConfig> config = context_.Config();
  if (!config || !config->Snapshot()->AutoTidy) return Skipped(kSkipSettingOff);
  {
    std::lock_guard lock(h->mutex);
    // Applies to direct calls as well as to the timer. Passes that were skipped or whose AI call
    // failed do not set last_tidy, so they may be repeated at once.
    if (context_.Now() - h->last_tidy < h->times.period) return Skipped(kSkipTooSoon);
  }
  const Instant now = context_.Now();

  std::vector<Item> candidates;
  for (Item& item : context_.Repo().GetReady(kCandidatePool)) {
    if (candidates.size() >= kMaxCandidates) break;
    // A record must be more than 30 days old; one of exactly 30 days is still left out. Those with
    // a to-do and saved reports are passed over below, so the AI is not shown them.
    if (item.Status != kStatusReady || item.CreatedAt >= now - kMinAge) continue;
    if (item.Todo && !IsBlank(*item.Todo)) continue;
    if (item.Origin == std::string(LocalApi::kReportOrigin)) continue;
    candidates.push_back(std::move(item));
  }
  SyncStore chat;
  chat.SetScopeUserId(AuthService::CurrentUserId());
  const int chat_count = chat.CountChat();
  // With no candidates, 49 chat rows end the pass here, while 50 go on to ask how many days to
  // keep. A single candidate is enough whatever the chat count.
  if (candidates.empty() && chat_count < kChatWorthTidying) return Skipped(kSkipNothing);
  if (!context_.Memory().Ai().Enabled()) return Skipped(kSkipNoAi);

  std::vector<std::string> lines;
  for (const Item& c : candidates) {
    // The id is part of each line because the answer has to name records by it; the summary is
    // replaced by the content when it is blank.
    lines.push_back(kLineOpening + c.Id + kLineSeparator + api::Trim0(c.Title, 30) + kLineCreated +
                    FormatLocal(c.CreatedAt, MemoryService::kPromptDateTimeFormat) +
                    kLineSeparator + api::Trim0(IsBlank(c.Summary) ? c.Content : c.Summary, 60));
  }
  const std::string prompt = std::string(kTidyInstruction) +
                             "Chat rows: " + std::to_string(chat_count) + ".\n" +
                             Join(lines, kLineJoin);

  int keep_days = kDefaultKeepDays;
  std::vector<std::string> ids;
  try {
    // Whichever comes first ends the call: Stop, through the linked token, or the time limit.
    // Either way nothing has been deleted yet.
    auto cancel = CancellationSource::Linked({h->stop.Token()});
    cancel.CancelAfter(h->times.ai_timeout);
    const std::string answer =
        context_.Memory().Ai().ChatAsync({{AiService::kRoleUser, prompt}}, true, cancel.Token());
    auto object_text = JsonObjectText(answer);
    if (!object_text) return Skipped(kSkipNoJson);
    Json parsed = ParseJson(*object_text);
    if (const Json* keep = Member(parsed, kKeepDaysKey)) {
      // An answer of 3 becomes 7 and 365 becomes 90; a missing key or a value that AsInt32 cannot
      // read leaves the default of 30.
      if (auto days = AsInt32(*keep)) keep_days = std::clamp(*days, kMinKeepDays, kMaxKeepDays);
    }
    if (const Json* list = Member(parsed, kListKey); list && list->is_array()) {
      for (const Json& element : *list) {
        if (!element.is_object()) continue;
        const Json* flag = Member(element, kRemoveFlagKey);
        // Deletion needs a real JSON true; a missing flag, the number 1 or the string "true"
        // leaves the record alone.
        if (!flag || !flag->is_boolean() || !flag->get<bool>()) continue;
        auto id = GetString(element, kIdKey);
        if (id && !id->empty()) ids.push_back(*id);
      }
    }
  } catch (const std::exception& e) {
    LogInfo(std::string(kFailureLog) + e.what());
    Json reply = Json::object();
    reply["ok"] = false;
    reply["skipped"] = kSkipFailed;
    reply["error"] = e.what();
    return HttpResponse::Json(reply);
  }

  // Only the first few places count, and only for records that were shown.
  TidyPass pass;
  // Unknown ids use up places too: for x, a, b, c with x not among the candidates, a and b are
  // deleted and c is not looked at.
  for (std::size_t i = 0; i < ids.size() && i < kMaxRemovals; ++i) {
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [&](const Item& c) { return c.Id == ids[i]; });
    if (it == candidates.end()) continue;
    // Caught for each record, so that one failed deletion does not stop the others or the chat
    // trim; the counts hold successes alone.
    try {
      context_.Memory().Delete(*it);
      pass.Records.push_back({it->Id, it->Title, context_.Now()});
      LogInfo(std::string(kRemovedLog) + "\"" + it->Title + "\" (" + it->Id + ")");
    } catch (const std::exception& e) {
      LogInfo(kRemoveFailedLog + ids[i] + ": " + e.what());
    }
  }
  const int removed = static_cast<int>(pass.Records.size());
  int chat_removed = 0;
  try {
    chat_removed = chat.TrimChat(keep_days, kChatKeepRows);
  } catch (const std::exception& e) {
    LogInfo(std::string(kTrimFailedLog) + e.what());
  }
  {
    std::lock_guard lock(h->mutex);
    // The start time of the pass, not its end. The next timer wait begins after this, so a whole
    // period has gone by when that Tick checks the gap.
    h->last_tidy = now;
  }
  pass.At = context_.Now();
  pass.ChatRemoved = chat_removed;
  TidyLog::Save(chat, pass);
  std::string log = "Housekeeping: kept " + std::to_string(keep_days) + " days of chat, removed " +
                    std::to_string(chat_removed) + " chat rows and " + std::to_string(removed) +
                    " records";
  if (!candidates.empty()) log += " (" + std::to_string(candidates.size()) + " candidates)";
  LogInfo(log);

  Json reply = Json::object();
  reply["ok"] = true;
  reply["chat_keep_days"] = keep_days;
  reply["chat_removed"] = chat_removed;
  reply["memories_removed"] = removed;
  reply["candidates"] = candidates.size();
  return HttpResponse::Json(reply);
}

}  // namespace engram
