/*
 * Gathers the period's records and reminder to-dos into one set of figures and serves them as a
 * JSON digest, as a written report, and again after a to-do was answered. BuildReview is the
 * common source: the handlers call it, and DigestJson or BuildReportTextAsync turns its result
 * into the reply. A to-do action changes the reminders before the figures are built, so its answer
 * shows the new state. Reports are stored under a key made from the period's first day, and their
 * origin keeps them out of later figures. Figures are built anew for each request; the mutex
 * guards just the storing of a report.
 */
#include "web/review_routes.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "accounts/auth_service.h"
#include "ai/ai_service.h"
#include "memory/memory_service.h"
#include "settings/app.h"
#include "storage/item_repository.h"
#include "storage/sync_store.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "web/api_context.h"
#include "web/local_api.h"
#include "web/local_api_readers.h"
#include "web/reminder_port.h"
#include "web/snoozed_todos.h"
#include "web/tidy_log.h"

namespace engram {
namespace {

// Joins the parts of one record and the records of the mood text; the separator of
// Item::SearchText.
constexpr const char* kSeparator = "\n";

// Several keywords may share one label; their hits are added up under it. Labels also end up in
// the note's sentence, so they must read well after "Your notes sound mostly ".
struct MoodEntry {
  const char* keyword;
  const char* label;
};

constexpr const char* kJoyful = "joyful";
constexpr const char* kCalm = "calm";
constexpr const char* kTired = "tired";
constexpr const char* kStressed = "stressed";
constexpr const char* kProductive = "productive";

// Keywords are matched exactly (case-sensitive); among labels with equal points the one whose
// first matching keyword comes earlier in this table wins.
constexpr MoodEntry kMoodTable[] = {
    {"happy", kJoyful},
    {kJoyful, kJoyful},
    {"glad", kJoyful},
    {"great", kJoyful},
    {"^^", kJoyful},
    {"relaxed", kCalm},
    {kCalm, kCalm},
    {"peaceful", kCalm},
    {"quiet", kCalm},
    {"tired", kTired},
    {"exhausted", kTired},
    {"sleepy", kTired},
    {"worn out", kTired},
    {"stress", kStressed},
    {"worried", kStressed},
    {"deadline", kStressed},
    {ReminderPort::kDoneAction, kProductive},
    {"anxious", kStressed},
    {"pressure", kStressed},
    {"urgent", kStressed},
};
// Adding or removing a keyword means changing this number too, or the build stops.
static_assert(std::size(kMoodTable) == 20);

constexpr const char* kDefaultMoodLabel = "quiet week";
constexpr const char* kDefaultMoodNote = "Nothing written down yet this week.";
constexpr const char* kNoSignalMoodLabel = "neutral";
constexpr const char* kNoSignalMoodNote = "Your notes show no clear mood.";
// Indexed by the strength that ComputeMood derives, strongest first; the trailing spaces matter
// because the label is appended directly.
constexpr const char* kNoteOpening[] = {"Your notes sound strongly ", "Your notes sound mostly ",
                                        "Your notes sound a little "};
constexpr const char* kNoteClosing = ".";

constexpr const char* kNoRecordsSummary = "No records in the last 7 days.";

constexpr const char* kReviewDoneLog = "Review: to-do done ";
// One day: "continue" brings the to-do back 24 hours later.
constexpr int kReviewSnoozeMinutes = 1440;
constexpr const char* kBadFieldMessage = " must be a string.";

// The report.
constexpr const char* kReportInstruction =
    "Write a short, warm review of the user's last seven days (at most 120 words, plain text, "
    "no headings) from these facts:\n";
constexpr const char* kListSeparator = "; ";
constexpr const char* kEmptyList = "none";
// In UTF-16 units, and exclusive: a trimmed answer of 20 units still gives way to the template,
// one of 21 is used.
constexpr std::size_t kMinAiReport = 20;
constexpr std::size_t kReportSummaryLength = 60;
constexpr const char* kReportDateFormat = "%Y-%m-%d";
constexpr const char* kReportSourcePrefix = "weekly-review:";
constexpr const char* kReportAiFailedLog = "Review report: the AI failed: ";
constexpr const char* kReportSavedLog = "Review report saved: ";
constexpr const char* kReportNotSavedLog = "Review report not saved: ";
constexpr int kReportSyncDelayMs = 2500;
constexpr int kReportListLimit = 12;
constexpr int kReviewRecordLimit = 2000;

// The figures as plain lines, appended to the instruction as the AI's prompt; done and open arrive
// already joined by JoinLines.
std::string Facts(const ReviewRoutes::ReviewData& d, const std::string& done,
                  const std::string& open) {
  return "Records: " + std::to_string(d.Count) + "\nCharacters: " + std::to_string(d.Chars) +
         "\nDone: " + done + "\nOpen: " + open + "\nMood: " + d.MoodLabel + " (" + d.MoodNote + ")";
}

// The report when the AI is off, fails or answers too briefly. It needs nothing but the figures,
// so there is a report text even without the AI.
std::string ReportTemplate(const ReviewRoutes::ReviewData& d, const std::string& done,
                           const std::string& open) {
  return "In the last 7 days you captured " + std::to_string(d.Count) + " records (" +
         std::to_string(d.Chars) + " characters).\nDone: " + done + "\nStill open: " + open +
         "\nMood: " + d.MoodLabel + ". " + d.MoodNote;
}

// The first local calendar day of the review's period that contains now: the period is today
// and the six days before it.
std::int64_t PeriodFirstDay(Instant now) {
  // Today is itself one of the days, hence the minus one: with seven days, a now on 2024-05-07
  // gives 2024-05-01.
  return LocalDayNumber(now) - (LocalApi::kReviewDays - 1);
}

// A day number as its date, the parts joined by sep ("-": 2024-05-01, "": 20240501).
std::string DayText(std::int64_t day, const char* sep) {
  // The number already names a local calendar day, so it is read back in UTC; a local conversion
  // would apply the zone's offset once more and could land on a neighbouring day.
  CivilTime c = ToCivilUtc(Instant{} + std::chrono::days(day));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%s%02d%s%02d", c.year, sep, c.month, sep, c.day);
  return buf;
}

// An empty list becomes "none", so that the report and the prompt never show a label with nothing
// behind it.
std::string JoinLines(const std::vector<std::string>& lines) {
  return lines.empty() ? std::string(kEmptyList) : Join(lines, kListSeparator);
}

// A body member read as text: nothing when missing or null; RequestValueError for any other
// kind.
std::optional<std::string> TextMember(const std::optional<Json>& body, std::string_view key) {
  if (!body) return std::nullopt;
  const Json* member = Member(*body, key);
  if (!member || member->is_null()) return std::nullopt;
  if (!member->is_string())
    throw RequestValueError("\"" + std::string(key) + "\"" + kBadFieldMessage);
  return member->get<std::string>();
}

Json DigestJson(const ReviewRoutes::ReviewData& data, const std::vector<Item>& reports,
                const std::optional<TidyPass>& tidy) {
  Json reply = Json::object();
  reply["period_days"] = LocalApi::kReviewDays;
  reply["count"] = data.Count;
  reply["chars"] = data.Chars;
  Json items = Json::array();
  for (const auto& item : data.Items) items.push_back(api::ToJson(item));
  reply["items"] = std::move(items);
  Json todos = Json::array();
  Json open = Json::array();
  for (const auto& t : data.Open) {
    Json a = Json::object();
    a["id"] = t.Id;
    a["title"] = t.Title;
    a["todo"] = t.Todo;
    todos.push_back(a);
    a["category"] = t.Category;
    a["habit"] = t.Habit;
    a["paused"] = t.Paused ? Json(*t.Paused) : Json(nullptr);
    a["snoozed"] = t.Snoozed;
    open.push_back(std::move(a));
  }
  reply["todos"] = std::move(todos);
  reply["todos_open"] = std::move(open);
  Json done = Json::array();
  for (const auto& t : data.Done) {
    Json d = Json::object();
    d["id"] = t.Id;
    d["text"] = t.Text;
    d["done_at"] = FormatApiTime(t.DoneAt);
    d["how"] = t.How ? Json(*t.How) : Json(nullptr);
    done.push_back(std::move(d));
  }
  reply["todos_done"] = std::move(done);
  Json mood = Json::object();
  mood["label"] = data.MoodLabel;
  mood["note"] = data.MoodNote;
  reply["mood"] = std::move(mood);
  reply["summary"] = data.Summary;
  Json list = Json::array();
  for (const auto& r : reports) {
    Json j = Json::object();
    j["id"] = r.Id;
    j["title"] = r.Title;
    j["created_at"] = FormatApiTime(r.CreatedAt);
    j["content"] = r.Content;
    list.push_back(std::move(j));
  }
  reply["reports"] = std::move(list);
  reply["tidy"] = TidyLog::ToJson(tidy);
  return reply;
}

}  // namespace

int ReviewRoutes::CountOccurrences(std::string_view text, std::string_view word) {
  // An empty word must be turned away here: it is found at every position and the search would
  // advance by zero, so the loop would not end.
  if (text.empty() || word.empty()) return 0;
  int n = 0;
  // The search resumes behind the whole match, so "^^^^" holds "^^" twice, not three times.
  // Matches inside longer words count as well: "stressed" is a hit for "stress".
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + word.size()))
    ++n;
  return n;
}

