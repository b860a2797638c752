// AI planning of new to-dos and judging of fired ones. Both steps send one prompt and read a
// JSON array of objects, one per record; both have fixed rules for when the AI gives no usable
// answer, so reminders work without the AI. An answer entry that names no known to-do, or
// names it with anything but a string, is skipped; the other entries still count.

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ai/ai_service.h"
#include "memory/memory_service.h"
#include "reminders/event_date.h"
#include "reminders/reminder_service.h"
#include "storage/item_repository.h"
#include "util/cancellation.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {

namespace {

// Answer keys. The record id key is the records table's id column name.
constexpr const char* kKeyId = "id";
// The keys from here to kKeyNext are the field names the two prompts ask for, so a change to one
// needs the same change in the prompt text.
constexpr const char* kKeyMode = "mode";
constexpr const char* kKeyInterval = "interval_minutes";
constexpr const char* kKeyDelay = "delay_minutes";
constexpr const char* kKeyLocalTime = "local_time";
constexpr const char* kKeyReason = "reason";
constexpr const char* kKeyAction = "action";
constexpr const char* kKeyNext = "next_minutes";

// Put before the AI's own sentence. A plan without a reason stores no text at all, while continue
// and stop store the bare prefix.
constexpr const char* kPlanPrefix = "plan: ";
constexpr const char* kContinuePrefix = "continue: ";
constexpr const char* kStopPrefix = "stop: ";
// Why the rules decided, as the reminders view shows it: the cause, then what they did.
constexpr const char* kNoAiCause = "No AI service is set up";
constexpr const char* kAiUnreachableCause = "The AI could not be reached";
constexpr const char* kAiSilentCause = "The AI gave no answer for this to-do";
constexpr const char* kRulesPlanned = "; planned by the rules";
constexpr const char* kRulesPaused = "; reminders paused until the AI decides";
constexpr const char* kNoDate = "none";
constexpr const char* kEllipsis = "…";
constexpr const char* kTodoTodo = "todo";

// Minutes, used only when an AI entry has no readable delay_minutes; RulesPlan starts from the
// fallback interval instead.
constexpr int kDefaultDelay = 30;
// An upper bound and not a fixed delay: an urgent to-do already planned in 2 minutes stays at 2.
constexpr int kUrgentDelay = 5;
constexpr int kMaxDelay = 1440;
// Compared byte for byte as substrings, so "urgently" matches and "asap" does not.
constexpr std::string_view kUrgentWords[] = {"urgent", "ASAP", "紧急"};

// Formats tried in order; Y four digits, M D h m s two digits, anything else literal. The first
// is the one the prompt header writes.
constexpr std::string_view kLocalFormats[] = {"YYYY-MM-DD hh:mm", "YYYY-MM-DD hh:mm:ss",
                                              "YYYY/MM/DD hh:mm", "YYYY-MM-DDThh:mm"};

// The field a format letter fills; nullptr for a literal.
int* FieldOf(CivilTime& c, char letter) {
  // Case matters here: M is the month and m the minute. The separators and the T between date and
  // time reach the default and must match literally.
  switch (letter) {
    case 'Y':
      return &c.year;
    case 'M':
      return &c.month;
    case 'D':
      return &c.day;
    case 'h':
      return &c.hour;
    case 'm':
      return &c.minute;
    case 's':
      return &c.second;
    default:
      return nullptr;
  }
}

// Reads the text strictly by position and then checks that the fields form a real date and time.
// "2024-03-05 09:07" builds the year as 2, 20, 202, 2024; "2024-3-5 9:07" has the wrong length and
// gives nothing.
std::optional<CivilTime> MatchFormat(std::string_view text, std::string_view format) {
  // Equal lengths let the loop index both strings with one counter, and rule out trailing text
  // such as a UTC offset.
  if (text.size() != format.size()) return std::nullopt;
  CivilTime c;
  // Digits are appended to what a field already holds, so all must start at 0; this also leaves
  // the seconds at 0 for formats without them.
  for (int* f : {&c.year, &c.month, &c.day, &c.hour, &c.minute, &c.second}) *f = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char t = text[i];
    if (int* field = FieldOf(c, format[i])) {
      if (t < '0' || t > '9') return std::nullopt;
      *field = *field * 10 + (t - '0');
    } else if (format[i] != t) {
      return std::nullopt;
    }
  }
  // February has 29 here; the leap year test below takes the day away again.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month range is tested before the month serves as index into kDays, so this order must
  // stay.
  if (c.year < 1 || c.month < 1 || c.month > 12 || c.day < 1 || c.day > kDays[c.month - 1])
    return std::nullopt;
  // 2024 and 2000 are leap years, 1900 is not.
  const bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
  if (c.month == 2 && c.day == 29 && !leap) return std::nullopt;
  // Only upper bounds are needed, since fields built from digits cannot be negative. 24:00 and a
  // second of 60 are refused.
  if (c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  return c;
}

// A wall-clock reading that the clock shows twice (the hour a fall-back repeats) is the
// occurrence that lies ahead of `after` when only the second one does.
Instant ResolveLocal(const CivilTime& c, std::optional<Instant> after) {
  // With the clock going back from 03:00 to 02:00 and `after` at the first 02:45, the first 02:30
  // has passed and the second, 45 minutes ahead, is chosen.
  const Instant first = FromLocal(c);
  if (after && first <= *after) {
    const Instant second = FromLocalLater(c);
    if (second > *after) return second;
  }
  // Also reached when both occurrences have passed, so a caller can get a time before `after`;
  // DelayBefore turns that into 0.
  return first;
}

// Why the AI had no decision for a to-do: off, no usable answer at all, or none for this one.
std::string RulesCause(bool ai_on, const std::optional<Json>& answer) {
  // Tested first because AskAsync gives an empty result for a disabled AI as well as for a failed
  // call. An empty JSON array does count as an answer, so it leads to the silent cause.
  if (!ai_on) return kNoAiCause;
  return answer ? kAiSilentCause : kAiUnreachableCause;
}

// The delay in whole minutes, shortened so that the reminder comes no later than half a
// minute before `at`; a time that has passed gives 0.
int DelayBefore(Instant at, Instant now, int delay) {
  // A time 20 minutes ahead gives 19.5: a delay of 30 becomes 19, a delay of 10 stays 10. A time
  // less than half a minute ahead gives 0.
  const double m = std::chrono::duration<double, std::ratio<60>>(at - now).count() - 0.5;
  if (m <= 0) return 0;
  return delay > m ? static_cast<int>(std::floor(m)) : delay;
}

// Looks in the to-do text and the title together; the space between them keeps a word from forming
// across the border.
bool SoundsUrgent(const Item& item) {
  const std::string text = item.Todo.value_or(std::string()) + " " + item.Title;
  for (auto word : kUrgentWords)
    if (text.find(word) != std::string::npos) return true;
  return false;
}

// The to-do text, or the title when that is null or empty, for log lines and the judging prompt.
std::string ShortText(const Item& item, std::size_t max) {
  return ReminderService::Trim(
      item.Todo && !item.Todo->empty() ? item.Todo : std::optional<std::string>(item.Title), max);
}

// A missing or blank date is written as a word, so each to-do line of a prompt has the same
// fields.
std::string DateOf(const Item& item) {
  return item.EventDate && !IsBlank(*item.EventDate) ? *item.EventDate : std::string(kNoDate);
}

// The first object per record id among the ids asked about.
std::unordered_map<std::string, const Json*> IndexAnswer(const std::optional<Json>& answer,
                                                         const std::set<std::string>& ids) {
  // The values point into `answer`, which must stay alive and unchanged as long as the map is
  // used. Without an array the map is empty and the callers fall back to their rules for each
  // to-do.
  std::unordered_map<std::string, const Json*> by_id;
  if (!answer || !answer->is_array()) return by_id;
  for (const auto& element : *answer) {
    if (!element.is_object()) continue;
    auto id = ReminderService::ReadString(element, kKeyId);
    if (!id || !ids.count(*id)) continue;
    by_id.try_emplace(*id, &element);
  }
  return by_id;
}

}  // namespace

