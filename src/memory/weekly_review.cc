/*
 * Gathers the records and to-dos of the last seven local days into one review, passes answers
 * about to-dos on to the reminders, and turns a review into text that can be stored as a record.
 * Build produces the data, BuildReportTextAsync words it, and SaveReport stores whatever text it
 * is given, so the caller links the three. The period is worked out from the clock alone, in the
 * same way for reading and for saving. Reminders are optional throughout: without them the to-do
 * lists are empty and answers change nothing.
 */
#include "memory/weekly_review.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "ai/ai_service.h"
#include "memory/memory_service.h"
#include "memory/reminder_port.h"
#include "memory/snoozed_todos.h"
#include "settings/app.h"
#include "storage/item_repository.h"
#include "storage/sync_store.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {
namespace {

// Joins the parts of one record and the records of the mood text; the separator of
// Item::SearchText.
constexpr const char* kSeparator = "\n";

struct MoodEntry {
  const char* keyword;
  const char* label;
};

// A label is shown as it stands and also completes the sentence of the mood note, as in "Your
// notes sound mostly calm."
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
// A row added to or taken from the table must be counted here too, or the build stops.
static_assert(std::size(kMoodTable) == 20);

// For a text that is blank; the neutral pair below is for a text that has words but none of the
// keywords.
constexpr const char* kDefaultMoodLabel = "quiet week";
constexpr const char* kDefaultMoodNote = "Nothing written down yet this week.";
constexpr const char* kNoSignalMoodLabel = "neutral";
constexpr const char* kNoSignalMoodNote = "Your notes show no clear mood.";
// Indexed by the strength ComputeMood works out, strongest first, so the order must stay.
constexpr const char* kNoteOpening[] = {"Your notes sound strongly ", "Your notes sound mostly ",
                                        "Your notes sound a little "};
constexpr const char* kNoteClosing = ".";

constexpr const char* kNoRecordsSummary = "No records in the last 7 days.";

constexpr const char* kReviewDoneLog = "Review: to-do done ";
constexpr int kReviewSnoozeMinutes = 1440;

// The report.
constexpr const char* kReportInstruction =
    "Write a short, warm review of the user's last seven days (at most 120 words, plain text, "
    "no headings) from these facts:\n";
constexpr const char* kListSeparator = "; ";
constexpr const char* kEmptyList = "none";
// An answer must be longer than this: 20 UTF-16 units still give way to the template, 21 are
// accepted.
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

std::string Facts(const WeeklyReview::ReviewData& d, const std::string& done,
                  const std::string& open) {
  return "Records: " + std::to_string(d.Count) + "\nCharacters: " + std::to_string(d.Chars) +
         "\nDone: " + done + "\nOpen: " + open + "\nMood: " + d.MoodLabel + " (" + d.MoodNote + ")";
}

// The wording used when no AI text is to be had. Every mood note brings its own full stop, so none
// is added at the end.
std::string ReportTemplate(const WeeklyReview::ReviewData& d, const std::string& done,
                           const std::string& open) {
  return "In the last 7 days you captured " + std::to_string(d.Count) + " records (" +
         std::to_string(d.Chars) + " characters).\nDone: " + done + "\nStill open: " + open +
         "\nMood: " + d.MoodLabel + ". " + d.MoodNote;
}

// The first local calendar day of the review's period that contains now: the period is today
// and the six days before it.
std::int64_t PeriodFirstDay(Instant now) { return LocalDayNumber(now) - (WeeklyReview::kDays - 1); }

// A day number as its date, the parts joined by sep ("-": 2024-05-01, "": 20240501).
std::string DayText(std::int64_t day, const char* sep) {
  // The day number is already a local day; reading it as UTC keeps the time zone from shifting the
  // date a second time.
  CivilTime c = ToCivilUtc(Instant{} + std::chrono::days(day));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%s%02d%s%02d", c.year, sep, c.month, sep, c.day);
  return buf;
}

// An empty list becomes a word, so neither the prompt nor the template leaves its line open.
std::string JoinLines(const std::vector<std::string>& lines) {
  return lines.empty() ? std::string(kEmptyList) : Join(lines, kListSeparator);
}

}  // namespace

// A null clock means the system clock. The reminders source may be empty or return null; both are
// checked at each use.
WeeklyReview::WeeklyReview(MemoryService& memory, std::shared_ptr<Clock> clock,
                           RemindersSource reminders)
    : memory_(memory),
      clock_(clock ? std::move(clock) : Clock::System()),
      reminders_(std::move(reminders)) {}

