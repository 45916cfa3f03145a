// The service layer of the POSIX build, end to end: install, start, an announce to the running
// service, stop with its state saved, uninstall, in a service directory of the test's own.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "e2e/tracker_process.hpp"

namespace ostrel::e2e {
namespace {

namespace fs = std::filesystem;

// Points the service layer of the programs this test starts at a directory of its own, and
// ends a service that a failed test left running.
class ServiceDirectory {
 public:
  explicit ServiceDirectory(fs::path directory) : directory_(std::move(directory)) {
    if (const char* previous = std::getenv("OSTREL_SERVICE_DIR")) previous_ = previous;
    ::setenv("OSTREL_SERVICE_DIR", directory_.c_str(), 1);
  }
  ~ServiceDirectory() {
    const std::string record = recordText();
    const std::size_t pid = record.find("\npid=");
    if (pid != std::string::npos && record.find("state=stopped") == std::string::npos) {
      const long process = std::atol(record.c_str() + pid + 5);
      if (process > 0) ::kill(static_cast<pid_t>(process), SIGKILL);
    }
    if (previous_) {
      ::setenv("OSTREL_SERVICE_DIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("OSTREL_SERVICE_DIR");
    }
  }
  ServiceDirectory(const ServiceDirectory&) = delete;
  ServiceDirectory& operator=(const ServiceDirectory&) = delete;

  fs::path record() const { return directory_ / "Ostrel E2E.service"; }
  fs::path eventSource() const { return directory_ / "Ostrel E2E.eventsource"; }
  std::string recordText() const {
    std::ifstream in(record(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  fs::path directory_;
  std::optional<std::string> previous_;
};

TEST(ServiceTest, InstallStartAnnounceStopUninstall) {
  TrackerProcess tracker;
  ServiceDirectory services(tracker.directory() / "services");
  const int port = freeTcpPort();
  tracker.writeFile("vorn.cfg",
                    "port = " + std::to_string(port) +
                        "\r\nbind = 127.0.0.1\r\ntracker_service_name = Ostrel E2E\r\n");
  // Runs one switch and returns what it printed after the service-name line.
  auto runSwitch = [&](const std::string& argument) {
    tracker.start({argument});
    EXPECT_EQ(tracker.waitForExit(), 0) << argument;
    const std::string output = tracker.output();
    const std::string nameLine = "Service name Ostrel E2E\n";
    const std::size_t name = output.find(nameLine);
    EXPECT_NE(name, std::string::npos) << output;
    return name == std::string::npos ? output : output.substr(name + nameLine.size());
  };

  EXPECT_EQ(runSwitch("-stop"), "VORN Service is not installed!\n");
  EXPECT_EQ(runSwitch("-start"), "VORN Service is not installed!\n");
  EXPECT_EQ(runSwitch("-u"), "VORN Service is not installed!\n");

  EXPECT_EQ(runSwitch("-i"), "VORN Service installed.\n");
  const std::string record = services.recordText();
  EXPECT_NE(record.find("command_line=\"" + (tracker.directory() / "ostrel").string() + "\" -s\n"),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("description=Ostrel Bit Torrent Tracker Service\n"), std::string::npos);
  EXPECT_EQ(runSwitch("-I"), "VORN Service is already installed!\n");

  EXPECT_EQ(runSwitch("-START"), "Starting VORN Service.\n");
  ASSERT_TRUE(waitFor([&] { return !httpGet(port, "/robots.txt").empty(); }));
  EXPECT_NE(services.recordText().find("state=running\n"), std::string::npos);
  EXPECT_EQ(runSwitch("-start").find("Starting VORN Service.\nVORN Service failed to start ("), 0u);

  const std::string announce = httpGet(
      port,
      "/announce?info_hash=aaaaaaaaaaaaaaaaaaaa&peer_id=-service-e2e-peer-01&port=6881&uploaded=0"
      "&downloaded=0&left=0&compact=1");
  EXPECT_NE(announce.find("8:interval"), std::string::npos) << announce;

  EXPECT_EQ(runSwitch("-stop"), "Stopping VORN Service.\n");
  ASSERT_TRUE(
      waitFor([&] { return services.recordText().find("state=stopped\n") != std::string::npos; },
              std::chrono::seconds(70)));
  EXPECT_NE(tracker.readFile("dstate.vorn").find("-service-e2e-peer-01"), std::string::npos);
  EXPECT_TRUE(httpGet(port, "/robots.txt").empty());
  EXPECT_EQ(runSwitch("-stop"),
            "Stopping VORN Service.\nVORN Service failed to stop (No such process (0x3)).\n");

  EXPECT_EQ(runSwitch("-u"), "VORN Service uninstalled.\n");
  EXPECT_FALSE(fs::exists(services.record()));
  EXPECT_TRUE(fs::exists(services.eventSource()));
  EXPECT_EQ(runSwitch("-u"), "VORN Service is not installed!\n");
}

// A service whose server cannot listen stops with a failure the service manager can see, so
// that it is not taken for an orderly stop.
TEST(ServiceTest, ServerThatCannotListenStopsWithAFailure) {
  TrackerProcess tracker;
  ServiceDirectory services(tracker.directory() / "services");
  tracker.writeFile("vorn.cfg",
                    "port = " + std::to_string(freeTcpPort()) +
                        "\r\nbind = 999.1.1.1\r\ntracker_service_name = Ostrel E2E\r\n");
  tracker.start({"-i"});
  ASSERT_EQ(tracker.waitForExit(), 0);
  tracker.start({"-start"});
  ASSERT_EQ(tracker.waitForExit(), 0);
  // The record before the start says "stopped" too, without an exit code: one reading must
  // show both.
  ASSERT_TRUE(waitFor([&] {
    const std::string record = services.recordText();
    return record.find("state=stopped\n") != std::string::npos &&
           record.find("exit_code=") != std::string::npos;
  })) << services.recordText();
  EXPECT_NE(services.recordText().find("exit_code=1\n"), std::string::npos)
      << services.recordText();
  tracker.start({"-u"});
  EXPECT_EQ(tracker.waitForExit(), 0);
}

}  // namespace
}  // namespace ostrel::e2e
