/*
 * Checks how a free-text question is sorted into a kind, and how that kind turns into search
 * filters. Detect works on the text alone; AutoFilters also takes the kind and a fixed current
 * time, and reads calendar words in the local zone. The filter tests share a fixture that pins
 * this zone to Berlin, so the expected bounds are Berlin midnights written in UTC: 23:00 of the
 * day before in winter, 22:00 in summer.
 */
#include "search/search_intent.h"

#include <gtest/gtest.h>

namespace engram {
namespace {

// The text must be a time that parses, because the optional result is dereferenced directly.
Instant Utc(const char* text) { return *ParseIsoToUtc(text); }

class AutoFiltersTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLocalTimeZone("Europe/Berlin"); }
  static SearchFilters Time(const std::string& q, const char* now) {
    return SearchIntent::AutoFilters(QueryKind::kTime, q, Utc(now));
  }
};

TEST(SearchIntentDetect, KindsInPatternOrder) {
  struct Case {
    std::optional<std::string> query;
    QueryKind kind;
  } cases[] = {
      {std::nullopt, QueryKind::kGeneral},
      {"", QueryKind::kGeneral},
      {"    ", QueryKind::kGeneral},
      {"bananas", QueryKind::kGeneral},
      {"Give me a summary of my todos", QueryKind::kSummary},  // first pattern beats to-do
      {"open TODO items", QueryKind::kTodo},
      {"what are my tasks", QueryKind::kTodo},
      {"What did I write yesterday?", QueryKind::kTime},
      {"notes from the last 3 weeks", QueryKind::kTime},
      {"anything related to the trip", QueryKind::kRelation},
      {"list all the recipes", QueryKind::kSummary},
      {"who is Anna?", QueryKind::kQuestion},
      {"How do I reset the router", QueryKind::kQuestion},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SearchIntent::Detect(c.query), c.kind) << c.query.value_or("<absent>");
  }
  EXPECT_STREQ(QueryKindName(QueryKind::kRelation), "relation");
  EXPECT_STREQ(QueryKindName(QueryKind::kGeneral), "general");
}

TEST_F(AutoFiltersTest, TodoAndOtherKinds) {
  auto todo = SearchIntent::AutoFilters(QueryKind::kTodo, "today", Utc("2024-05-01T10:00:00Z"));
  EXPECT_TRUE(todo.TodoOnly);
  EXPECT_FALSE(todo.From || todo.To);
  for (auto kind :
       {QueryKind::kGeneral, QueryKind::kQuestion, QueryKind::kRelation, QueryKind::kSummary}) {
    EXPECT_TRUE(SearchIntent::AutoFilters(kind, "today", Utc("2024-05-01T10:00:00Z")).IsEmpty());
  }
  // A time question without any keyword or count gives an empty (present) filter object.
  EXPECT_TRUE(Time("when did I meet Bob", "2024-05-01T10:00:00Z").IsEmpty());
}

TEST_F(AutoFiltersTest, OnASunday) {
  const char* sunday = "2024-03-10T11:00:00Z";  // 12:00 in Berlin
  auto week = Time("what happened this week", sunday);
  EXPECT_EQ(week.From, Utc("2024-03-03T23:00:00Z"));  // Monday 4 March, local midnight
  EXPECT_EQ(week.To, Utc("2024-03-10T23:00:00Z"));    // the coming Monday
  auto last = Time("notes of last week", sunday);
  EXPECT_EQ(last.From, Utc("2024-02-25T23:00:00Z"));
  // Neighbouring periods share their boundary: the end of last week is the very instant this week
  // starts, with no last second or day left between them.
  EXPECT_EQ(last.To, week.From);
  auto today = Time("Today", sunday);
  EXPECT_EQ(today.From, Utc("2024-03-09T23:00:00Z"));
  EXPECT_EQ(today.To, Utc("2024-03-10T23:00:00Z"));
  EXPECT_FALSE(today.TodoOnly);
  EXPECT_FALSE(today.Tag || today.ContentType || today.SourceType || today.ProjectId ||
               today.EventId);
}

TEST_F(AutoFiltersTest, OnJanuaryFirst) {
  const char* jan1 = "2025-01-01T09:00:00Z";
  auto last_month = Time("last month", jan1);
  EXPECT_EQ(last_month.From, Utc("2024-11-30T23:00:00Z"));  // 1 December, local midnight
  EXPECT_EQ(last_month.To, Utc("2024-12-31T23:00:00Z"));
  auto this_month = Time("this month", jan1);
  EXPECT_EQ(this_month.From, last_month.To);
  EXPECT_EQ(this_month.To, Utc("2025-01-31T23:00:00Z"));
  auto yesterday = Time("yesterday", jan1);
  EXPECT_EQ(yesterday.From, Utc("2024-12-30T23:00:00Z"));
  auto before = Time("two days ago", jan1);
  EXPECT_EQ(before.From, Utc("2024-12-29T23:00:00Z"));
  EXPECT_EQ(before.To, yesterday.From);
}

TEST_F(AutoFiltersTest, DaylightSavingDaysAreShortOrLong) {
  auto spring = Time("today", "2024-03-31T10:00:00Z");
  // This day runs from 23:00 UTC on the 30th to 22:00 UTC on the 31st. The end therefore has to be
  // the next local midnight, not the start plus 24 hours.
  EXPECT_EQ(*spring.To - *spring.From, std::chrono::hours(23));
  EXPECT_EQ(spring.From, Utc("2024-03-30T23:00:00Z"));
  auto autumn = Time("today", "2024-10-27T10:00:00Z");
  EXPECT_EQ(*autumn.To - *autumn.From, std::chrono::hours(25));
}

TEST_F(AutoFiltersTest, CountsAndRecent) {
  const char* now = "2024-06-15T10:00:00Z";  // Saturday
  const Instant tomorrow = Utc("2024-06-15T22:00:00Z");
  struct Case {
    const char* query;
    // Local calendar days from the start of the range to today. Today comes on top, since the
    // range ends at tomorrow's midnight: 3 gives 12 June up to 16 June.
    std::int64_t days_back;
  } cases[] = {
      {"the last 3 days", 3},
      {"past 2 weeks", 14},
      {"last 600 weeks", 3650},
      {"last 100000 days", 3650},
      {"last 0 days, recently", 30},         // a zero count fails the count test
      {"last 99999999999 days lately", 30},  // too large for 32 bits
      {"what was I doing recently", 30},
  };
  for (const auto& c : cases) {
    auto f = Time(c.query, now);
    ASSERT_TRUE(f.From && f.To) << c.query;
    EXPECT_EQ(*f.To, tomorrow) << c.query;
    // Whole local days back from today (no DST change in this window but for the long ones).
    auto local = ToLocal(*f.From);
    EXPECT_EQ(local.hour, 0) << c.query;
    // Comparing civil dates instead of hours keeps clock changes out of the count. 600 weeks would
    // be 4200 days, so the expected 3650 is the upper limit.
    EXPECT_EQ(DaysFromCivil(2024, 6, 15) - DaysFromCivil(local.year, local.month, local.day),
              c.days_back)
        << c.query;
  }
  // Without "recently" or "lately" beside it, a zero count has no 30-day range to fall back on.
  EXPECT_TRUE(Time("last 0 days", now).IsEmpty());
}

}  // namespace
}  // namespace engram
