#pragma once
// The weekly review: the figures of the last seven days (records, text, to-dos open and done,
// the mood of the words), the review's to-do actions, and the written report kept as one
// record per period. The routes that carry it to the page only read requests and shape
// replies.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/public_item.h"
#include "memory/tidy_log.h"
#include "storage/item.h"
#include "util/instant.h"

namespace engram {

class MemoryService;
class ReminderPort;

class WeeklyReview {
 public:
  static constexpr int kDays = 7;
  // The origin of saved review reports: the digest lists them, the proactive message and
  // housekeeping leave them alone.
  static constexpr const char* kReportOrigin = "weekly_review";
  static constexpr const char* kReportTag = "review";
  // The review's own to-do action beside done and snooze (the reminder texts).
  static constexpr std::string_view kRateAction = "rate";

  struct OpenTodo {
    std::string Id;
    std::string Title;
    std::string Todo;
    std::string Category;
    bool Habit = false;
    // Why its reminders are paused, as the page shows it; absent while they are not.
    std::optional<std::string> Paused;
    bool Snoozed = false;  // held back by a snooze now; listed so that every view counts it
  };
  struct DoneTodo {
    std::string Id;
    std::string Text;
    Instant DoneAt = ZeroInstant();
    std::optional<std::string> How;
  };
  struct ReviewData {
    int Count = 0;  // records of the period
    int Chars = 0;  // UTF-16 units of their contents
    std::vector<PublicItem> Items;
    std::vector<OpenTodo> Open;
    std::vector<DoneTodo> Done;
    std::string MoodLabel;
    std::string MoodNote;
    std::string Summary;
  };
  struct Mood {
    std::string Label;
    std::string Note;
  };

  // The reminder service, or null while start-up has not set it; asked anew at each call.
  using RemindersSource = std::function<std::shared_ptr<ReminderPort>()>;

  // Reads the memory service's records for its signed-in user. clock null: the system clock.
  WeeklyReview(MemoryService& memory, std::shared_ptr<Clock> clock, RemindersSource reminders);

  // The figures of the review's period: today and the six local calendar days before it, up
  // to now. Saved reports are not part of them. Throws when the records cannot be read.
  ReviewData Build() const;
  // The mood of a text by its keywords (exact, case-sensitive).
  static Mood ComputeMood(std::string_view text);
  // Non-overlapping occurrences of word in text, scanning from the left; 0 for empty ones.
  static int CountOccurrences(std::string_view text, std::string_view word);

  // The review's answer to a to-do: done closes it, snooze holds it back a day, rate
  // reschedules it by the rating (later when none). False for any other action, which changes
  // nothing.
  bool AnswerTodo(const std::string& id, std::string_view action,
                  const std::optional<std::string>& rating) const;

  // The report about the figures: the AI's text when it writes more than 20 characters, else
  // a fixed template over the same figures. Never throws for an AI failure.
  std::string BuildReportTextAsync(const ReviewData& data) const;
  // Stores the report as the one record of today's period (replacing an earlier one of the
  // same period). Nothing for a blank text or when storing fails (logged).
  std::optional<Item> SaveReport(const std::string& text) const;
  // The saved reports, newest first.
  std::vector<Item> Reports() const;
  // What the last automatic tidy of the signed-in user removed.
  std::optional<TidyPass> LastTidy() const;

 private:
  MemoryService& memory_;
  std::shared_ptr<Clock> clock_;
  RemindersSource reminders_;
  mutable std::mutex report_mutex_;  // one report save at a time: one record per period
};

}  // namespace engram
