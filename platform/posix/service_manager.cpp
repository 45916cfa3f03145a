#include "platform/service_manager.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/file_system.hpp"
#include "platform/posix/service_directory.hpp"
#include "platform/thread.hpp"

namespace ostrel::platform {

namespace {

constexpr const char* kRecordExtension = ".service";

// The signal that tells the dispatcher that the service main has returned.
constexpr int kServiceEndedSignal = SIGUSR1;

// A service record: "key=value" lines in a file of the service directory.
using RecordFields = std::map<std::string, std::string>;

std::string recordPath(const std::string& name) {
  return detail::serviceFilePath(name, kRecordExtension);
}

// A line end in a value would start a field of its own.
std::string singleLine(std::string value) {
  for (char& c : value) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return value;
}

bool readRecord(const std::string& name, RecordFields& fields) {
  std::string bytes;
  if (!readWholeFile(recordPath(name), bytes)) return false;
  fields.clear();
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    const std::string line = bytes.substr(start, end - start);
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  return true;
}

std::string recordText(const RecordFields& fields) {
  std::string text;
  for (const auto& [key, value] : fields) text += key + "=" + singleLine(value) + "\n";
  return text;
}

bool writeRecord(const std::string& name, const RecordFields& fields) {
  return replaceFileContents(recordPath(name), recordText(fields));
}

const char* stateText(ServiceState state) {
  switch (state) {
    case ServiceState::kStopped:
      return "stopped";
    case ServiceState::kStartPending:
      return "start-pending";
    case ServiceState::kRunning:
      return "running";
    case ServiceState::kStopPending:
      return "stop-pending";
  }
  return "stopped";
}

ServiceState stateOf(const std::string& text) {
  if (text == "start-pending") return ServiceState::kStartPending;
  if (text == "running") return ServiceState::kRunning;
  if (text == "stop-pending") return ServiceState::kStopPending;
  return ServiceState::kStopped;
}

// The words of a command line written by serviceCommandLine: a quoted first word with "\"
// escapes, then words separated by blanks.
std::vector<std::string> commandWords(const std::string& commandLine) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < commandLine.size()) {
    while (i < commandLine.size() && commandLine[i] == ' ') ++i;
    if (i == commandLine.size()) break;
    std::string word;
    if (commandLine[i] == '"') {
      for (++i; i < commandLine.size() && commandLine[i] != '"'; ++i) {
        if (commandLine[i] == '\\' && i + 1 < commandLine.size()) ++i;
        word += commandLine[i];
      }
      ++i;
    } else {
      while (i < commandLine.size() && commandLine[i] != ' ') word += commandLine[i++];
    }
    words.push_back(word);
  }
  return words;
}

// The process the record names, when it still runs the recorded program: a record left behind
// by a service that died must not lead a stop to an unrelated process that got its number.
pid_t runningProcess(const RecordFields& fields) {
  auto pidField = fields.find("pid");
  auto stateField = fields.find("state");
  if (pidField == fields.end() || stateField == fields.end()) return 0;
  if (stateOf(stateField->second) == ServiceState::kStopped) return 0;
  const pid_t pid = static_cast<pid_t>(std::atol(pidField->second.c_str()));
  if (pid <= 0 || ::kill(pid, 0) != 0) return 0;
  auto command = fields.find("command_line");
  const std::vector<std::string> words =
      commandWords(command == fields.end() ? std::string() : command->second);
  char linked[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = ::readlink(link.c_str(), linked, sizeof linked - 1);
  if (length < 0) return errno == EACCES || errno == ENOENT ? pid : 0;
  const std::string program(linked, static_cast<std::size_t>(length));
  if (words.empty() || program.compare(0, words[0].size(), words[0]) != 0) return 0;
  return pid;
}

// Starts the command line as a process of its own session, not a child of this one, with its
// standard streams on /dev/null. True once the program was executed.
bool launchDetached(const std::string& commandLine) {
  const std::vector<std::string> words = commandWords(commandLine);
  if (words.empty()) {
    errno = ENOEXEC;
    return false;
  }
  std::vector<char*> arguments;
  for (const std::string& word : words) arguments.push_back(const_cast<char*>(word.c_str()));
  arguments.push_back(nullptr);

  // The launched process reports a failed exec through this pipe; its end closes on success.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) {
    const int savedErrno = errno;
    ::close(report[0]);
    ::close(report[1]);
    errno = savedErrno;
    return false;
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    const pid_t service = ::fork();
    if (service != 0) {
      if (service < 0) {
        const int failure = errno;
        [[maybe_unused]] ssize_t ignored = ::write(report[1], &failure, sizeof failure);
      }
      ::_exit(0);
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != report[1]) ::close(fd);
    }
    if (::chdir("/") != 0) {
      // The program makes its own directory current; "/" only lets go of the caller's.
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(arguments[0], arguments.data());
    const int failure = errno;
    [[maybe_unused]] ssize_t ignored = ::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int failure = 0;
  ssize_t got;
  while ((got = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    errno = failure;
    return false;
  }
  return true;
}

// The running service's side.
struct Dispatcher {
  std::mutex lock;
  std::string name;
  bool active = false;
  pthread_t thread{};
  ServiceControlFunction handler = nullptr;
  bool stopWaiting = false;  // a stop arrived before the handler was registered
};

Dispatcher& dispatcher() {
  static Dispatcher instance;
  return instance;
}

sigset_t dispatcherSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, kServiceEndedSignal);
  return set;
}

}  // namespace

