/*
 * Answers two requests of the page: a greeting that quotes a stored record, and a message the AI
 * writes about one. The greeting is worked out from the ready records on each call and needs no
 * AI; a to-do is preferred to a title, and a fixed sentence stands in when neither can be quoted.
 * The proactive path puts its refusals first and the AI call last, and refusals and failures alike
 * give an empty message list. The time and record of the last message are kept between calls under
 * a mutex.
 */
#include "web/greeting_routes.h"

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

namespace engram {
namespace {

using namespace std::chrono_literals;

// The greeting.
constexpr const char* kTodoOpening = "Still on your list: \u201c";
constexpr const char* kTodoClosing = "\u201d";
constexpr const char* kDaysSuffix = " d.";
constexpr const char* kTitleOpening = " \u2014 you noted \u201c";
constexpr const char* kTitleClosing = "\u201d";
constexpr const char* kFallbackGreeting = "Hello! What would you like to remember today?";
// Stripped from both ends of a quoted text, because the greeting puts its own quotation marks
// around it.
constexpr const char* kQuoteTrimmed = "\"'.";
constexpr std::size_t kQuoteLength = 24;
constexpr int kGreetingRecords = 200;

// The proactive message.
constexpr auto kProactiveGap = 3min;
constexpr auto kChatQuietTime = 5min;
// Fifty records are fetched for twelve places, so up to 38 may be passed over and the candidate
// list still fills.
constexpr int kProactivePool = 50;
constexpr std::size_t kProactiveCandidates = 12;
constexpr std::size_t kProactiveContent = 200;
constexpr const char* kProactiveOpening =
    "In one or two short, friendly sentences, bring this note of the user back to mind and "
    "suggest what they might do about it. Note: ";
constexpr const char* kProactiveLog = "Proactive message: ";
constexpr const char* kProactiveFailedLog = "Proactive message failed: ";

// Text that is empty or made up of chars alone gives an empty string; without the early return,
// substr would be handed npos and throw.
std::string TrimChars(std::string_view s, std::string_view chars) {
  std::size_t begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return std::string();
  std::size_t end = s.find_last_not_of(chars);
  return std::string(s.substr(begin, end - begin + 1));
}

// Spaces go first, so that the marks are at the ends when they are stripped: "Buy milk." with its
// quotes and full stop becomes Buy milk.
std::string Clean(const std::string& text) {
  return TrimChars(Trim(CollapseSpaceRuns(text)), kQuoteTrimmed);
}

std::string Quote(const std::string& text) {
  std::string cleaned = Clean(text);
  return CutAtWord(cleaned, kQuoteLength);
}

// Refuses a missing or blank text and one with two or more bars: a|b passes, a|b|c does not.
bool Quotable(const std::optional<std::string>& text) {
  if (!text || IsBlank(*text)) return false;
  std::string cleaned = Clean(*text);
  return std::count(cleaned.begin(), cleaned.end(), '|') < 2;
}

Json Messages(std::optional<std::string> message) {
  Json reply = Json::object();
  reply["messages"] = Json::array();
  if (message) reply["messages"].push_back(std::move(*message));
  return reply;
}

}  // namespace

HttpResponse GreetingRoutes::Greeting(const ApiCall&) const {
  // A saved review report is the app's own writing, not something the user noted.
  std::vector<Item> records = context_.Repo().GetReady(kGreetingRecords);
  std::erase_if(records, [](const Item& item) {
    return item.Origin == std::string(LocalApi::kReportOrigin);
  });
  Json reply = Json::object();
  // The whole list is searched for a to-do before any title is tried, so a later record with a
  // to-do beats an earlier one that has just a title.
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
    const auto age = LocalDayNumber(context_.Now()) - LocalDayNumber(item.CreatedAt);
    // A record made at 23:50 and greeted at 00:10 has age 1 and reads as yesterday, though twenty
    // minutes have passed; age 5 gives "5 d.".
    std::string when = age < 1    ? std::string(SearchIntent::kToday)
                       : age == 1 ? std::string(SearchIntent::kYesterday)
                                  : std::to_string(age) + kDaysSuffix;
    reply["text"] = when + kTitleOpening + Quote(item.Title) + kTitleClosing;
    reply["ref_id"] = item.Id;
    return HttpResponse::Json(reply);
  }
  reply["text"] = kFallbackGreeting;
  reply["ref_id"] = nullptr;
  return HttpResponse::Json(reply);
}

HttpResponse GreetingRoutes::ProactiveAsync(const ApiCall&) const {
  std::shared_ptr<AppConfig> config = context_.Config();
  if (!config || !config->Snapshot()->ProactiveChat)
    return HttpResponse::Json(Messages(std::nullopt));
  std::optional<std::string> last_record;
  {
    std::lock_guard lock(mutex_);
    // An exact three-minute gap is enough to go on. The lock ends with this block, so the AI call
    // further down does not hold up other requests.
    if (context_.Now() - last_proactive_ < kProactiveGap)
      return HttpResponse::Json(Messages(std::nullopt));
    last_record = last_proactive_record_;
  }
  try {
    SyncStore chat;
    chat.SetScopeUserId(AuthService::CurrentUserId());
    auto newest = chat.ChatRecent(1);
    if (!newest.empty() && context_.Now() - newest.front().CreatedAtUtc < kChatQuietTime) {
      return HttpResponse::Json(Messages(std::nullopt));
    }
    if (!context_.Memory().Ai().Enabled()) return HttpResponse::Json(Messages(std::nullopt));

    std::vector<Item> candidates;
    for (Item& item : context_.Repo().GetReady(kProactivePool)) {
      if (candidates.size() >= kProactiveCandidates) break;
      if (item.Status != kStatusReady || item.Origin == std::string(LocalApi::kReportOrigin) ||
          IsBlank(item.Content)) {
        continue;
      }
      candidates.push_back(std::move(item));
    }
    if (candidates.empty()) return HttpResponse::Json(Messages(std::nullopt));
    // The first candidate whose id differs from the last one used wins. With A and B in the list
    // and A used last, B is picked; with A alone, A is repeated. Before the first message
    // last_record is empty and differs from each id.
    const Item* pick = &candidates.front();
    for (const Item& c : candidates) {
      if (c.Id != last_record) {
        pick = &c;
        break;
      }
    }

    const std::string prompt = kProactiveOpening + pick->Title + SearchService::kTitleSeparator +
                               api::Trim0(pick->Content, kProactiveContent);
    auto timeout = CancellationSource::WithTimeout(ai_timeout_);
    std::string answer = Trim(
        context_.Memory().Ai().ChatAsync({{AiService::kRoleUser, prompt}}, false, timeout.Token()));
    // An answer of at most one UTF-16 unit is dropped before the state is updated, so it does not
    // start a new gap.
    if (Utf16Length(answer) <= 1) return HttpResponse::Json(Messages(std::nullopt));
    {
      std::lock_guard lock(mutex_);
      // Written after a usable answer, so that a failed or timed-out call leaves the next request
      // free to try again.
      last_proactive_ = context_.Now();
      last_proactive_record_ = pick->Id;
    }
    LogInfo(kProactiveLog + api::Trim0(answer, 40));
    return HttpResponse::Json(Messages(std::move(answer)));
  } catch (const std::exception& e) {
    LogInfo(std::string(kProactiveFailedLog) + e.what());
    return HttpResponse::Json(Messages(std::nullopt));
  }
}

}  // namespace engram