// Counts hits that do not overlap: "^^^^" holds "^^" twice, not three times. A hit may lie inside
// a longer word, as "stress" does in "stressed". An empty word must be turned away first, since
// the search would find it at the same place forever.
int WeeklyReview::CountOccurrences(std::string_view text, std::string_view word) {
  if (text.empty() || word.empty()) return 0;
  int n = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + word.size()))
    ++n;
  return n;
}

// Adds up the hits of all keywords per label and names the label with the most. "happy, tired and
// sleepy" gives joyful 1 and tired 2, so the note is "Your notes sound mostly tired."
WeeklyReview::Mood WeeklyReview::ComputeMood(std::string_view text) {
  if (IsBlank(text)) return {kDefaultMoodLabel, kDefaultMoodNote};
  // Labels in the order of their first hit.
  std::vector<std::pair<std::string_view, int>> scores;
  for (const auto& entry : kMoodTable) {
    int n = CountOccurrences(text, entry.keyword);
    if (n <= 0) continue;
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
    // Strictly greater, so a tie stays with the label entered first: "tired but happy" is one
    // point each and comes out as joyful, whose keywords stand earlier in the table.
    if (it->second > top->second) top = it;
  }
  // Four or more points are strong, two or three middling, one weak. Zero cannot occur, because
  // only labels with a hit are entered.
  const int strength = top->second >= 4 ? 0 : top->second >= 2 ? 1 : 2;
  std::string label(top->first);
  return {label, kNoteOpening[strength] + label + kNoteClosing};
}

std::optional<TidyPass> WeeklyReview::LastTidy() const {
  SyncStore store;
  // The scope has to be set before the read; it is taken anew at each call, so the answer follows
  // a change of user.
  store.SetScopeUserId(memory_.CurrentOwnerId());
  return TidyLog::Last(store);
}

std::vector<Item> WeeklyReview::Reports() const {
  return memory_.Repo().ListByOrigin(kReportOrigin, kReportListLimit);
}

WeeklyReview::ReviewData WeeklyReview::Build() const {
  // A record or a closing stamped ahead of now (a clock that was fast) belongs to no period yet.
  const Instant now = clock_->Now();
  // Midnight at the start of the first day, not seven times 24 hours back: at any hour of
  // 2024-05-07 this is the start of 2024-05-01.
  const Instant since = LocalDayStart(PeriodFirstDay(now));
  ReviewData data;
  const std::vector<Item> records =
      memory_.Repo().CreatedBetween(since, now, kReportOrigin, kReviewRecordLimit);
  data.Count = static_cast<int>(records.size());
  std::int64_t chars = 0;
  std::string mood_text;
  for (const Item& item : records) {
    data.Items.push_back(ToPublic(item));
    // Only the content counts as characters, not title or summary. The sum is kept in 64 bits and
    // capped when it is stored as an int.
    chars += static_cast<std::int64_t>(Utf16Length(item.Content));
    // The line break keeps the end of one record and the start of the next from forming a keyword,
    // as "dead" and "line" would.
    if (!mood_text.empty()) mood_text += kSeparator;
    // A keyword found in title, summary and content scores once for each.
    mood_text += item.Title + kSeparator + item.Summary + kSeparator + item.Content;
  }
  data.Chars = static_cast<int>(std::min<std::int64_t>(chars, INT_MAX));

  if (auto reminders = reminders_ ? reminders_() : nullptr) {
    auto open_todo = [](const Item& item) {
      OpenTodo t;
      t.Id = item.Id;
      t.Title = item.Title;
      t.Todo = item.Todo.value_or(std::string());
      t.Category = ReminderPort::kDefaultCategory;
      // The first tag that is not blank becomes the category; the default stays when there is
      // none.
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
      // A to-do that was reminded more than once counts as a habit whatever its mode.
      t.Habit = r.Mode == std::string(ReminderPort::kModeHabit) || r.RemindedCount > 1;
      t.Paused = r.Paused;
      data.Open.push_back(std::move(t));
    }
    for (const Item& item : SnoozedTodos(*reminders, memory_.Repo())) {
      OpenTodo t = open_todo(item);
      t.Snoozed = true;
      data.Open.push_back(std::move(t));
    }
    const std::string_view prefix = ReminderPort::kRatingPrefix;
    for (const auto& d : reminders->DoneSince(since)) {
      // DoneSince is given only the start of the period, so its end is applied here.
      if (d.DoneAt > now) continue;
      DoneTodo t;
      t.Id = d.ItemId;
      t.Text = d.Text;
      t.DoneAt = d.DoneAt;
      // Only a closing that carries the rating prefix has a rating to show, and it is shown
      // without the prefix; for others How stays unset.
      if (d.How && d.How->starts_with(prefix)) t.How = d.How->substr(prefix.size());
      data.Done.push_back(std::move(t));
    }
  }

  Mood mood = ComputeMood(mood_text);
  data.MoodLabel = std::move(mood.Label);
  data.MoodNote = std::move(mood.Note);
  // With no records the fixed sentence stands alone, even if there are to-dos; otherwise it reads
  // like "3 records, 420 chars, 1 done, 2 open".
  data.Summary = data.Count == 0
                     ? std::string(kNoRecordsSummary)
                     : std::to_string(data.Count) + " records, " + std::to_string(data.Chars) +
                           " chars, " + std::to_string(data.Done.size()) + " done, " +
                           std::to_string(data.Open.size()) + " open";
  return data;
}

