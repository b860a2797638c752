// Event dates as people and the AI write them, read in every test zone.

#include "reminders/event_date.h"

#include <gtest/gtest.h>

#include "support/time_zones.h"

namespace engram::testing {
namespace {

TEST(EventDateTest, ShapesReadAsLocalTimes) {
  struct Case {
    const char* text;
    int year, month, day, hour, minute;
    bool has_time;
  };
  // A date without a time reads as midnight with has_time false. 12/20/2026 can only be month
  // first, as there is no month 20. Words after the time are ignored.
  const Case cases[] = {
      {"2026-12-20", 2026, 12, 20, 0, 0, false},
      {" 2026-12-20 09:30 ", 2026, 12, 20, 9, 30, true},
      {"2026-12-19T09:00", 2026, 12, 19, 9, 0, true},
      {"2026/1/5", 2026, 1, 5, 0, 0, false},
      {"2026.12.20 7:05 at the office", 2026, 12, 20, 7, 5, true},
      {"2026年12月20日 14:00", 2026, 12, 20, 14, 0, true},
      {"20/12/2026", 2026, 12, 20, 0, 0, false},
      {"05/06/2026", 2026, 6, 5, 0, 0, false},  // day first
      {"12/20/2026", 2026, 12, 20, 0, 0, false},
      {"20.12.2026, 18:45", 2026, 12, 20, 18, 45, true},
      {"Dec 18", 2026, 12, 18, 0, 0, false},
      {"december 22, 2026 08:00", 2026, 12, 22, 8, 0, true},
      {"3rd March 2027", 2027, 3, 3, 0, 0, false},
      {"Jan 5", 2027, 1, 5, 0, 0, false},  // nearer next year than this year
  };
  for (const char* zone : kTestZones) {
    // Both now and the expected instants are built under this zone, so the two sides follow the
    // same local rules.
    ZoneScope pinned(zone);
    // Decides the dates without a year: Jan 5 is 26 days ahead in 2027 but 339 days back in 2026,
    // so 2027 wins.
    const Instant now = LocalAt(2026, 12, 10, 9, 0);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.text);
      auto date = ParseEventDate(c.text, now);
      ASSERT_TRUE(date);
      EXPECT_EQ(date->at, LocalAt(c.year, c.month, c.day, c.hour, c.minute));
      EXPECT_EQ(date->has_time, c.has_time);
    }
    // A zone written in the text wins over the local one.
    EXPECT_EQ(ParseEventDate("2026-12-20T09:00:00Z", now)->at, FromCivilUtc({2026, 12, 20, 9}));
  }
}

TEST(EventDateTest, TextsThatAreNoDate) {
  const Instant now = FromCivilUtc({2026, 12, 10, 9});
  // A right shape with an impossible value is refused whole: hour 25 does not leave the date
  // standing. The valid date inside 12026-12-20 must not be picked out.
  for (const char* text :
       {"", "  ", "someday", "next week", "2026-02-30", "31/02/2026", "2026-13-01",
        "2026-12-20 25:00", "Dec 32", "Smarch 3", "12026-12-20", "13/13/2026"}) {
    EXPECT_FALSE(ParseEventDate(text, now)) << text;
  }
}

}  // namespace
}  // namespace engram::testing
