// The system's service manager: records of installed services, their start and stop, and the
// side of a running service (the dispatcher, the control handler, status reports).
//
// On Windows this is the Service Control Manager. POSIX systems have no such manager, so the
// POSIX build keeps a record file per service in a service directory (the environment variable
// OSTREL_SERVICE_DIR, by default /var/lib/ostrel/services), starts a service as a detached
// process of its own, and delivers SIGTERM to it as the stop control.
#pragma once

#include <string>

namespace ostrel::platform {

// What is installed for a service.
struct ServiceRecord {
  std::string name;
  std::string displayName;
  std::string commandLine;  // the executable's full path, quoted, then the arguments
  bool autoStart = true;    // started by the system at boot (otherwise on demand)
};

enum class ServiceState { kStopped, kStartPending, kRunning, kStopPending };

// The status a running service reports: an own-process service whose exit codes, check point
// and wait hint are all 0.
struct ServiceStatus {
  ServiceState state = ServiceState::kStartPending;
  bool acceptsStop = true;
  // The service's own exit code, reported with the stopped state: 0 is an orderly stop, any
  // other value tells the service manager that the service failed (so that it can restart it).
  int exitCode = 0;
};

enum class ServiceControl { kStop, kInterrogate, kOther };

// Every call that fails leaves the reason as the thread's last error (systemErrorText).

// True when a service of this name is installed (asked with the right to query it only).
bool serviceExists(const std::string& name);
// Installs a new service; false when one of that name exists or the system refuses.
bool createService(const ServiceRecord& record);
bool setServiceDescription(const std::string& name, const std::string& description);
// Removes the record; a running service is not stopped.
bool deleteService(const std::string& name);
// Asks the manager to start the service without arguments; true once the request is accepted.
bool startService(const std::string& name);
// Sends the stop control; true once the running service accepted it.
bool stopService(const std::string& name);
// The state the service last reported, as the manager knows it.
bool queryServiceState(const std::string& name, ServiceState& state);

// The command line that runs `executable` with `arguments` as a service.
std::string serviceCommandLine(const std::string& executable, const std::string& arguments);

using ServiceMainFunction = void (*)();
using ServiceControlFunction = void (*)(ServiceControl control);

// Hands the calling thread to the manager's dispatcher for the one service `name`, which runs
// `serviceMain` on a thread of its own. Returns when the service has stopped; false at once
// when the process was not started by the manager as that service.
bool runServiceDispatcher(const std::string& name, ServiceMainFunction serviceMain);
// Called by the service main: controls for `name` go to `handler`, on the dispatcher's thread.
bool registerServiceControlHandler(const std::string& name, ServiceControlFunction handler);
// Reports the status of the service registered above.
bool reportServiceStatus(const ServiceStatus& status);

}  // namespace ostrel::platform
