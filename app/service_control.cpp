/*
 * Turns a command-line switch into a service operation and runs the server under the service
 * manager. The install, remove, start and stop switches check for the service, call the matching
 * operation and print the outcome. The -s switch instead blocks in the dispatcher, which calls
 * serviceMain; that registers the control handler, runs runServer and leaves its result in the
 * shared status record, from which the process takes its exit code. Operations and event reports
 * read the service's name through a fresh reload of the configuration file, so even an event
 * report rewrites that file.
 */
#include "app/service_control.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/run_server.hpp"
#include "config/config.hpp"
#include "core/globals.hpp"
#include "core/log.hpp"
#include "platform/file_system.hpp"
#include "platform/system_error.hpp"

namespace ostrel {

namespace {

// The fallbacks matter because the reload here applies no defaults: a file without these keys
// still gives a name and a description.
constexpr const char* kServiceNameKey = "tracker_service_name";
constexpr const char* kServiceNameFallback = "Ostrel Service";
constexpr const char* kServiceDescriptionKey = "tracker_service_desc";
constexpr const char* kServiceDescriptionFallback = "Ostrel Bit Torrent Tracker Service";

// The argument the service manager starts the program with.
constexpr const char* kServiceArgument = "-s";

// The status record of the running service: serviceMain and the control handler (on the
// dispatcher's thread) both change and report it.
std::mutex statusLock;
platform::ServiceStatus serviceStatus;

void reloadConfiguration() {
  Config& store = config();
  store.load(kConfigFileName);
  store.save(kConfigFileName);
}

std::string serviceName() {
  return config().getString(kServiceNameKey, kServiceNameFallback);
}

// Reloads the configuration and names the service.
std::string currentServiceName() {
  reloadConfiguration();
  return serviceName();
}

// Keeps the thread's last error across work that may change it (an event report, a log line),
// so that the failure message still names the first failure.
class LastErrorKeeper {
 public:
  // Declare the keeper before the work that may change the code: it reads the code when
  // constructed and puts it back when the scope ends.
  LastErrorKeeper() : code_(platform::lastErrorCode()) {}
  ~LastErrorKeeper() { platform::setLastErrorCode(code_); }
  // A copy would write the saved code back a second time, at the end of its own scope.
  LastErrorKeeper(const LastErrorKeeper&) = delete;
  LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

