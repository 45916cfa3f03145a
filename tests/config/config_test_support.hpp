// Shared pieces of the configuration tests: a scratch directory, file helpers and log capture.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "tests/support/temp_dir.hpp"

namespace ostrel::testing_support {

using Entries = std::vector<std::pair<std::string, std::string>>;

using testing::readBytes;
using testing::writeBytes;

// The messages logged since the test began.
inline std::vector<std::string> loggedMessages() {
  std::vector<std::string> messages;
  for (const LogEntry& entry : logHistory()) messages.push_back(entry.message);
  return messages;
}

// Each test gets an empty directory of its own and an empty log history.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogConsoleForTesting(false);
    resetLogsForTesting();
  }

  std::string pathOf(const std::string& name) const { return scratch_.file(name); }

  testing::TempDir scratch_;
  const std::filesystem::path dir_{scratch_.path()};
};

}  // namespace ostrel::testing_support