bool serviceExists(const std::string& name) {
  struct stat status {};
  if (::stat(recordPath(name).c_str(), &status) != 0) return false;
  if (!S_ISREG(status.st_mode)) {
    errno = ENOENT;
    return false;
  }
  return true;
}

bool createService(const ServiceRecord& record) {
  if (!detail::makeServiceDirectory()) return false;
  RecordFields fields;
  fields["name"] = record.name;
  fields["display_name"] = record.displayName;
  fields["description"] = "";
  fields["command_line"] = record.commandLine;
  fields["start_type"] = record.autoStart ? "auto" : "demand";
  fields["state"] = stateText(ServiceState::kStopped);
  fields["pid"] = '0';
  // Written beside the record, then linked in place: the link fails when the record exists,
  // so two installs cannot both succeed.
  const std::string path = recordPath(record.name);
  const std::string temporary = temporaryPathFor(path);
  if (!replaceFileContents(temporary, recordText(fields))) return false;
  const bool linked = ::link(temporary.c_str(), path.c_str()) == 0;
  const int savedErrno = errno;
  ::unlink(temporary.c_str());
  errno = savedErrno;
  return linked;
}

bool setServiceDescription(const std::string& name, const std::string& description) {
  RecordFields fields;
  if (!readRecord(name, fields)) return false;
  fields["description"] = description;
  return writeRecord(name, fields);
}

bool deleteService(const std::string& name) {
  return ::unlink(recordPath(name).c_str()) == 0;
}

bool startService(const std::string& name) {
  RecordFields fields;
  if (!readRecord(name, fields)) return false;
  if (runningProcess(fields) != 0) {
    errno = EALREADY;
    return false;
  }
  return launchDetached(fields["command_line"]);
}

bool stopService(const std::string& name) {
  RecordFields fields;
  if (!readRecord(name, fields)) return false;
  const pid_t pid = runningProcess(fields);
  if (pid == 0) {
    errno = ESRCH;
    return false;
  }
  return ::kill(pid, SIGTERM) == 0;
}

bool queryServiceState(const std::string& name, ServiceState& state) {
  RecordFields fields;
  if (!readRecord(name, fields)) return false;
  // A service that died without its last report has stopped all the same.
  state = runningProcess(fields) != 0 ? stateOf(fields["state"]) : ServiceState::kStopped;
  return true;
}

std::string serviceCommandLine(const std::string& executable, const std::string& arguments) {
  std::string line = "\"";
  for (char c : executable) {
    if (c == '"' || c == '\\') line += '\\';
    line += c;
  }
  return line + "\" " + arguments;
}

bool runServiceDispatcher(const std::string& name, ServiceMainFunction serviceMain) {
  RecordFields fields;
  if (!readRecord(name, fields)) return false;
  const pid_t other = runningProcess(fields);
  if (other != 0 && other != ::getpid()) {
    errno = EALREADY;
    return false;
  }
  Dispatcher& state = dispatcher();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    state.name = name;
    state.active = true;
    state.thread = ::pthread_self();
  }
  // Blocked here before any other thread exists, so every thread inherits the mask and the
  // stop control reaches only the dispatcher's wait below.
  const sigset_t signals = dispatcherSignals();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &signals, &previous);
  const pthread_t self = ::pthread_self();
  Thread service;
  const bool started = service.start([serviceMain, self] {
    serviceMain();
    ::pthread_kill(self, kServiceEndedSignal);
  });
  if (!started) {
    const int savedErrno = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    std::lock_guard<std::mutex> guard(state.lock);
    state.active = false;
    errno = savedErrno;
    return false;
  }
  for (;;) {
    int received = 0;
    if (::sigwait(&signals, &received) != 0) continue;
    if (received == kServiceEndedSignal) break;
    ServiceControlFunction handler;
    {
      std::lock_guard<std::mutex> guard(state.lock);
      handler = state.handler;
      if (handler == nullptr) state.stopWaiting = true;
    }
    if (handler != nullptr) handler(ServiceControl::kStop);
  }
  service.join();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    state.active = false;
    state.handler = nullptr;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return true;
}

bool registerServiceControlHandler(const std::string& name, ServiceControlFunction handler) {
  Dispatcher& state = dispatcher();
  std::lock_guard<std::mutex> guard(state.lock);
  if (!state.active || state.name != name) {
    errno = EINVAL;
    return false;
  }
  state.handler = handler;
  // A stop that came too early is delivered again, now that someone can take it.
  if (state.stopWaiting) {
    state.stopWaiting = false;
    ::pthread_kill(state.thread, SIGTERM);
  }
  return true;
}

bool reportServiceStatus(const ServiceStatus& status) {
  std::string name;
  {
    Dispatcher& state = dispatcher();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.active) {
      errno = EINVAL;
      return false;
    }
    name = state.name;
  }
  // An uninstalled service goes on running without a record; its reports are dropped.
  RecordFields fields;
  if (!readRecord(name, fields)) return false;
  fields["state"] = stateText(status.state);
  fields["pid"] = std::to_string(static_cast<long>(::getpid()));
  fields["accepts_stop"] = status.acceptsStop ? '1' : '0';
  fields["exit_code"] = std::to_string(status.exitCode);
  return writeRecord(name, fields);
}

}  // namespace ostrel::platform
