// Collects the messages logged while a test runs, without console output.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace ostrel::testing {

class LogCapture {
 public:
  LogCapture() {
    resetLogsForTesting();
    setLogConsoleForTesting(false);
  }
  ~LogCapture() {
    resetLogsForTesting();
    setLogConsoleForTesting(true);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages logged so far, oldest first, and forgets them.
  std::vector<std::string> take() {
    std::vector<std::string> messages;
    for (const LogEntry& entry : logHistory()) messages.push_back(entry.message);
    resetLogsForTesting();
    setLogConsoleForTesting(false);
    return messages;
  }
};

}  // namespace ostrel::testing

namespace ostrel {

// A test fixture that captures the log for the whole test.
class LogCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { capture_.emplace(); }
  void TearDown() override { capture_.reset(); }

  // The messages logged since the last call, oldest first.
  std::vector<std::string> takeLog() { return capture_->take(); }

 private:
  std::optional<testing::LogCapture> capture_;
};

}  // namespace ostrel
