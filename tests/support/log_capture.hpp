// Collects the messages logged while a test runs, without console output.
#pragma once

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
