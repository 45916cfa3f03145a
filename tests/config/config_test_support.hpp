// Shared pieces of the configuration tests: a scratch directory, file helpers and log capture.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace ostrel::testing_support {

using Entries = std::vector<std::pair<std::string, std::string>>;

inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ = std::filesystem::path(::testing::TempDir()) / ("ostrel_config_" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string pathOf(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

}  // namespace ostrel::testing_support
