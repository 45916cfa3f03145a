// Logging keeps the caller's last system error, which the caller may still report afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"
#include "platform/file_system.hpp"
#include "platform/system_error.hpp"
#include "tests/support/temp_dir.hpp"

namespace ostrel {
namespace {

// The rows take three paths through the logs: no files, both files opened, and both opens failing
// because the parent directory is absent.
TEST(LoggingKeepsTheLastError, WhateverTheFilesDo) {
  testing::TempDir dir;
  const std::string directory = dir.path() + platform::kPathSeparator;
  const std::string missing = dir.file("missing") + platform::kPathSeparator;
  struct Row {
    const char* name;
    std::string errorLogDir;
    std::string accessLogDir;
  };
  const std::vector<Row> rows = {
      {"no files", "", ""},
      {"files opened", directory, directory},
      {"files that cannot be opened", missing, missing},
  };
  setLogConsoleForTesting(false);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    resetLogsForTesting();
    // An interval of 1 flushes after every line, so file writes happen inside the calls under
    // test.
    configureLogs(row.errorLogDir, row.accessLogDir, 1);
    // Three different codes, so a value left from the previous pass cannot satisfy the check.
    for (int code : {5, 32, 10054}) {
      platform::setLastErrorCode(code);
      logMessage("client error - send error (%s)\n", systemErrorText().c_str());
      logAccess("10.0.0.5", "", "GET / HTTP/1.1", 200, 0);
      // Checked after both calls, so either log disturbing the code fails the row.
      EXPECT_EQ(platform::lastErrorCode(), code);
    }
  }
  resetLogsForTesting();
  setLogConsoleForTesting(true);
}

}  // namespace
}  // namespace ostrel
