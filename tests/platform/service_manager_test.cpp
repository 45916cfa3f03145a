// The POSIX service layer: service records in a service directory of the test's own.
#include "platform/service_manager.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/environment.hpp"
#include "platform/event_log.hpp"
#include "platform/file_system.hpp"
#include "platform/system_error.hpp"
#include "tests/support/temp_dir.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

// Points OSTREL_SERVICE_DIR at a directory inside the test's own TempDir, so no test sees the
// records of another or of the real machine. GoogleTest builds a new fixture for each test and
// calls TearDown before the members are destroyed, so the variable is restored while the temporary
// directory still exists.
class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because a later change of the environment may invalidate the pointer
    // from getenv. The optional keeps a variable that was unset apart from one that was empty.
    if (const char* previous = std::getenv("OSTREL_SERVICE_DIR")) previous_ = previous;
    directory_ = dir_.file("services");
    setEnvironmentVariable("OSTREL_SERVICE_DIR", directory_.c_str());
  }
  void TearDown() override {
    setEnvironmentVariable("OSTREL_SERVICE_DIR", previous_ ? previous_->c_str() : nullptr);
  }

  static ServiceRecord record(const std::string& name, const std::string& program) {
    ServiceRecord result;
    result.name = name;
    result.displayName = name;
    result.commandLine = serviceCommandLine(program, "-s");
    return result;
  }

  testing::TempDir dir_;
  std::string directory_;
  std::optional<std::string> previous_;
};

TEST_F(ServiceManagerTest, InstallQueryAndDelete) {
  EXPECT_FALSE(serviceExists("Ostrel Service"));
  ASSERT_TRUE(createService(record("Ostrel Service", "/opt/ostrel/ostrel")));
  EXPECT_TRUE(fs::is_regular_file(directory_ + "/Ostrel Service.service"));
  EXPECT_TRUE(serviceExists("Ostrel Service"));
  EXPECT_FALSE(serviceExists("Other Service"));
  EXPECT_TRUE(setServiceDescription("Ostrel Service", "a tracker"));
  EXPECT_NE(
      testing::readBytes(directory_ + "/Ostrel Service.service").find("description=a tracker\n"),
      std::string::npos);

  // Starts at the opposite value, so kStopped can only come from the query.
  ServiceState state = ServiceState::kRunning;
  ASSERT_TRUE(queryServiceState("Ostrel Service", state));
  EXPECT_EQ(state, ServiceState::kStopped);

  setLastErrorCode(0);
  // The second record names another program on purpose: finding /opt/ostrel/ostrel in the file
  // afterwards proves that the refused call did not overwrite the first.
  EXPECT_FALSE(createService(record("Ostrel Service", "/elsewhere/ostrel")));
  EXPECT_EQ(lastErrorCode(), EEXIST);
  EXPECT_NE(testing::readBytes(directory_ + "/Ostrel Service.service").find("/opt/ostrel/ostrel"),
            std::string::npos);

  EXPECT_TRUE(deleteService("Ostrel Service"));
  EXPECT_FALSE(serviceExists("Ostrel Service"));
  setLastErrorCode(0);
  EXPECT_FALSE(deleteService("Ostrel Service"));
  EXPECT_EQ(lastErrorCode(), ENOENT);
}

TEST_F(ServiceManagerTest, NamesStayInsideTheServiceDirectory) {
  for (const char* name : {"../escape", "a/b", ".hidden", "line\nbreak"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(createService(record(name, "/bin/true")));
    EXPECT_TRUE(serviceExists(name));
  }
  // Had "../escape" been used as a plain path, its record would appear here, beside the service
  // directory.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename(), "services");
  }
  std::size_t records = 0;
  for (const auto& entry : fs::directory_iterator(directory_)) {
    EXPECT_NE(entry.path().filename().string()[0], '.');
    ++records;
  }
  // Four entries for four names also shows that no two names were mapped to the same file.
  EXPECT_EQ(records, 4u);
}

TEST_F(ServiceManagerTest, StartAndStopFailuresTellWhy) {
  // Creating a record does not require the program to exist; the missing file comes to light at
  // the start, with ENOENT. A stop then gives ESRCH, as no process is there to end.
  ASSERT_TRUE(createService(record("Broken Service", dir_.file("no such program"))));
  setLastErrorCode(0);
  EXPECT_FALSE(startService("Broken Service"));
  EXPECT_EQ(lastErrorCode(), ENOENT);

  setLastErrorCode(0);
  EXPECT_FALSE(stopService("Broken Service"));
  EXPECT_EQ(lastErrorCode(), ESRCH);

  setLastErrorCode(0);
  EXPECT_FALSE(startService("Missing Service"));
  EXPECT_EQ(lastErrorCode(), ENOENT);
}

