/*
 * Checks the clock functions against fixed instants, so expected texts and fields can be worked
 * out by hand. The table tests run each row under SCOPED_TRACE, which names the row that failed.
 * Tests that depend on the time zone hold a ZoneGuard during the call, and the last test brackets
 * one reading of the current time between two others.
 */
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/tz_guard.hpp"

namespace ostrel::platform {
namespace {

constexpr std::int64_t kJune9At140359 = 1086789839;  // 2004-06-09 14:03:59 UTC

TEST(AsctimeText, FixedWidthForm) {
  struct Row {
    const char* name;
    std::int64_t seconds;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"single-digit day padded with a blank", kJune9At140359, "Wed Jun  9 14:03:59 2004"},
      {"two-digit day", 1086825601, "Thu Jun 10 00:00:01 2004"},
      {"first second of a year", 946684800, "Sat Jan  1 00:00:00 2000"},
      {"last second of a year", 946684799, "Fri Dec 31 23:59:59 1999"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = asctimeText(utcTime(row.seconds));
    EXPECT_EQ(text, row.expected);
    EXPECT_EQ(text.size(), 24u);
  }
}

TEST(AsctimeText, OutOfRangeFieldsDoNotCrash) {
  std::tm broken{};
  broken.tm_wday = 9;
  broken.tm_mon = -1;
  EXPECT_EQ(asctimeText(broken), "??? ???  0 00:00:00 1900");
}

TEST(FormatTime, Patterns) {
  struct Row {
    const char* name;
    std::string pattern;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"log file date", "%Y-%m-%d", "2004-06-09"},
      {"access log time", "%d/%b/%Y:%H:%M:%S", "09/Jun/2004:14:03:59"},
      {"255 characters fit", std::string(255, 'x'), nullptr},
      {"256 characters are too many", std::string(256, 'x'), ""},
  };
  const std::tm time = utcTime(kJune9At140359);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A null expectation means the pattern itself comes back: 255 x characters contain no
    // conversion. One character more yields an empty text.
    const std::string expected = row.expected ? row.expected : row.pattern;
    EXPECT_EQ(formatTime(row.pattern.c_str(), time), expected);
  }
}

TEST(StandardZoneOffsetMinutes, StandardTimeOfZone) {
  struct Row {
    const char* zone;
    int expected;
  };
  const std::vector<Row> rows = {
      {"UTC0", 0},       {"XST-2", 120},
      {"EST5EDT", -300},  // daylight saving time is not applied
      {"IST-5:30", 330}, {"NST3:30NDT", -210},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.zone);
    // POSIX zone strings count hours west of UTC as positive, so XST-2 means +120 minutes and
    // NST3:30NDT means -210.
    testing::ZoneGuard zone(row.zone);
    EXPECT_EQ(standardZoneOffsetMinutes(), row.expected);
  }
}

TEST(LocalTime, FollowsZoneChanges) {
  {
    testing::ZoneGuard zone("XST-2");
    EXPECT_EQ(localTime(kJune9At140359).tm_hour, 16);
  }
  {
    testing::ZoneGuard zone("EST5EDT");
    const std::tm june = localTime(kJune9At140359);
    EXPECT_EQ(june.tm_hour, 10);  // summer time in June
    EXPECT_GT(june.tm_isdst, 0);
  }
}

TEST(NowFileTime, SameClockAsNowSeconds) {
  const std::int64_t before = nowSeconds();
  const std::uint64_t ticks = nowFileTime();
  const std::int64_t after = nowSeconds();
  const std::int64_t fromTicks = static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
  // A second may pass between the readings, so the result is held to a range, not to equality.
  EXPECT_GE(fromTicks, before);
  EXPECT_LE(fromTicks, after);
}

}  // namespace
}  // namespace ostrel::platform