// Adds up keyword hits per label and takes the label with the most. For "great, but tired, tired"
// joyful gets 1 and tired 2, which gives the label "tired" and the note "Your notes sound mostly
// tired."
ReviewRoutes::Mood ReviewRoutes::ComputeMood(std::string_view text) {
  if (IsBlank(text)) return {kDefaultMoodLabel, kDefaultMoodNote};
  // Labels in the order of their first hit.
  std::vector<std::pair<std::string_view, int>> scores;
  for (const auto& entry : kMoodTable) {
    int n = CountOccurrences(text, entry.keyword);
    if (n <= 0) continue;
    // The label is compared by its text, as a string_view, not by pointer.
    auto it = std::find_if(scores.begin(), scores.end(),
                           [&](const auto& s) { return s.first == entry.label; });
    if (it == scores.end()) {
      scores.emplace_back(entry.label, n);
    } else {
      it->second += n;
    }
  }
  if (scores.empty()) return {kNoSignalMoodLabel, kNoSignalMoodNote};
  auto top = scores.begin();
  for (auto it = scores.begin(); it != scores.end(); ++it) {
    // Strictly greater, so on equal points the label hit first stays on top; with >= the last one
    // would win and the table's order would lose its meaning.
    if (it->second > top->second) top = it;
  }
  // Four hits or more are "strongly", two or three "mostly", a single one "a little".
  const int strength = top->second >= 4 ? 0 : top->second >= 2 ? 1 : 2;
  std::string label(top->first);
  return {label, kNoteOpening[strength] + label + kNoteClosing};
}

