/*
 * Manages Windows services from two sides. The control functions each open the service manager,
 * then usually the named service with just the access they need, and close both on return. The
 * other side runs inside the service process: runServiceDispatcher hands the thread to the system,
 * which calls the service main; that registers a control handler and can report its status from
 * then on. This side shares three file-level variables, so it serves one service per process.
 */
#include "platform/service_manager.hpp"

#include <windows.h>

namespace ostrel::platform {

namespace {

// A handle of the service manager or of a service, closed with its scope.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  // Runs on the way out of a failed call, so the close must not replace the error the caller is
  // about to read.
  ~ServiceHandle() {
    if (handle_ == nullptr) return;
    const DWORD savedError = GetLastError();
    CloseServiceHandle(handle_);
    SetLastError(savedError);
  }
  // A copy would close the same handle twice. Functions can still return one by value, since the
  // object is built directly in the caller.
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;

  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};

// Asks for full access to the manager, so even a plain query fails for an account without those
// rights.
ServiceHandle openManager() {
  return ServiceHandle(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
}

ServiceHandle openService(const ServiceHandle& manager, const std::string& name, DWORD access) {
  return ServiceHandle(OpenServiceA(manager.get(), name.c_str(), access));
}

DWORD nativeState(ServiceState state) {
  switch (state) {
    case ServiceState::kStopped:
      return SERVICE_STOPPED;
    case ServiceState::kStartPending:
      return SERVICE_START_PENDING;
    case ServiceState::kRunning:
      return SERVICE_RUNNING;
    case ServiceState::kStopPending:
      return SERVICE_STOP_PENDING;
  }
  return SERVICE_STOPPED;
}

// The running service's side: set by the dispatcher and the service main.
ServiceMainFunction serviceMainFunction = nullptr;
ServiceControlFunction controlFunction = nullptr;
// Null until registerServiceControlHandler succeeds; reportServiceStatus refuses to work before
// that.
SERVICE_STATUS_HANDLE statusHandle = nullptr;

void WINAPI runServiceMain(DWORD /*argc*/, LPSTR* /*argv*/) {
  if (serviceMainFunction != nullptr) serviceMainFunction();
}

void WINAPI runControlHandler(DWORD control) {
  if (controlFunction == nullptr) return;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      controlFunction(ServiceControl::kStop);
      return;
    case SERVICE_CONTROL_INTERROGATE:
      controlFunction(ServiceControl::kInterrogate);
      return;
    default:
      controlFunction(ServiceControl::kOther);
      return;
  }
}

}  // namespace

// False also covers a manager or service that could not be opened for lack of rights; the last
// error tells these apart from ERROR_SERVICE_DOES_NOT_EXIST.
bool serviceExists(const std::string& name) {
  ServiceHandle manager = openManager();
  if (!manager) return false;
  return static_cast<bool>(openService(manager, name, SERVICE_QUERY_CONFIG));
}

bool createService(const ServiceRecord& record) {
  ServiceHandle manager = openManager();
  if (!manager) return false;
  ServiceHandle service(CreateServiceA(
      manager.get(), record.name.c_str(), record.displayName.c_str(), SERVICE_ALL_ACCESS,
      SERVICE_WIN32_OWN_PROCESS, record.autoStart ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
      SERVICE_ERROR_NORMAL, record.commandLine.c_str(), nullptr, nullptr, nullptr, nullptr,
      nullptr));
  return static_cast<bool>(service);
}

bool setServiceDescription(const std::string& name, const std::string& description) {
  ServiceHandle manager = openManager();
  if (!manager) return false;
  ServiceHandle service = openService(manager, name, SERVICE_CHANGE_CONFIG);
  if (!service) return false;
  // The structure takes a pointer to non-const text, so it gets a copy.
  std::string text = description;
  SERVICE_DESCRIPTIONA info{};
  info.lpDescription = text.data();
  return ChangeServiceConfig2A(service.get(), SERVICE_CONFIG_DESCRIPTION, &info) != 0;
}

