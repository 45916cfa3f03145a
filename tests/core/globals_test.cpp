/*
 * Checks that a separator is added only to non-empty text lacking one, and that uptime counts from
 * the start time in globals().
 */
#include "core/globals.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/clock.hpp"

namespace ostrel {
namespace {

TEST(WithTrailingSeparator, AppendsOnlyWhenMissing) {
  struct Row {
    const char* given;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"", ""}, {"logs", "logs/"}, {"logs/", "logs/"}, {"/", "/"}, {"a/b", "a/b/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given);
    EXPECT_EQ(withTrailingSeparator(row.given), row.expected);
  }
}

TEST(Uptime, SecondsSinceStart) {
  const std::int64_t saved = globals().startTime;
  globals().startTime = platform::nowSeconds() - 100;
  const std::int64_t seconds = uptime();
  EXPECT_GE(seconds, 100);
  // The clock may tick between the two calls, so 101 is accepted.
  EXPECT_LE(seconds, 101);
  globals().startTime = saved;
}

}  // namespace
}  // namespace ostrel