std::optional<TidyPass> ReviewRoutes::LastTidy() const {
  SyncStore store;
  // The scope has to be set before the log is read, as it decides whose entry Last finds.
  store.SetScopeUserId(AuthService::CurrentUserId());
  return TidyLog::Last(store);
}

std::vector<Item> ReviewRoutes::Reports() const {
  return context_.Repo().ListByOrigin(LocalApi::kReportOrigin, kReportListLimit);
}

ReviewRoutes::ReviewData ReviewRoutes::BuildReview() const {
  // A record or a closing stamped ahead of now (a clock that was fast) belongs to no period yet.
  const Instant now = context_.Now();
  // The period starts at a local midnight, not a fixed number of hours back: at 15:00 on
  // 2024-05-07 it covers 2024-05-01 from its first minute.
  const Instant since = LocalDayStart(PeriodFirstDay(now));
  ReviewData data;
  // Leaving out the report origin keeps a saved review from being counted, and its mood words from
  // feeding the next review.
  const std::vector<Item> records =
      context_.Repo().CreatedBetween(since, now, LocalApi::kReportOrigin, kReviewRecordLimit);
  data.Count = static_cast<int>(records.size());
  // Summed in 64 bits and capped at INT_MAX below, so that very long contents cannot overflow the
  // int field.
  std::int64_t chars = 0;
  std::string mood_text;
  for (const Item& item : records) {
    data.Items.push_back(ToPublic(item));
    chars += static_cast<std::int64_t>(Utf16Length(item.Content));
    // The separator keeps the end of one part and the start of the next from forming a keyword
    // together. Title, summary and content all go in, so a word repeated across them scores more
    // than once.
    if (!mood_text.empty()) mood_text += kSeparator;
    mood_text += item.Title + kSeparator + item.Summary + kSeparator + item.Content;
  }
  data.Chars = static_cast<int>(std::min<std::int64_t>(chars, INT_MAX));

  // Without a reminder service the open and done lists stay empty, while records, mood and summary
  // are still worked out.
  if (auto reminders = context_.Reminders()) {
    auto open_todo = [](const Item& item) {
      OpenTodo t;
      t.Id = item.Id;
      t.Title = item.Title;
      t.Todo = item.Todo.value_or(std::string());
      t.Category = ReminderPort::kDefaultCategory;
      // The first tag that is not blank, trimmed, names the category: {" ", " work "} gives
      // "work". Without one the default stays.
      for (const auto& tag : item.Tags) {
        if (!IsBlank(tag)) {
          t.Category = Trim(tag);
          break;
        }
      }
      return t;
    };
    for (const ReminderItem& r : reminders->Active(true)) {
      OpenTodo t = open_todo(r.Item);
      // A to-do also counts as a habit once it was reminded more than once, whatever its mode.
      t.Habit = r.Mode == std::string(ReminderPort::kModeHabit) || r.RemindedCount > 1;
      t.Paused = r.Paused;
      data.Open.push_back(std::move(t));
    }
    for (const Item& item : SnoozedTodos(*reminders, context_.Repo())) {
      OpenTodo t = open_todo(item);
      t.Snoozed = true;
      data.Open.push_back(std::move(t));
    }
    const std::string_view prefix = ReminderPort::kRatingPrefix;
    for (const auto& d : reminders->DoneSince(since)) {
      // DoneSince is given just the lower bound, so the upper one is applied here.
      if (d.DoneAt > now) continue;
      DoneTodo t;
      t.Id = d.ItemId;
      t.Text = d.Text;
      t.DoneAt = d.DoneAt;
      // Only a rating is passed on, without its prefix; a closing of another kind leaves How
      // absent, which the digest shows as null.
      if (d.How && d.How->starts_with(prefix)) t.How = d.How->substr(prefix.size());
      data.Done.push_back(std::move(t));
    }
  }

  Mood mood = ComputeMood(mood_text);
  data.MoodLabel = std::move(mood.Label);
  data.MoodNote = std::move(mood.Note);
  data.Summary = data.Count == 0
                     ? std::string(kNoRecordsSummary)
                     : std::to_string(data.Count) + " records, " + std::to_string(data.Chars) +
                           " chars, " + std::to_string(data.Done.size()) + " done, " +
                           std::to_string(data.Open.size()) + " open";
  return data;
}