bool deleteService(const std::string& name) {
  ServiceHandle manager = openManager();
  if (!manager) return false;
  ServiceHandle service = openService(manager, name, DELETE);
  if (!service) return false;
  // Only marks the service for deletion: it goes once it has stopped and all open handles to it
  // are closed.
  return DeleteService(service.get()) != 0;
}

bool startService(const std::string& name) {
  ServiceHandle manager = openManager();
  if (!manager) return false;
  ServiceHandle service = openService(manager, name, SERVICE_START);
  if (!service) return false;
  // Returns without waiting for the service to be running; queryServiceState shows the progress.
  return StartServiceA(service.get(), 0, nullptr) != 0;
}

bool stopService(const std::string& name) {
  ServiceHandle manager = openManager();
  if (!manager) return false;
  ServiceHandle service = openService(manager, name, SERVICE_STOP);
  if (!service) return false;
  SERVICE_STATUS status{};
  // Delivers the request only. The service may still be stopping when this returns.
  return ControlService(service.get(), SERVICE_CONTROL_STOP, &status) != 0;
}

bool queryServiceState(const std::string& name, ServiceState& state) {
  ServiceHandle manager = openManager();
  if (!manager) return false;
  ServiceHandle service = openService(manager, name, SERVICE_QUERY_STATUS);
  if (!service) return false;
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service.get(), &status)) return false;
  // Folds the system's seven states into four: continuing counts as starting, and paused or
  // pausing as running, because the process is alive in those states.
  switch (status.dwCurrentState) {
    case SERVICE_START_PENDING:
    case SERVICE_CONTINUE_PENDING:
      state = ServiceState::kStartPending;
      return true;
    case SERVICE_RUNNING:
    case SERVICE_PAUSED:
    case SERVICE_PAUSE_PENDING:
      state = ServiceState::kRunning;
      return true;
    case SERVICE_STOP_PENDING:
      state = ServiceState::kStopPending;
      return true;
    default:
      state = ServiceState::kStopped;
      return true;
  }
}

std::string serviceCommandLine(const std::string& executable, const std::string& arguments) {
  // Quoted, so that a path with blanks ("C:\Program Files\...") cannot be read as a shorter
  // program path followed by arguments.
  return "\"" + executable + "\" " + arguments;
}

// Blocks until the service has stopped. It fails when the process was not started by the service
// manager, for example from a console.
bool runServiceDispatcher(const std::string& name, ServiceMainFunction serviceMain) {
  serviceMainFunction = serviceMain;
  // The table needs writable text, and this copy lives as long as the dispatcher call that uses
  // it.
  std::string serviceName = name;
  SERVICE_TABLE_ENTRYA table[] = {{serviceName.data(), runServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table) != 0;
}

bool registerServiceControlHandler(const std::string& name, ServiceControlFunction handler) {
  // Set before registering, because a control may arrive as soon as the handler is known to the
  // system.
  controlFunction = handler;
  statusHandle = RegisterServiceCtrlHandlerA(name.c_str(), runControlHandler);
  return statusHandle != nullptr;
}

bool reportServiceStatus(const ServiceStatus& status) {
  if (statusHandle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  SERVICE_STATUS native{};
  native.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  native.dwCurrentState = nativeState(status.state);
  native.dwControlsAccepted = status.acceptsStop ? SERVICE_ACCEPT_STOP : 0;
  // The system reads the specific code only when the general one is ERROR_SERVICE_SPECIFIC_ERROR.
  // An exit code of 3 is thus reported as that constant plus 3, and 0 as NO_ERROR.
  native.dwWin32ExitCode = status.exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  native.dwServiceSpecificExitCode = static_cast<DWORD>(status.exitCode);
  return SetServiceStatus(statusHandle, &native) != 0;
}

}  // namespace ostrel::platform
