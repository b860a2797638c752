// Something for the page to say unasked: the greeting line that quotes one of the user's
// records, and the proactive message that the AI writes about a record now and then (at most
// once every three minutes, never while the user is chatting); and the text shortener both
// this and housekeeping use.

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "accounts/auth_service.h"
#include "ai/ai_service.h"
#include "memory/memory_service.h"
#include "search/search_intent.h"
#include "search/search_service.h"
#include "settings/app.h"
#include "settings/app_config.h"
#include "storage/item_repository.h"
#include "storage/sync_store.h"
#include "util/cancellation.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "web/local_api.h"
#include "web/local_api_readers.h"

namespace engram {
namespace {

using namespace std::chrono_literals;

// Trim0 turns this into the separator of Item::SearchText; housekeeping joins its prompt
// lines with it, so a shortened text never spans two of them.
constexpr const char* kTrimReplaced = "\r\n";
constexpr const char* kSeparator = "\n";

// The greeting.
constexpr const char* kTodoOpening = "Still on your list: \u201c";
constexpr const char* kTodoClosing = "\u201d";
constexpr const char* kDaysSuffix = " d.";
constexpr const char* kTitleOpening = " \u2014 you noted \u201c";
constexpr const char* kTitleClosing = "\u201d";
constexpr const char* kFallbackGreeting = "Hello! What would you like to remember today?";
constexpr const char* kQuoteTrimmed = "\"'.";
constexpr std::size_t kQuoteLength = 24;
constexpr int kGreetingRecords = 200;

// The proactive message.
constexpr auto kProactiveGap = 3min;
constexpr auto kChatQuietTime = 5min;
constexpr int kProactivePool = 50;
constexpr std::size_t kProactiveCandidates = 12;
constexpr std::size_t kProactiveContent = 200;
constexpr const char* kProactiveOpening =
    "In one or two short, friendly sentences, bring this note of the user back to mind and "
    "suggest what they might do about it. Note: ";
constexpr const char* kProactiveLog = "Proactive message: ";
constexpr const char* kProactiveFailedLog = "Proactive message failed: ";

// Treats chars as a set and strips them from both ends only, so "Dr. Who." without the quotes
// becomes "Dr. Who". Text made up entirely of these characters gives an empty string.
// find_last_not_of returns the index of the last kept character, hence the + 1.
std::string TrimChars(std::string_view s, std::string_view chars) {
  std::size_t begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return std::string();
  std::size_t end = s.find_last_not_of(chars);
  return std::string(s.substr(begin, end - begin + 1));
}

// Whitespace goes first, because a trailing space or line break would otherwise shield the quote
// mark or full stop before it from TrimChars.
std::string Clean(const std::string& text) {
  return TrimChars(Trim(CollapseSpaceRuns(text)), kQuoteTrimmed);
}

// Cleaning comes before the cut so that characters about to be dropped do not use up kQuoteLength.
std::string Quote(const std::string& text) {
  std::string cleaned = Clean(text);
  return CutAtWord(cleaned, kQuoteLength);
}

// Bars are counted in the cleaned text: "a | b" has one and passes, "a | b | c" has two and is
// refused.
bool Quotable(const std::optional<std::string>& text) {
  if (!text || IsBlank(*text)) return false;
  std::string cleaned = Clean(*text);
  return std::count(cleaned.begin(), cleaned.end(), '|') < 2;
}

// With no message the array is still present but empty, so ProactiveAsync answers every silent
// outcome, failures included, in the same shape.
Json Messages(std::optional<std::string> message) {
  Json reply = Json::object();
  reply["messages"] = Json::array();
  if (message) reply["messages"].push_back(std::move(*message));
  return reply;
}

}  // namespace

// No text counts as empty. Line breaks are unified and the ends trimmed before measuring, so
// "\r\n" costs one unit. The limit is in UTF-16 units and the ellipsis comes on top of it: with a
// limit of 200, a text of exactly 200 is returned whole and one of 201 is cut and marked.
std::string LocalApi::Trim0(std::optional<std::string_view> text, std::size_t max_length) {
  std::string s = Trim(ReplaceAll(std::string(text.value_or(std::string_view())), kTrimReplaced, kSeparator));
  if (Utf16Length(s) > max_length) s = CutUtf16(s, max_length) + kEllipsis;
  return s;
}

// Two passes over the same records: a quotable to-do anywhere among them wins over every title,
// and the titles are tried only when no to-do qualifies.
HttpResponse LocalApi::Greeting() const {
  // A saved review report is the app's own writing, not something the user noted.
  std::vector<Item> records = repo_->GetReady(kGreetingRecords);
  std::erase_if(records, [](const Item& item) { return item.Origin == std::string(kReportOrigin); });
  Json reply = Json::object();
  for (const Item& item : records) {
    if (!Quotable(item.Todo)) continue;
    reply["text"] = kTodoOpening + Quote(*item.Todo) + kTodoClosing;
    reply["ref_id"] = item.Id;
    return HttpResponse::Json(reply);
  }
  for (const Item& item : records) {
    if (!Quotable(item.Title)) continue;
    // Counted in local calendar days, as search reads "today" and "yesterday"; a creation time
    // ahead of now counts as today.
    const auto age = LocalDayNumber(Now()) - LocalDayNumber(item.CreatedAt);
    std::string when = age < 1    ? std::string(SearchIntent::kToday)
                       : age == 1 ? std::string(SearchIntent::kYesterday)
                                  : std::to_string(age) + kDaysSuffix;
    reply["text"] = when + kTitleOpening + Quote(item.Title) + kTitleClosing;
    reply["ref_id"] = item.Id;
    return HttpResponse::Json(reply);
  }
  reply["text"] = kFallbackGreeting;
  // The key is sent even without a record, as null.
  reply["ref_id"] = nullptr;
  return HttpResponse::Json(reply);
}

HttpResponse LocalApi::ProactiveAsync() const {
  std::shared_ptr<AppConfig> config = config_ ? config_ : App::Config();
  if (!config || !config->Snapshot()->ProactiveChat) return HttpResponse::Json(Messages(std::nullopt));
  std::optional<std::string> last_record;
  {
    // Held just long enough to read the shared state, so no other request waits on the storage and
    // AI work below.
    std::lock_guard lock(proactive_mutex_);
    if (Now() - last_proactive_ < kProactiveGap) return HttpResponse::Json(Messages(std::nullopt));
    last_record = last_proactive_record_;
  }
  try {
    SyncStore chat;
    // Must precede ChatRecent, so that the quiet time is judged by the signed-in user's own chat.
    // An empty history counts as quiet.
    chat.SetScopeUserId(AuthService::CurrentUserId());
    auto newest = chat.ChatRecent(1);
    if (!newest.empty() && Now() - newest.front().CreatedAtUtc < kChatQuietTime) {
      return HttpResponse::Json(Messages(std::nullopt));
    }
    if (!memory_->Ai().Enabled()) return HttpResponse::Json(Messages(std::nullopt));

    std::vector<Item> candidates;
    for (Item& item : repo_->GetReady(kProactivePool)) {
      if (candidates.size() >= kProactiveCandidates) break;
      if (item.Status != kStatusReady || item.Origin == std::string(kReportOrigin) || IsBlank(item.Content)) continue;
      candidates.push_back(std::move(item));
    }
    if (candidates.empty()) return HttpResponse::Json(Messages(std::nullopt));
    // Points into candidates, which must not grow or shrink from here on. The default stands when
    // the sole candidate is the record used last time, which is then repeated. Before the first
    // message last_record is empty and differs from every id, so the first candidate is taken.
    const Item* pick = &candidates.front();
    for (const Item& c : candidates) {
      if (c.Id != last_record) {
        pick = &c;
        break;
      }
    }

    const std::string prompt =
        kProactiveOpening + pick->Title + SearchService::kTitleSeparator + Trim0(pick->Content, kProactiveContent);
    auto timeout = CancellationSource::WithTimeout(proactive_timeout_);
    std::string answer = Trim(memory_->Ai().ChatAsync({{AiService::kRoleUser, prompt}}, false, timeout.Token()));
    // An answer of one UTF-16 unit or none counts as no message and leaves the gap unstarted.
    if (Utf16Length(answer) <= 1) return HttpResponse::Json(Messages(std::nullopt));
    {
      std::lock_guard lock(proactive_mutex_);
      // Stamped only after a usable answer, with the time read anew: the gap runs from the answer,
      // not the request, and a failed or timed-out call does not delay the next try.
      last_proactive_ = Now();
      last_proactive_record_ = pick->Id;
    }
    LogInfo(kProactiveLog + Trim0(answer, 40));
    return HttpResponse::Json(Messages(std::move(answer)));
  } catch (const std::exception& e) {
    LogInfo(std::string(kProactiveFailedLog) + e.what());
    return HttpResponse::Json(Messages(std::nullopt));
  }
}

}  // namespace engram
