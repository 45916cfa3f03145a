// Start-up and stop of the real binary: the configuration file it writes, the service-name
// line, and the orderly and the forced stop on interrupts.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_defaults.hpp"
#include "core/build_info.hpp"
#include "e2e/tracker_process.hpp"

namespace ostrel::e2e {
namespace {

struct ConfigLine {
  std::string key;
  std::string value;
};

// The lines of a configuration file the program wrote: "key = value" and CR LF each.
std::vector<ConfigLine> configLines(const std::string& text) {
  std::vector<ConfigLine> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "every line ends in CR LF";
    if (end == std::string::npos) break;
    std::string line = text.substr(start, end - start);
    std::size_t equals = line.find(" = ");
    EXPECT_NE(equals, std::string::npos) << line;
    if (equals != std::string::npos)
      lines.push_back({line.substr(0, equals), line.substr(equals + 3)});
    start = end + 2;
  }
  return lines;
}

std::string valueOf(const std::vector<ConfigLine>& lines, const std::string& key) {
  for (const ConfigLine& line : lines) {
    if (line.key == key) return line.value;
  }
  return "<missing>";
}

bool configWritten(const TrackerProcess& tracker) {
  return std::filesystem::exists(tracker.directory() / "vorn.cfg");
}

// A port of its own for each tracker, so tests can run side by side.
std::string ownPort() {
  return "port = " + std::to_string(freeTcpPort()) + "\r\nbind = 127.0.0.1\r\n";
}

// Stops a tracker that runs on the default port, which another program may hold: once start-up
// is over, a tracker that could not listen stops by itself (status 0), any other gets SIGINT.
int stopOnDefaultPort(TrackerProcess& tracker) {
  EXPECT_TRUE(tracker.waitForOutput("server - start\n"));
  if (tracker.output().find("server error - ") == std::string::npos) tracker.signal(SIGINT);
  return tracker.waitForExit();
}

TEST(StartupTest, EmptyDirectoryGetsEveryDefaultAndStopsInOrder) {
  TrackerProcess tracker;
  tracker.start();
  ASSERT_TRUE(waitFor([&] { return configWritten(tracker); }));
  EXPECT_EQ(stopOnDefaultPort(tracker), 0);

  EXPECT_NE(tracker.output().find("config error - error opening vorn.cfg for reading\n"),
            std::string::npos)
      << tracker.output();
  std::vector<ConfigLine> lines = configLines(tracker.readFile("vorn.cfg"));
  ASSERT_EQ(lines.size(), kConfigDefaults.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(kConfigDefaults[i].key);
    EXPECT_EQ(lines[i].key, kConfigDefaults[i].key);
    EXPECT_EQ(lines[i].value, kConfigDefaults[i].value);
  }
  EXPECT_EQ(valueOf(lines, "port"), "6969");
  EXPECT_EQ(valueOf(lines, "vorn_debug"), "0");
}

TEST(StartupTest, ExistingValuesStayAndBadOnesGetTheirDefaults) {
  TrackerProcess tracker;
  tracker.writeFile("vorn.cfg", "port = 0\r\nmy_own_key = kept\r\nvorn_max_conns = 12\r\n");
  tracker.start();
  ASSERT_TRUE(waitFor([&] {
    return tracker.readFile("vorn.cfg").size() > 100;  // rewritten with the defaults
  }));
  EXPECT_EQ(stopOnDefaultPort(tracker), 0);
  std::vector<ConfigLine> lines = configLines(tracker.readFile("vorn.cfg"));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].key, "port");
  EXPECT_EQ(lines[0].value, "6969");
  EXPECT_EQ(lines[1].key, "my_own_key");
  EXPECT_EQ(valueOf(lines, "vorn_max_conns"), "12");
}

TEST(StartupTest, AnyArgumentPrintsTheServiceNameAndRunsTheServer) {
  struct Row {
    const char* name;
    std::string argument;
    std::string config;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"unknown_switch", "-x", "", "Service name Ostrel Service\n"},
      {"configured_name", "-X", "tracker_service_name = My Tracker\r\n",
       "Service name My Tracker\n"},
      // The information switches are compared exactly, unlike the service switches.
      {"help_in_capitals", "-H", "", "Service name Ostrel Service\n"},
      {"version_in_capitals", "--VERSION", "", "Service name Ostrel Service\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TrackerProcess tracker;
    tracker.writeFile("vorn.cfg", ownPort() + row.config);
    tracker.start({row.argument});
    ASSERT_TRUE(
        waitFor([&] { return tracker.output().find("Service name") != std::string::npos; }));
    tracker.signal(SIGINT);
    EXPECT_EQ(tracker.waitForExit(), 0);
    EXPECT_NE(tracker.output().find(row.expected), std::string::npos) << tracker.output();
  }
}

// --version and --help answer before anything is read or written: no configuration file, no
// service name, exit status 0.
TEST(StartupTest, InformationSwitchesPrintAndTouchNothing) {
  const std::string version =
      std::string(build::kProgramName) + " " + std::string(build::kVersion) + "\n";
  struct Row {
    const char* argument;
    std::string start;  // what the output begins with
  };
  const std::vector<Row> rows = {
      {"--version", version},
      {"-V", version},
      {"--help", "Usage: ostrel [SWITCH]\n"},
      {"-h", "Usage: ostrel [SWITCH]\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.argument);
    TrackerProcess tracker;
    tracker.writeFile("vorn.cfg", "port = abc\r\n");
    tracker.start({row.argument});
    EXPECT_EQ(tracker.waitForExit(), 0);
    const std::string output = tracker.output();
    EXPECT_EQ(output.rfind(row.start, 0), 0u) << output;
    if (row.start == version) {
      EXPECT_EQ(output, version);
    }
    EXPECT_EQ(output.find("Service name"), std::string::npos) << output;
    EXPECT_EQ(output.find("config"), std::string::npos) << output;
    EXPECT_EQ(tracker.readFile("vorn.cfg"), "port = abc\r\n");
  }
}

// A number the file gives that does not parse is named at start with the value used instead.
TEST(StartupTest, BadNumberIsNamedWithTheDefaultUsed) {
  TrackerProcess tracker;
  tracker.writeFile("vorn.cfg", ownPort() + "announce_interval = -5\r\nvorn_tlink_port = abc\r\n");
  tracker.start();
  ASSERT_TRUE(tracker.waitForOutput("server - start\n"));
  tracker.signal(SIGINT);
  EXPECT_EQ(tracker.waitForExit(), 0);
  const std::string output = tracker.output();
  EXPECT_NE(output.find("config error - announce_interval = \"-5\" is not a valid value, using "
                        "1800 instead\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("config error - vorn_tlink_port = \"abc\" is not a number, read as 0\n"),
            std::string::npos)
      << output;
}

TEST(StartupTest, SecondInterruptDuringTheStopExitsWithOne) {
  TrackerProcess tracker;
  tracker.writeFile("vorn.cfg", ownPort());
  tracker.start();
  ASSERT_TRUE(tracker.waitForOutput("server - start\n"));
  // Two different signals, so the second cannot merge with the first while both are pending.
  tracker.signal(SIGINT);
  tracker.signal(SIGTERM);
  EXPECT_EQ(tracker.waitForExit(), 1);
}

}  // namespace
}  // namespace ostrel::e2e
