#include "util/instant.h"

#include <gtest/gtest.h>

#include "support/time_zones.h"

namespace engram {
namespace {

using testing::UtcAt;

TEST(Instant, FormatFloorsToMicroseconds) {
  EXPECT_EQ(FormatIsoUtc(UtcAt(2026, 3, 1, 12, 5, 9, 1234567)), "2026-03-01T12:05:09.123456Z");
  EXPECT_EQ(FormatIsoUtc(ZeroInstant()), "0001-01-01T00:00:00.000000Z");
  EXPECT_EQ(FormatIsoUtc(UtcAt(9999, 12, 31, 23, 59, 59, 9999999)), "9999-12-31T23:59:59.999999Z");
  Instant t = UtcAt(2026, 1, 1, 0, 0, 0, 17);
  EXPECT_EQ(FloorToMicros(t), UtcAt(2026, 1, 1, 0, 0, 0, 10));
}

TEST(Instant, ParseTable) {
  SetLocalTimeZone("Europe/Berlin");
  struct Case {
    const char* text;
    std::optional<Instant> want;
  } cases[] = {
      {"2026-03-01T12:05:09.123456Z", UtcAt(2026, 3, 1, 12, 5, 9, 1234560)},
      {"2026-03-01T12:05:09.1234567Z", UtcAt(2026, 3, 1, 12, 5, 9, 1234567)},
      {"2026-03-01T12:05:09+02:00", UtcAt(2026, 3, 1, 10, 5, 9)},
      {"2026-03-01T12:05:09-0130", UtcAt(2026, 3, 1, 13, 35, 9)},
      {"2026-03-01T12:05", UtcAt(2026, 3, 1, 11, 5)},  // local: Berlin is UTC+1 in March
      {"2026-07-01", UtcAt(2026, 6, 30, 22, 0)},       // local midnight in summer time
      {"  2026-03-01T00:00:00Z  ", UtcAt(2026, 3, 1)},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"not a date", std::nullopt},
      {"2026-02-30", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-03-01T25:00:00Z", std::nullopt},
      {"2026-03-01T12:05:09Zjunk", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIsoToUtc(c.text), c.want) << c.text;
}

// Well-formed times that land outside years 1 to 9999 once in UTC would be stored as text that
// no read accepts, so the parse refuses them and says that the range was the reason.
TEST(Instant, ParseRefusesTimesOutsideYearsOneToNineThousandNineHundredNinetyNine) {
  struct Case {
    const char* zone;
    const char* text;
    std::optional<Instant> want;
    bool out_of_range;
  } cases[] = {
      {"UTC", "0001-01-01T00:30:00+01:00", std::nullopt, true},
      {"UTC", "9999-12-31T23:59:59-01:00", std::nullopt, true},
      {"UTC", "9999-12-31T23:00:00-14:00", std::nullopt, true},
      {"UTC", "0000-12-31T23:59:59Z", std::nullopt, true},
      {"UTC", "0000-06-01", std::nullopt, true},
      {"Europe/Berlin", "0001-01-01T00:00:00", std::nullopt, true},  // local time ahead of UTC
      {"America/New_York", "9999-12-31T23:30:00", std::nullopt, true},
      // The ends themselves, reached with and without an offset.
      {"UTC", "0001-01-01T00:00:00Z", ZeroInstant(), false},
      {"UTC", "0001-01-01T01:00:00+01:00", ZeroInstant(), false},
      {"UTC", "0001-01-01T00:00:00-00:01", UtcAt(1, 1, 1, 0, 1), false},
      {"UTC", "0001-01-01", ZeroInstant(), false},
      {"UTC", "9999-12-31T23:59:59.9999999Z", MaxInstant(), false},
      {"UTC", "9999-12-31T22:59:59.9999999-01:00", MaxInstant(), false},
      {"UTC", "9999-12-31T23:59:59.9999999+14:00", MaxInstant() - std::chrono::hours(14), false},
      // No time at all is not a range problem.
      {"UTC", "0000-02-30", std::nullopt, false},
      {"UTC", "10000-01-01T00:00:00Z", std::nullopt, false},
      {"UTC", "-0001-01-01", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SetLocalTimeZone(c.zone);
    IsoParse parsed = ParseIsoChecked(c.text);
    EXPECT_EQ(parsed.value, c.want) << c.text;
    EXPECT_EQ(parsed.out_of_range, c.out_of_range) << c.text;
    EXPECT_EQ(ParseIsoToUtc(c.text), c.want) << c.text;
  }
  SetLocalTimeZone("UTC");
}

// The end of a range given as a date alone takes in the whole of that day.
TEST(Instant, DateAloneAsDayEnd) {
  struct Case {
    const char* zone;
    const char* text;
    std::optional<Instant> want;
  } cases[] = {
      {"Asia/Shanghai", "2026-12-17", UtcAt(2026, 12, 17, 16, 0)},
      {"UTC", "2024-02-28", UtcAt(2024, 2, 29, 0, 0)},  // a leap year
      {"UTC", "2023-12-31", UtcAt(2024, 1, 1, 0, 0)},
      {"Europe/Berlin", "2024-03-30",
       UtcAt(2024, 3, 30, 23, 0)},  // the next day begins in winter time
      {"Europe/Berlin", "2024-03-31", UtcAt(2024, 3, 31, 22, 0)},  // and this one in summer time
      {"UTC", "2026-12-17Z", UtcAt(2026, 12, 18, 0, 0)},
      {"UTC", "9999-12-31", MaxInstant()},
      // A time of day is taken as it is.
      {"UTC", "2026-12-17T10:00:00", UtcAt(2026, 12, 17, 10, 0)},
      {"UTC", "2026-02-30", std::nullopt},
  };
  for (const auto& c : cases) {
    SetLocalTimeZone(c.zone);
    IsoParse parsed = ParseIsoChecked(c.text, true);
    EXPECT_EQ(parsed.value, c.want) << c.zone << " " << c.text;
    EXPECT_FALSE(parsed.out_of_range) << c.text;
  }
  SetLocalTimeZone("UTC");
}

// Formatting never writes text that the parse refuses: the ends of the range round-trip, and
// instants beyond them are written as the nearer end.
TEST(Instant, FormatStaysInsideTheRangeThatParses) {
  constexpr Ticks kTick{1};
  struct Case {
    Instant t;
    const char* text;
  } cases[] = {
      {ZeroInstant(), "0001-01-01T00:00:00.000000Z"},
      {ZeroInstant() + kTick * 10, "0001-01-01T00:00:00.000001Z"},
      {MaxInstant(), "9999-12-31T23:59:59.999999Z"},
      {MaxInstant() - kTick * 10, "9999-12-31T23:59:59.999998Z"},
      {ZeroInstant() - kTick, "0001-01-01T00:00:00.000000Z"},
      {ZeroInstant() - std::chrono::hours(24 * 400), "0001-01-01T00:00:00.000000Z"},
      {MaxInstant() + kTick, "9999-12-31T23:59:59.999999Z"},
      {MaxInstant() + std::chrono::hours(1), "9999-12-31T23:59:59.999999Z"},
      {Instant{Ticks::min()}, "0001-01-01T00:00:00.000000Z"},
      {Instant{Ticks::max()}, "9999-12-31T23:59:59.999999Z"},
  };
  for (const auto& c : cases) {
    const std::string text = FormatIsoUtc(c.t);
    EXPECT_EQ(text, c.text);
    auto back = ParseIsoToUtc(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(FormatIsoUtc(*back), text);
    if (InIsoRange(c.t)) {
      EXPECT_EQ(*back, FloorToMicros(c.t)) << text;
    }
  }
}

TEST(Instant, LocalConversionAcrossDaylightSaving) {
  SetLocalTimeZone("America/New_York");
  // 2026-03-08 02:30 does not exist in New York; the earlier offset (EST) is taken.
  CivilTime gap{2026, 3, 8, 2, 30, 0, 0, 0};
  EXPECT_EQ(FromLocal(gap), UtcAt(2026, 3, 8, 7, 30));
  CivilTime summer{2026, 7, 4, 12, 0, 0, 0, 0};
  EXPECT_EQ(FromLocal(summer), UtcAt(2026, 7, 4, 16, 0));
  CivilTime back = ToLocal(UtcAt(2026, 7, 4, 16, 0));
  EXPECT_EQ(back.hour, 12);
  EXPECT_EQ(back.day_of_week, 6);  // Saturday
  EXPECT_EQ(LocalOffsetAt(UtcAt(2026, 1, 15)), std::chrono::hours(-5));
  SetLocalTimeZone("UTC");
  EXPECT_EQ(LocalTimeZoneId(), "UTC");
}

TEST(Instant, ManualClockMoves) {
  ManualClock clock(UtcAt(2026, 1, 1));
  clock.Advance(std::chrono::seconds(90));
  EXPECT_EQ(clock.Now(), UtcAt(2026, 1, 1, 0, 1, 30));
}

TEST(Instant, WeekdayNamesInEnglishOutOfRangeIsSunday) {
  const std::pair<int, const char*> cases[] = {{0, "Sunday"},   {1, "Monday"}, {3, "Wednesday"},
                                               {6, "Saturday"}, {7, "Sunday"}, {-1, "Sunday"}};
  for (const auto& [day, name] : cases) EXPECT_EQ(WeekdayName(day), name) << day;
  EXPECT_EQ(WeekdayName(ToCivilUtc(UtcAt(2025, 6, 2)).day_of_week), "Monday");
}

}  // namespace
}  // namespace engram