// The result tells whether the action is known, not whether anything changed: without reminders a
// known action still gives true.
bool WeeklyReview::AnswerTodo(const std::string& id, std::string_view action,
                              const std::optional<std::string>& rating) const {
  auto reminders = reminders_ ? reminders_() : nullptr;
  if (action == ReminderPort::kDoneAction) {
    if (reminders) reminders->Complete(id);
    LogInfo(kReviewDoneLog + id);
  } else if (action == ReminderPort::kDecisionContinue) {
    // Puts the to-do off by 1440 minutes, one day.
    if (reminders) reminders->Snooze({id}, kReviewSnoozeMinutes);
  } else if (action == kRateAction) {
    if (reminders) reminders->Rate(id, rating.value_or(ReminderPort::kRatingLater));
  } else {
    return false;
  }
  return true;
}

// Returns the finished text, so the caller waits for the AI. With the AI off, failing or answering
// too briefly, the template is filled from the same facts.
std::string WeeklyReview::BuildReportTextAsync(const ReviewData& data) const {
  std::vector<std::string> done_lines, open_lines;
  for (const auto& d : data.Done) done_lines.push_back(d.Text);
  for (const auto& o : data.Open) open_lines.push_back(IsBlank(o.Todo) ? o.Title : o.Todo);
  const std::string done = JoinLines(done_lines);
  const std::string open = JoinLines(open_lines);
  AiService& ai = memory_.Ai();
  if (ai.Enabled()) {
    try {
      std::string answer = Trim(ai.ChatAsync(
          {{AiService::kRoleUser, kReportInstruction + Facts(data, done, open)}}, false));
      if (Utf16Length(answer) > kMinAiReport) return answer;
    } catch (const std::exception& e) {
      LogInfo(std::string(kReportAiFailedLog) + e.what());
    }
  }
  return ReportTemplate(data, done, open);
}

// Gives nothing both for a blank text, which is not stored, and for a failure, which is logged
// rather than thrown.
std::optional<Item> WeeklyReview::SaveReport(const std::string& text) const {
  if (IsBlank(text)) return std::nullopt;
  try {
    // One reading of the clock serves title, key and stamps, so they agree even when saving around
    // midnight.
    const Instant now = FloorToMicros(clock_->Now());
    const std::int64_t first_day = PeriodFirstDay(now);
    Item report;
    report.Id = NewGuid();
    report.Title =
        DayText(first_day, "-") + " to " + FormatLocal(now, kReportDateFormat) + " review";
    report.Content = text;
    // Up to 60 UTF-16 units the text is its own summary; a longer one is cut and the ellipsis
    // comes on top of the 60.
    report.Summary = Utf16Length(text) <= kReportSummaryLength
                         ? text
                         : CutUtf16(text, kReportSummaryLength) + kCutEllipsis;
    report.Tags = {kReportTag};
    report.CreatedAt = report.UpdatedAt = now;
    report.Origin = kReportOrigin;
    // The key names the period by its first day: a save on 2024-05-07 uses
    // "weekly-review:20240501", another that day the same key, and one on the next day a new one.
    report.SourceId = kReportSourcePrefix + DayText(first_day, "");
    {
      // Concurrent saves of one period end with one record.
      std::lock_guard lock(report_mutex_);
      memory_.Repo().UpsertBySource(report);
    }
    // Asked for only after the record is stored and the lock released; without a sync object the
    // step is skipped.
    if (auto sync = App::SyncRequests()) sync->RequestSync(kReportSyncDelayMs);
    LogInfo(kReportSavedLog + report.Title);
    return report;
  } catch (const std::exception& e) {
    LogInfo(std::string(kReportNotSavedLog) + e.what());
    return std::nullopt;
  }
}

}  // namespace engram