HttpResponse ReviewRoutes::Digest(const ApiCall&) const {
  ReviewData data = BuildReview();
  return HttpResponse::Json(DigestJson(data, Reports(), LastTidy()));
}

// Checks the body and the id, applies the action, then answers with a fresh digest. Bad input, an
// unknown action included, is answered with 400 before any reminder or notice is touched.
HttpResponse ReviewRoutes::Todo(const ApiCall& call) const {
  std::optional<Json> body;
  if (!call.request.Body.empty()) {
    body = TryParseJson(call.request.Body);
    if (!body || !(body->is_object() || body->is_null())) {
      return HttpResponse::Error(400, LocalApi::kInvalidBodyMessage);
    }
    // A literal null is treated like an empty body; both then end at the missing-id answer.
    if (body->is_null()) body.reset();
  }
  std::optional<std::string> id, action, rating;
  try {
    id = TextMember(body, "id");
    action = TextMember(body, LocalApi::kReviewActionKey);
    rating = TextMember(body, LocalApi::kReviewRatingKey);
  } catch (const RequestValueError& e) {
    return HttpResponse::Error(400, e.what());
  }
  if (!id || IsBlank(*id)) return HttpResponse::Error(400, LocalApi::kReminderMissingIdMessage);
  auto reminders = context_.Reminders();
  const std::string act = action.value_or(std::string());
  if (act == ReminderPort::kDoneAction) {
    if (reminders) reminders->Complete(*id);
    LogInfo(kReviewDoneLog + *id);
  } else if (act == ReminderPort::kDecisionContinue) {
    if (reminders) reminders->Snooze({*id}, kReviewSnoozeMinutes);
  } else if (act == LocalApi::kReviewRateAction) {
    // A missing or null rating counts as "later"; an empty string is passed on as given.
    if (reminders) reminders->Rate(*id, rating.value_or(ReminderPort::kRatingLater));
  } else {
    return HttpResponse::Error(400, std::string(LocalApi::kUnknownActionMessage) + act);
  }
  // An answered reminder no longer waits in the page.
  context_.Notices().Remove(AuthService::CurrentUserId().value_or(std::string()), {*id});
  ReviewData data = BuildReview();
  Json reply = Json::object();
  reply["ok"] = true;
  reply["digest"] = DigestJson(data, Reports(), LastTidy());
  return HttpResponse::Json(reply);
}

