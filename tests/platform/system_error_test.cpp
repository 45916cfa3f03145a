/*
 * Checks that an error text is the system's message followed by the code in hex, and that the
 * last-error accessors work on errno itself, which making a text must leave as it was.
 */
#include "platform/system_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace ostrel::platform {
namespace {

TEST(SystemErrorText, MessageThenHexCode) {
  struct Row {
    int code;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {ENOENT, "No such file or directory (0x2)"},
      {EACCES, "Permission denied (0xd)"},
      {ECONNRESET, "Connection reset by peer (0x68)"},
      {EADDRINUSE, "Address already in use (0x62)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(systemErrorText(row.code), row.expected);
  }
}

TEST(SystemErrorText, LeavesTheLastErrorAlone) {
  setLastErrorCode(EPIPE);
  // A code without a message of its own: looking one up may itself set errno.
  systemErrorText(123456);
  EXPECT_EQ(lastErrorCode(), EPIPE);
}

TEST(LastErrorCode, IsErrno) {
  setLastErrorCode(ETIMEDOUT);
  EXPECT_EQ(errno, ETIMEDOUT);
  errno = EINTR;
  EXPECT_EQ(lastErrorCode(), EINTR);
}

}  // namespace
}  // namespace ostrel::platform