TEST_F(ServiceManagerTest, DispatcherNeedsAnInstalledService) {
  setLastErrorCode(0);
  EXPECT_FALSE(runServiceDispatcher("Missing Service", [] {}));
  EXPECT_EQ(lastErrorCode(), ENOENT);
  // No dispatcher is running a service main at this point, so registering a handler and reporting
  // a status must both fail.
  EXPECT_FALSE(registerServiceControlHandler("Missing Service", [](ServiceControl) {}));
  EXPECT_FALSE(reportServiceStatus(ServiceStatus{}));
}

TEST_F(ServiceManagerTest, DispatcherRunsTheServiceMainAndRecordsItsStatus) {
  // The record must name the test's own executable, because a recorded process counts as running
  // only if it runs the recorded program.
  ASSERT_TRUE(createService(record("Quick Service", executablePath())));
  static bool ran = false;
  // The static outlives the test body, so it is reset for runs that repeat the test in one
  // process.
  ran = false;
  ASSERT_TRUE(runServiceDispatcher("Quick Service", [] {
    // The handler is registered first, and && skips the report if that fails, so ran is true only
    // when both steps worked.
    ran = registerServiceControlHandler("Quick Service", [](ServiceControl) {}) &&
          reportServiceStatus(ServiceStatus{ServiceState::kRunning, true});
  }));
  EXPECT_TRUE(ran);
  ServiceState state = ServiceState::kStopped;
  ASSERT_TRUE(queryServiceState("Quick Service", state));
  EXPECT_EQ(state, ServiceState::kRunning);  // this process still runs
  const std::string recorded = testing::readBytes(directory_ + "/Quick Service.service");
  EXPECT_NE(recorded.find("state=running\n"), std::string::npos);

  // A record whose process runs another program is a stale one: nothing runs, nothing to stop.
  ASSERT_TRUE(createService(record("Stale Service", "/bin/true")));
  std::string stale = testing::readBytes(directory_ + "/Stale Service.service");
  // The lengths are those of the searched texts: 13 for "state=stopped" and 5 for "pid=0". If the
  // record's wording changes, find returns npos and replace throws, which fails the test.
  stale.replace(stale.find("state=stopped"), 13, "state=running");
  // Copies the whole pid entry up to its line end; with "pid=4242" the length is 8. The stale
  // record then names a live process, this one, whose program is not /bin/true.
  stale.replace(stale.find("pid=0"), 5,
                recorded.substr(recorded.find("pid="), recorded.find('\n', recorded.find("pid=")) -
                                                           recorded.find("pid=")));
  testing::writeBytes(directory_ + "/Stale Service.service", stale);
  ASSERT_TRUE(queryServiceState("Stale Service", state));
  EXPECT_EQ(state, ServiceState::kStopped);
  setLastErrorCode(0);
  // Going by the pid alone, a stop would be aimed at the test process itself.
  EXPECT_FALSE(stopService("Stale Service"));
  EXPECT_EQ(lastErrorCode(), ESRCH);
}

TEST_F(ServiceManagerTest, EventSourceValuesOutliveTheRecord) {
  ASSERT_TRUE(createService(record("Ostrel Service", "/opt/ostrel/ostrel")));
  ASSERT_TRUE(registerEventSource("Ostrel Service", "/opt/ostrel/ostrel"));
  EXPECT_TRUE(reportEvent("Ostrel Service", EventType::kInformation, 100, {"Ostrel Service"}));
  ASSERT_TRUE(deleteService("Ostrel Service"));
  // The event source has a file of its own, which neither the reported event nor the deletion of
  // the service may change.
  EXPECT_EQ(testing::readBytes(directory_ + "/Ostrel Service.eventsource"),
            "EventMessageFile=/opt/ostrel/ostrel\nTypesSupported=7\n");
}

TEST(ServiceCommandLine, QuotesTheProgram) {
  EXPECT_EQ(serviceCommandLine("/opt/my tracker/ostrel", "-s"), "\"/opt/my tracker/ostrel\" -s");
  // A quote inside the program path gets a backslash, so it does not end the quoted part early.
  EXPECT_EQ(serviceCommandLine("/odd\"name", "-s"), "\"/odd\\\"name\" -s");
}

}  // namespace
}  // namespace ostrel::platform
