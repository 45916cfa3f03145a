// Start-up and stop of the real binary: the configuration file it writes, the service-name
// line, where it says it listens, the failed start of a tracker that cannot listen, and the
// orderly and the forced stop on interrupts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The line that says where a tracker listens, with the URLs of its announce path and its site;
// `families` follows the address when the socket takes both.
std::string listeningLine(const std::string& address, const std::string& host, int port,
                          const std::string& families = "") {
  const std::string at = host + ":" + std::to_string(port);
  return "server - listening on " + address + ":" + std::to_string(port) + families +
         " (announce: http://" + at + "/announce, web site: http://" + at + "/)\n";
}

// True when `output` holds `first` and, after it, `second` (each console line has a time
// stamp of its own before it).
bool inOrder(const std::string& output, const std::string& first, const std::string& second) {
  const std::size_t at = output.find(first);
  return at != std::string::npos && output.find(second, at + first.size()) != std::string::npos;
}

// Whether a socket of this host can be bound to ::1.
bool hasIpv6Loopback() {
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return bound;
}

constexpr const char* kNotServing = "server - not serving (no listening socket), stopping\n";

// Stops a tracker that runs on the default port on every address, which another program may
// hold: a tracker that listens says where and stops in order on SIGINT (status 0); one that
// could not bind stops by itself with status 1.
void stopOnDefaultPort(TrackerProcess& tracker) {
  ASSERT_TRUE(waitFor([&] {
    const std::string output = tracker.output();
    return output.find("server - listening on") != std::string::npos ||
           output.find(kNotServing) != std::string::npos;
  })) << tracker.output();
  if (tracker.output().find(kNotServing) != std::string::npos) {
    EXPECT_EQ(tracker.waitForExit(), 1);
    EXPECT_NE(tracker.output().find("server error - unable to bind socket ("), std::string::npos)
        << tracker.output();
    return;
  }
  EXPECT_TRUE(inOrder(tracker.output(), "server - start\n",
                      listeningLine("[::]", "<host>", 6969, ", IPv6 and IPv4")) ||
              inOrder(tracker.output(), "server - no IPv6 on this host",
                      listeningLine("0.0.0.0", "<host>", 6969)))
      << tracker.output();
  tracker.signal(SIGINT);
  EXPECT_EQ(tracker.waitForExit(), 0);
}

// A port of 127.0.0.1 that a listening socket of the test holds while it exists.
class HeldPort {
 public:
  HeldPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(socket_, 1) == 0 &&
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~HeldPort() { ::close(socket_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int socket_;
  int port_ = 0;
};

TEST(StartupTest, EmptyDirectoryGetsEveryDefaultAndStopsInOrder) {
  TrackerProcess tracker;
  tracker.start();
  ASSERT_TRUE(waitFor([&] { return configWritten(tracker); }));
  stopOnDefaultPort(tracker);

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
  stopOnDefaultPort(tracker);
  std::vector<ConfigLine> lines = configLines(tracker.readFile("vorn.cfg"));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].key, "port");
  EXPECT_EQ(lines[0].value, "6969");
  EXPECT_EQ(lines[1].key, "my_own_key");
  EXPECT_EQ(valueOf(lines, "vorn_max_conns"), "12");
}

TEST(StartupTest, SaysWhereItListensAfterTheStart) {
  struct Row {
    const char* bind;
    const char* address;  // as the line writes it
  };
  const Row rows[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bind);
    if (std::string(row.bind) == "::1" && !hasIpv6Loopback()) continue;
    TrackerProcess tracker(std::string(row.bind) == "::1" ? "ipv6" : "ipv4");
    const int port = freeTcpPort();
    tracker.writeFile("vorn.cfg",
                      "port = " + std::to_string(port) + "\r\nbind = " + row.bind + "\r\n");
    tracker.start();
    ASSERT_TRUE(tracker.waitForOutput("server - listening on")) << tracker.output();
    if (std::string(row.bind) == "127.0.0.1") {
      EXPECT_FALSE(httpGet(port, "/robots.txt").empty());
    }
    tracker.signal(SIGINT);
    EXPECT_EQ(tracker.waitForExit(), 0);
    EXPECT_TRUE(inOrder(tracker.output(), "server - start\n",
                        listeningLine(row.address, row.address, port)))
        << tracker.output();
  }
}

// A tracker that cannot listen must not look like one that stopped in order: it says so, ends
// at once and exits with status 1, so that a service manager or a script sees the failure.
TEST(StartupTest, CannotListenEndsAtOnceWithStatusOne) {
  HeldPort busy;
  ASSERT_NE(busy.port(), 0);
  const std::string free = std::to_string(freeTcpPort());
  struct Row {
    const char* name;
    std::string config;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"port in use", "port = " + std::to_string(busy.port()) + "\r\nbind = 127.0.0.1\r\n",
       "server error - unable to bind socket ("},
      {"bracketed ipv6 address", "port = " + free + "\r\nbind = [::1]\r\n",
       "server error - unable to bind to [::1]\n"},
      {"no address", "port = " + free + "\r\nbind = 999.1.1.1\r\n",
       "server error - unable to bind to 999.1.1.1\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TrackerProcess tracker(row.name);
    tracker.writeFile("vorn.cfg", row.config);
    tracker.start();
    EXPECT_EQ(tracker.waitForExit(std::chrono::seconds(1)), 1) << tracker.output();
    const std::string output = tracker.output();
    EXPECT_NE(output.find(row.line), std::string::npos) << output;
    EXPECT_TRUE(inOrder(output, kNotServing, "server - exit\n")) << output;
    EXPECT_EQ(output.find("server - start\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("server - listening"), std::string::npos) << output;
  }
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