std::string ReviewRoutes::BuildReportTextAsync(const ReviewData& data) const {
  std::vector<std::string> done_lines, open_lines;
  for (const auto& d : data.Done) done_lines.push_back(d.Text);
  // A to-do without text of its own is listed by its title, so no blank entry appears between the
  // separators.
  for (const auto& o : data.Open) open_lines.push_back(IsBlank(o.Todo) ? o.Title : o.Todo);
  const std::string done = JoinLines(done_lines);
  const std::string open = JoinLines(open_lines);
  AiService& ai = context_.Memory().Ai();
  if (ai.Enabled()) {
    try {
      // Trimmed before it is measured, so white space cannot lift an answer over the minimum
      // length.
      std::string answer = Trim(ai.ChatAsync(
          {{AiService::kRoleUser, kReportInstruction + Facts(data, done, open)}}, false));
      if (Utf16Length(answer) > kMinAiReport) return answer;
    } catch (const std::exception& e) {
      LogInfo(std::string(kReportAiFailedLog) + e.what());
    }
  }
  return ReportTemplate(data, done, open);
}

std::optional<Item> ReviewRoutes::SaveReport(const std::string& text) const {
  if (IsBlank(text)) return std::nullopt;
  try {
    // One instant serves the title, the key and both stamps, so a save around midnight cannot mix
    // two periods.
    const Instant now = FloorToMicros(context_.Now());
    const std::int64_t first_day = PeriodFirstDay(now);
    Item report;
    report.Id = NewGuid();
    report.Title =
        DayText(first_day, "-") + " to " + FormatLocal(now, kReportDateFormat) + " review";
    report.Content = text;
    // A text of 60 units is its own summary; one of 61 is cut to 60 and gets the ellipsis.
    report.Summary = Utf16Length(text) <= kReportSummaryLength
                         ? text
                         : CutUtf16(text, kReportSummaryLength) + LocalApi::kEllipsis;
    report.Tags = {LocalApi::kReportTag};
    report.CreatedAt = report.UpdatedAt = now;
    report.Origin = LocalApi::kReportOrigin;
    // The key that makes a later save replace an earlier one: a period starting on 2024-05-01
    // gives "weekly-review:20240501". The next day the period starts a day later, so a new record
    // begins.
    report.SourceId = kReportSourcePrefix + DayText(first_day, "");
    {
      // Concurrent saves of one period end with one record.
      std::lock_guard lock(report_mutex_);
      context_.Repo().UpsertBySource(report);
    }
    // Asked for after the record is stored and the lock released, so the sync has something to
    // send and other saves do not wait for it.
    if (auto sync = App::SyncRequests()) sync->RequestSync(kReportSyncDelayMs);
    LogInfo(kReportSavedLog + report.Title);
    return report;
  } catch (const std::exception& e) {
    LogInfo(std::string(kReportNotSavedLog) + e.what());
    return std::nullopt;
  }
}

// The figures are taken before the report is saved, and text and stats come from the same data. If
// saving fails the text is still returned, with a null id.
HttpResponse ReviewRoutes::ReportAsync(const ApiCall&) const {
  ReviewData data = BuildReview();
  std::string text = BuildReportTextAsync(data);
  std::optional<Item> saved = SaveReport(text);
  Json reply = Json::object();
  reply["ok"] = true;
  reply["report"] = text;
  reply["id"] = saved ? Json(saved->Id) : Json(nullptr);
  Json stats = Json::object();
  stats["Count"] = data.Count;
  stats["Chars"] = data.Chars;
  stats["done"] = data.Done.size();
  stats["open"] = data.Open.size();
  stats["mood"] = data.MoodLabel;
  reply["stats"] = std::move(stats);
  return HttpResponse::Json(reply);
}

}  // namespace engram