 private:
  int code_;
};

void print(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void printFailure(const char* format) {
  // The reason is fetched before anything is printed, since output may itself change the last
  // error. The format must hold exactly one %s.
  const std::string reason = systemErrorText();
  std::printf(format, reason.c_str());
  std::fflush(stdout);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, whatever the locale: 'S' is 83, and 83 - 65 + 97 gives 115, 's', so
    // "-START" matches "-start".
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int installSwitch() {
  if (serviceInstalled()) {
    print("VORN Service is already installed!\n");
  } else if (installService()) {
    print("VORN Service installed.\n");
  } else {
    printFailure("VORN Service failed to install (%s).\n");
  }
  // The status is 0 on all three paths; only the printed message tells them apart.
  return 0;
}

int uninstallSwitch() {
  if (!serviceInstalled()) {
    print("VORN Service is not installed!\n");
  } else if (uninstallService()) {
    print("VORN Service uninstalled.\n");
  } else {
    printFailure("VORN Service failed to uninstall (%s).\n");
  }
  return 0;
}

int startSwitch() {
  if (!serviceInstalled()) {
    print("VORN Service is not installed!\n");
    return 0;
  }
  print("Starting VORN Service.\n");
  if (!startService()) printFailure("VORN Service failed to start (%s).\n");
  return 0;
}

int stopSwitch() {
  if (!serviceInstalled()) {
    print("VORN Service is not installed!\n");
    return 0;
  }
  print("Stopping VORN Service.\n");
  if (!stopService()) printFailure("VORN Service failed to stop (%s).\n");
  return 0;
}

int dispatchSwitch() {
  // Uses the name without a reload, as main has loaded the configuration just before the switch is
  // run.
  const std::string name = serviceName();
  if (!platform::runServiceDispatcher(name, serviceMain)) {
    logMessage("service error - unable to start the service dispatcher (%s)\n",
               systemErrorText().c_str());
    return 1;
  }
  // The process ends with the service's own exit code.
  std::lock_guard<std::mutex> guard(statusLock);
  return serviceStatus.exitCode;
}

void reportStatus(std::optional<platform::ServiceState> state) {
  // The lock is held across the report too, so the main function and the control handler cannot
  // send their states in a different order from the one they were set in. With no state given, the
  // record is reported again as it stands.
  std::lock_guard<std::mutex> guard(statusLock);
  if (state) serviceStatus.state = *state;
  platform::reportServiceStatus(serviceStatus);
}

}  // namespace

bool serviceInstalled() {
  return platform::serviceExists(currentServiceName());
}

bool installService() {
  const std::string name = currentServiceName();
  const std::string executable = platform::executablePath();
  platform::ServiceRecord record;
  record.name = name;
  record.displayName = name;
  record.commandLine = platform::serviceCommandLine(executable, kServiceArgument);
  record.autoStart = true;
  if (!platform::createService(record)) return false;
  const std::string description =
      config().getString(kServiceDescriptionKey, kServiceDescriptionFallback);
  if (!platform::setServiceDescription(name, description)) {
    // reportEvent reloads and rewrites the configuration, which may change the last error. A
    // refused description does not fail the installation.
    const LastErrorKeeper keep;
    reportEvent(platform::EventType::kInformation, kEventDescriptionRefused,
                {name.c_str(), " - cant set description"});
  }
  if (!platform::registerEventSource(name, executable)) return false;
  reportEvent(platform::EventType::kInformation, kEventInstalled, {name.c_str()});
  return true;
}

bool uninstallService() {
  const std::string name = currentServiceName();
  if (!platform::deleteService(name)) {
    // Keeps the deletion's error for the caller's message; the keeper is destroyed after the
    // return value is set.
    const LastErrorKeeper keep;
    reportEvent(platform::EventType::kError, kEventDeleteFailed, {name.c_str()});
    return false;
  }
  reportEvent(platform::EventType::kInformation, kEventDeleted, {name.c_str()});
  return true;
}

bool startService() {
  return platform::startService(currentServiceName());
}

bool stopService() {
  return platform::stopService(currentServiceName());
}

void serviceMain() {
  {
    std::lock_guard<std::mutex> guard(statusLock);
    // Starts from a fresh record, filled in before the handler is registered, because from then on
    // another thread may report it.
    serviceStatus = platform::ServiceStatus{};
    serviceStatus.state = platform::ServiceState::kStartPending;
    serviceStatus.acceptsStop = true;
  }
  if (!platform::registerServiceControlHandler(serviceName(), serviceControlHandler)) {
    logMessage("service error - unable to register the control handler (%s)\n",
               systemErrorText().c_str());
    return;
  }
  reportStatus(platform::ServiceState::kStartPending);
  reportEvent(platform::EventType::kInformation, kEventRunning);
  reportStatus(platform::ServiceState::kRunning);
  // A server that never listened ends with a failure, which the service manager is told.
  const int exitCode = runServer();
  {
    std::lock_guard<std::mutex> guard(statusLock);
    // Stored before the stopped state is reported, so that this last report carries the exit code,
    // and dispatchSwitch reads the same value afterwards.
    serviceStatus.exitCode = exitCode;
  }
  reportEvent(platform::EventType::kInformation, kEventStopped);
  reportStatus(platform::ServiceState::kStopped);
}

void serviceControlHandler(platform::ServiceControl control) {
  // The configuration store belongs to the main thread while the server runs; the reload is
  // made only while no server is using it, and the server reads its file at each start anyway.
  if (!serverRunning()) reloadConfiguration();
  if (control == platform::ServiceControl::kStop) {
    // The pending state goes out before the stop is requested; otherwise the server could end and
    // report stopped first, and this would overwrite it.
    reportStatus(platform::ServiceState::kStopPending);
    // The process's stop request: the server's loop ends after its current step.
    globals().stopRequested.store(true);
  }
  // Answers every control, including those that change nothing, with the current status.
  reportStatus(std::nullopt);
}

bool reportEvent(platform::EventType type, unsigned identifier,
                 std::initializer_list<const char*> strings) {
  const std::string name = currentServiceName();
  std::vector<std::string> texts;
  for (const char* text : strings) {
    // Null strings are skipped and do not count towards the three: "a", null, "b" gives two texts.
    // Strings past the third are dropped.
    if (text != nullptr && texts.size() < 3) texts.emplace_back(text);
  }
  return platform::reportEvent(name, type, identifier, texts);
}

std::optional<int> runServiceSwitch(std::string_view argument) {
  if (equalsIgnoringCase(argument, "-i")) return installSwitch();
  if (equalsIgnoringCase(argument, "-u")) return uninstallSwitch();
  if (equalsIgnoringCase(argument, "-start")) return startSwitch();
  if (equalsIgnoringCase(argument, "-stop")) return stopSwitch();
  if (equalsIgnoringCase(argument, kServiceArgument)) return dispatchSwitch();
  // No match lets main go on to the console server.
  return std::nullopt;
}

}  // namespace ostrel