// Tells a string from everything else: a missing key, a number or an object all give nullopt, and
// no number is converted to text.
std::optional<std::string> ReminderService::ReadString(const Json& element, const char* key) {
  const Json* v = Member(element, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Accepts a JSON integer or a string holding nothing but one, since an AI may quote its numbers. "
// 45 " and "+45" give 45; 30.5, "30 min" and an empty string give the fallback. Ranges are left to
// the callers, which clamp the result.
int ReminderService::ReadInt(const Json& element, const char* key, int fallback) {
  const Json* v = Member(element, key);
  if (!v) return fallback;
  if (v->is_number_integer() || v->is_number_unsigned()) {
    if (auto i = AsInt32(*v)) return *i;
    return fallback;
  }
  if (v->is_string()) {
    std::string text = engram::Trim(v->get<std::string>());
    std::string_view digits = text;
    // std::from_chars takes a minus sign but no plus, so a leading plus is removed first.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t value = 0;
    // The end pointer has to reach the end of the text; for "30 min" it stops after 30, and the
    // fallback is used.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
      return fallback;
    // Parsed as 64 bits first, so that a value too large for int is seen here before the cast
    // narrows it.
    if (value < INT32_MIN || value > INT32_MAX) return fallback;
    return static_cast<int>(value);
  }
  return fallback;
}

// Tries the fixed formats, then ISO parsing. `after` matters only for a time the clock shows
// twice; a time that has passed is still returned, not refused.
std::optional<Instant> ReminderService::ParseLocalTime(const std::string& text,
                                                       std::optional<Instant> after) {
  if (IsBlank(text)) return std::nullopt;
  const std::string trimmed = engram::Trim(text);
  for (auto format : kLocalFormats)
    if (auto c = MatchFormat(trimmed, format)) return ResolveLocal(*c, after);
  IsoParse parsed = ParseIsoChecked(trimmed);
  // Text with its own offset, such as "2024-10-27 02:30+01:00", already names one instant and is
  // returned as it is. Without an offset the value goes back to wall-clock fields, so that
  // ResolveLocal can choose between repeated hours.
  if (!parsed.value || parsed.zoned) return parsed.value;
  return ResolveLocal(ToLocal(*parsed.value), after);
}

// Keeps a text on one line, which the prompts rely on, as each to-do takes one line there. Null
// gives an empty string.
std::string ReminderService::Trim(const std::optional<std::string>& text, std::size_t max) {
  std::string s = text.value_or(std::string());
  // The pair goes first, so that a Windows line break becomes one space and not two.
  s = ReplaceAll(std::move(s), "\r\n", " ");
  s = ReplaceAll(std::move(s), "\n", " ");
  s = ReplaceAll(std::move(s), "\r", " ");
  s = engram::Trim(s);
  // The length counts UTF-16 units, and the ellipsis comes on top of max, so a cut text can be one
  // unit longer than max.
  if (Utf16Length(s) > max) s = CutUtf16(s, max) + kEllipsis;
  return s;
}

// The weekday and the UTC offset let the AI work out words such as "tomorrow" or "Friday" in a
// to-do. ParseLocalTime must be able to read both time formats named here.
std::string ReminderService::PromptHeader(Instant now) const {
  return "Current local time: " + FormatLocal(now, "%Y-%m-%d %H:%M") + " (" +
         WeekdayName(ToLocal(now).day_of_week) + ", UTC" + FormatUtcOffset(now) +
         "). Times you name are local times in the format yyyy-MM-dd HH:mm; for a time in an hour "
         "that the clock repeats when daylight saving time ends, add the UTC offset you mean, as "
         "in "
         "yyyy-MM-dd HH:mm+01:00.\n";
}

// Blocks until the AI answers or the timeout ends the wait. A disabled AI, a failed call and an
// unreadable answer all give nullopt, so callers need no error handling of their own.
std::optional<Json> ReminderService::AskAsync(const std::string& prompt, bool array) {
  AiService& ai = memory_->Ai();
  if (!ai.Enabled()) return std::nullopt;
  try {
    auto source = CancellationSource::WithTimeout(options_.ai_timeout);
    std::string answer = ai.ChatAsync({ChatMessage{"user", prompt}}, true, source.Token());
    const char open = array ? '[' : '{';
    const char close = array ? ']' : '}';
    // Takes the span from the first opening to the last closing bracket, which drops any prose or
    // code fence around the JSON: "Sure: [{...}] Done" leaves "[{...}]".
    auto first = answer.find(open);
    auto last = answer.rfind(close);
    if (first == std::string::npos || last == std::string::npos || last < first)
      return std::nullopt;
    auto parsed = TryParseJson(std::string_view(answer).substr(first, last - first + 1));
    // Thrown only to reach the handler below, which logs it and returns nullopt.
    if (!parsed) throw std::runtime_error("the answer holds no readable JSON");
    return parsed;
  } catch (const std::exception& e) {
    LogInfo(std::string("Reminder AI call failed: ") + e.what());
    return std::nullopt;
  }
}

// Asks for the whole batch in one prompt, then gives each to-do in it either the AI's plan or one
// by the rules. To-dos beyond kMaxPlansPerRun get no entry in the result.
std::map<std::string, ReminderService::Plan> ReminderService::PlanAsync(
    const std::vector<Item>& todos, Instant now) {
  std::map<std::string, Plan> plans;
  const std::size_t count = std::min<std::size_t>(todos.size(), kMaxPlansPerRun);
  if (count == 0) return plans;
  std::string prompt = PromptHeader(now);
  prompt +=
      "Plan a first reminder for each open to-do below. Answer with a JSON array only, one object "
      "per "
      "to-do: {\"id\": the to-do's id as a string, \"mode\": \"habit\" for a recurring habit or "
      "\"nudge\" "
      "otherwise, \"interval_minutes\": minutes between repeated reminders, \"delay_minutes\": "
      "minutes "
      "until the first reminder, \"local_time\": the local time it is due if the to-do names one, "
      "\"reason\": one short sentence}.\n";
  std::set<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) {
    const Item& item = todos[i];
    ids.insert(item.Id);
    if (i) prompt += "\n";
    prompt += "- id " + item.Id + "; title: " + Trim(item.Title, 40) +
              "; todo: " + Trim(item.Todo, 80) + "; date: " + DateOf(item);
  }
  // Read separately, because an empty answer alone does not tell RulesCause whether the AI was off
  // or failed.
  const bool ai_on = memory_->Ai().Enabled();
  auto answer = AskAsync(prompt, true);
  auto by_id = IndexAnswer(answer, ids);
  const int fallback = FallbackIntervalMinutes();
  for (std::size_t i = 0; i < count; ++i) {
    const Item& item = todos[i];
    auto found = by_id.find(item.Id);
    if (found == by_id.end()) {
      plans[item.Id] = RulesPlan(item, now, RulesCause(ai_on, answer) + kRulesPlanned);
      continue;
    }
    const Json& o = *found->second;
    Plan plan;
    // Anything but the exact habit word, a missing mode included, becomes the default mode.
    plan.Mode = ReadString(o, kKeyMode) == std::optional<std::string>(kModeHabit) ? kModeHabit
                                                                                  : kModeDefault;
    plan.IntervalMinutes =
        std::clamp(ReadInt(o, kKeyInterval, fallback), kMinInterval, kMaxInterval);
    // A negative delay becomes 0 and one over a day becomes 1440 minutes.
    int delay = std::clamp(ReadInt(o, kKeyDelay, kDefaultDelay), 0, kMaxDelay);
    std::optional<Instant> at;
    // Passing now makes a repeated hour resolve to the occurrence still ahead. Text that cannot be
    // read leaves `at` empty, and the urgent words are then checked instead.
    if (auto text = ReadString(o, kKeyLocalTime)) at = ParseLocalTime(*text, now);
    if (at) {
      // The first reminder comes no later than half a minute before the named time.
      delay = DelayBefore(*at, now, delay);
    } else if (SoundsUrgent(item)) {
      delay = std::min(delay, kUrgentDelay);
    }
    plan.FirstAt = now + std::chrono::minutes(delay);
    if (auto reason = ReadString(o, kKeyReason)) plan.Reason = kPlanPrefix + *reason;
    LogInfo("Reminder plan: " + ShortText(item, 24) + " mode=" + plan.Mode + " interval=" +
            std::to_string(plan.IntervalMinutes) + " delay=" + std::to_string(delay) +
            (plan.Reason ? " reason=" + *plan.Reason : std::string()) +
            (at ? " at=" + FormatLocal(*at, "%Y-%m-%d %H:%M") : std::string()));
    // Moved only after the log line, which still reads the plan.
    plans[item.Id] = std::move(plan);
  }
  return plans;
}

// The plan without the AI: the fallback interval serves as both the first delay and the repeat.
// With a fallback of 60, an urgent to-do starts after 5 minutes, and one with an event 30 minutes
// ahead after 29.
ReminderService::Plan ReminderService::RulesPlan(const Item& item, Instant now,
                                                 std::string reason) const {
  const int fallback = FallbackIntervalMinutes();
  int delay = fallback;
  if (SoundsUrgent(item)) delay = std::min(delay, kUrgentDelay);
  // A time of day in the record's event date that lies ahead pulls the first reminder to it.
  if (item.EventDate) {
    // A date without a time of day changes nothing. The event can only shorten the delay: one
    // three hours ahead leaves a delay of 60 at 60.
    if (auto date = ParseEventDate(*item.EventDate, now); date && date->has_time && date->at > now)
      delay = DelayBefore(date->at, now, delay);
  }
  return Plan{kModeDefault, fallback, now + std::chrono::minutes(delay), std::move(reason)};
}

// Asks about both lists in one prompt, then stores a new state for each to-do. Only std::exception
// failures of the AI call are absorbed; an error from storage leaves this method.
void ReminderService::JudgeAsync(const std::vector<Item>& due, const std::vector<Item>& paused) {
  if (due.empty() && paused.empty()) return;
  std::vector<std::string> ids;
  for (const auto* list : {&due, &paused})
    for (const Item& item : *list) ids.push_back(item.Id);
  // Loaded here and not taken from the caller, whose map dates from before its MarkReminded call.
  auto states = LoadStates(ids);
  const Instant now = Now();
  std::string prompt = PromptHeader(now);
  prompt +=
      "These to-dos were just reminded, or their reminders were paused because no decision "
      "could be made. For each decide whether to keep reminding. Answer with a JSON array only, "
      "one object per to-do: {\"id\": the to-do's id as a string, \"action\": \"snooze\" to "
      "remind again or \"stop\" when the to-do seems settled or stale, \"next_minutes\": minutes "
      "until the next reminder, \"reason\": one short sentence}.\n";
  std::set<std::string> asked(ids.begin(), ids.end());
  bool first = true;
  for (const auto* list : {&due, &paused}) {
    for (const Item& item : *list) {
      auto it = states.find(item.Id);
      // A to-do without a stored state counts as reminded once, for the reminder that just fired.
      const int reminded = it == states.end() ? 1 : it->second.RemindedCount;
      if (!first) prompt += "\n";
      first = false;
      prompt += "- id " + item.Id + "; todo: " + ShortText(item, 80) + "; date: " + DateOf(item) +
                "; reminded " + std::to_string(reminded) + " times" +
                (list == &paused ? "; reminders paused" : "");
    }
  }
  const bool ai_on = memory_->Ai().Enabled();
  auto answer = AskAsync(prompt, true);
  auto by_id = IndexAnswer(answer, asked);
  const int fallback = FallbackIntervalMinutes();
  const Instant retry_at = now + std::chrono::minutes(fallback);
  // Without a decision of the AI, the cause as the page shows it.
  const char* paused_text = !ai_on ? kPausedNoAi : answer ? kPausedSilent : kPausedUnreachable;
  std::vector<std::string> to_clear;
  for (const auto* list : {&due, &paused}) {
    for (const Item& item : *list) {
      auto found = by_id.find(item.Id);
      if (found != by_id.end()) {
        const Json& o = *found->second;
        const std::string reason = ReadString(o, kKeyReason).value_or(std::string());
        if (ReadString(o, kKeyAction) == std::optional<std::string>(kDecisionContinue)) {
          // A missing or unreadable next_minutes takes the fallback. The clamped value is both the
          // wait until the next reminder and the interval passed to SetNext.
          const int interval =
              std::clamp(ReadInt(o, kKeyNext, fallback), kMinInterval, kMaxInterval);
          SetNext(item.Id, now + std::chrono::minutes(interval), interval,
                  kContinuePrefix + reason);
          LogInfo("Reminder continues: " + ShortText(item, 30) + " in " + std::to_string(interval) +
                  " min");
        } else {
          // The AI's own decision: the only judgement that closes a reminder.
          Drop(item.Id, kStopPrefix + reason);
          // Only collected here; the to-do columns are cleared after the loop.
          to_clear.push_back(item.Id);
          LogInfo("Reminder stopped: " + ShortText(item, 30));
        }
        continue;
      }
      auto it = states.find(item.Id);
      const int count = it == states.end() ? 1 : it->second.RemindedCount;
      // The first time without a decision, with a count of 1, the rules plan another reminder.
      // From a count of 2 on the to-do is paused, and one already paused stays so until the AI
      // answers.
      if (list == &paused || count >= 2) {
        // Not deciding is no decision: the to-do stays open, and the AI is asked again later.
        Pause(item.Id, retry_at, paused_text, RulesCause(ai_on, answer) + kRulesPaused);
        // A to-do that was already paused comes back here at each retry, so only a new pause is
        // logged.
        if (list == &due) LogInfo("Reminders paused: " + ShortText(item, 30));
      } else {
        SetNext(item.Id, now + std::chrono::minutes(fallback), fallback,
                RulesCause(ai_on, answer) + kRulesPlanned);
      }
    }
  }
  // Done last, so that a failing update cannot keep the other to-dos from getting their next time.
  for (const auto& id : to_clear) memory_->Repo().UpdateField(id, kTodoTodo, std::nullopt);
}

}  // namespace engram
