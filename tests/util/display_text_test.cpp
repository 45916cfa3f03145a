/*
 * Checks the helpers that turn numbers, times, access flags and paths into text for display. Apart
 * from the clock test, each test walks a table of inputs and exact expected texts, with the row
 * name traced so that a failure points to its case. The rows sit on both sides of unit boundaries,
 * since the formatters cut off fractions instead of rounding them. nowText depends on the clock,
 * so only its shape is checked.
 */
#include "util/display_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <vector>

namespace ostrel {
namespace {

constexpr std::int64_t kKB = 1024;
constexpr std::int64_t kMB = kKB * 1024;
constexpr std::int64_t kGB = kMB * 1024;
constexpr std::int64_t kTB = kGB * 1024;
// This is 2 to the 50th, so even 1500 of them fit in a signed 64-bit count.
constexpr std::int64_t kPB = kTB * 1024;

TEST(DisplayTextTest, SizeText) {
  struct Row {
    const char* name;
    std::int64_t bytes;
    const char* text;
  };
  // The two decimals are truncated and zero-padded: 1100 is 1024 + 76, and 76 * 100 / 1024 is 7,
  // giving 1.07. Rounding would turn the largest KB into 1024.00 KB. PB is the last unit, so its
  // whole part may pass 1023, and negative counts stay in plain bytes.
  const std::vector<Row> rows = {
      {"zero", 0, "0 B"},
      {"largest byte count", 1023, "1023 B"},
      {"one KB", kKB, "1.00 KB"},
      {"fraction truncated", 1100, "1.07 KB"},
      {"half", 1536, "1.50 KB"},
      {"single digit fraction padded", kKB + 21, "1.02 KB"},
      {"largest KB", kMB - 1, "1023.99 KB"},
      {"one MB", kMB, "1.00 MB"},
      {"bytes below KB ignored", 1048581, "1.00 MB"},
      {"MB with KB", 5 * kMB + 512 * kKB, "5.50 MB"},
      {"largest MB", kGB - 1, "1023.99 MB"},
      {"one GB", kGB, "1.00 GB"},
      {"one TB", kTB, "1.00 TB"},
      {"TB with GB", 3 * kTB + 256 * kGB + 7, "3.25 TB"},
      {"one PB", kPB, "1.00 PB"},
      {"PB beyond 1024", 1500 * kPB + 512 * kTB, "1500.50 PB"},
      {"largest count", std::numeric_limits<std::int64_t>::max(), "8191.99 PB"},
      {"negative", -5, "-5 B"},
      {"negative above a KB", -2048, "-2048 B"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sizeText(row.bytes), row.text);
  }
}

TEST(DisplayTextTest, DurationText) {
  struct Row {
    const char* name;
    std::uint32_t seconds;
    const char* text;
  };
  // Seconds are dropped, not rounded. The largest value, 4294967295, is 49710 days and 23295
  // seconds, which is 6 hours, 28 minutes and 15 seconds over.
  const std::vector<Row> rows = {
      {"zero", 0, "0d 00:00"},
      {"seconds dropped", 59, "0d 00:00"},
      {"one minute", 60, "0d 00:01"},
      {"one hour", 3600, "0d 01:00"},
      {"end of the first day", 86399, "0d 23:59"},
      {"one day", 86400, "1d 00:00"},
      {"day hour minute second", 90061, "1d 01:01"},
      {"largest", std::numeric_limits<std::uint32_t>::max(), "49710d 06:28"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(durationText(row.seconds), row.text);
  }
}

TEST(DisplayTextTest, ElapsedSeconds) {
  struct Row {
    const char* name;
    std::uint64_t start;
    std::uint64_t end;
    const char* text;
  };
  const std::uint64_t base = 133000000000000000ull;  // a file time in 2022
  // The inputs count 100-nanosecond ticks, 10000 to a millisecond, and the result is cut to whole
  // milliseconds: 475000 ticks are 47.5 ms and print as 0.047.
  const std::vector<Row> rows = {
      {"none", base, base, "0.000"},
      {"below a millisecond", base, base + 9999, "0.000"},
      {"one millisecond", base, base + 10000, "0.001"},
      {"47 milliseconds", base, base + 475000, "0.047"},
      {"one second", base, base + 10000000, "1.000"},
      {"long", 0, 1234567890000ull, "123456.789"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(elapsedSeconds(row.start, row.end), row.text);
  }
}

TEST(DisplayTextTest, NowTextHasTheAsctimeForm) {
  const std::string text = nowText();
  // regex_match must cover the whole text, so the newline that asctime itself appends would fail
  // here. A one-digit day is padded with a space, and the seconds pattern leaves room for a leap
  // second.
  EXPECT_TRUE(std::regex_match(
      text, std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
                       "[0-9]{4}")))
      << text;
}

TEST(DisplayTextTest, AccessLevelName) {
  struct Row {
    const char* name;
    unsigned flags;
    const char* text;
  };
  // The flags are bits and the highest one that has a name decides: 3 is 1 + 2 and gives the name
  // for 2. Flag 64 has no name of its own, so 65 falls back to the name for 1.
  const std::vector<Row> rows = {
      {"none", 0, "None"},
      {"view", 1, "Basic"},
      {"view and dl", 3, "Downloader"},
      {"comments", 4, "Poster"},
      {"upload", 8, "Uploader"},
      {"edit", 16, "Moderator"},
      {"admin", 32, "Admin"},
      {"every flag", 127, "Admin"},
      {"signup only", 64, "None"},
      {"signup and view", 65, "Basic"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(accessLevelName(row.flags), row.text);
  }
}

TEST(DisplayTextTest, FileNameOf) {
  struct Row {
    const char* name;
    const char* path;
    const char* text;
  };
  // The last backslash decides if there is one, and a slash counts only without it, so a slash can
  // remain in the result. A path ending in a separator has an empty file name.
  const std::vector<Row> rows = {
      {"slashes", "torrents/sub/a.torrent", "a.torrent"},
      {"backslashes", "C:\\torrents\\a.torrent", "a.torrent"},
      {"backslash wins over a later slash", "a\\b/c.torrent", "b/c.torrent"},
      {"no separator", "a.torrent", "a.torrent"},
      {"trailing separator", "torrents/", ""},
      {"empty", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fileNameOf(row.path), row.text);
  }
}

}  // namespace
}  // namespace ostrel
