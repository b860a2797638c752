#pragma once
// The weekly review: the figures of the last seven days (records, text, to-dos open and done,
// the mood of the words), the digest that carries them to the page with the saved reports,
// the review's to-do actions, and the written report kept as one record per period.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/item.h"
#include "util/instant.h"
#include "web/api_router.h"
#include "web/public_item.h"
#include "web/tidy_log.h"

namespace engram {

class ApiContext;

class ReviewRoutes {
 public:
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

  explicit ReviewRoutes(const ApiContext& context) : context_(context) {}

  HttpResponse Digest(const ApiCall& call) const;
  HttpResponse Todo(const ApiCall& call) const;
  HttpResponse ReportAsync(const ApiCall& call) const;

  // The figures of the review's period: today and the six local calendar days before it, up
  // to now. Saved reports are not part of them. Throws when the records cannot be read.
  ReviewData BuildReview() const;
  // The mood of a text by its keywords (exact, case-sensitive).
  static Mood ComputeMood(std::string_view text);
  // Non-overlapping occurrences of word in text, scanning from the left; 0 for empty ones.
  static int CountOccurrences(std::string_view text, std::string_view word);
  // The report about the figures: the AI's text when it writes more than 20 characters, else
  // a fixed template over the same figures. Never throws for an AI failure.
  std::string BuildReportTextAsync(const ReviewData& data) const;
  // Stores the report as the one record of today's period (replacing an earlier one of the
  // same period). Nothing for a blank text or when storing fails (logged).
  std::optional<Item> SaveReport(const std::string& text) const;

 private:
  // The saved reports the digest lists, newest first.
  std::vector<Item> Reports() const;
  // What the last automatic tidy of the signed-in user removed.
  std::optional<TidyPass> LastTidy() const;

  const ApiContext& context_;
  mutable std::mutex report_mutex_;  // one report save at a time: one record per period
};

}  // namespace engram
