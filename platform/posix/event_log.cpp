#include "platform/event_log.hpp"

#include <syslog.h>

#include <cerrno>
#include <mutex>

#include "platform/file_system.hpp"
#include "platform/posix/service_directory.hpp"

namespace ostrel::platform {

namespace {

// syslog keeps the identity's pointer until the next openlog.
std::mutex syslogLock;
std::string syslogIdentity;

int priorityOf(EventType type) {
  switch (type) {
    case EventType::kError:
      return LOG_ERR;
    case EventType::kWarning:
      return LOG_WARNING;
    case EventType::kInformation:
      return LOG_INFO;
  }
  return LOG_INFO;
}

}  // namespace

bool reportEvent(const std::string& source, EventType type, unsigned identifier,
                 const std::vector<std::string>& strings) {
  // The entry reads "event 100: Ostrel Service": the identifier, then its strings.
  std::string text = "event " + std::to_string(identifier);
  for (std::size_t i = 0; i < strings.size(); ++i) text += (i == 0 ? ": " : "") + strings[i];
  std::lock_guard<std::mutex> guard(syslogLock);
  const int savedErrno = errno;
  syslogIdentity = source;
  ::openlog(syslogIdentity.c_str(), LOG_PID, LOG_DAEMON);
  ::syslog(priorityOf(type), "%s", text.c_str());
  ::closelog();
  errno = savedErrno;
  return true;
}

bool registerEventSource(const std::string& source, const std::string& messageFile) {
  if (!detail::makeServiceDirectory()) return false;
  // The values the Windows registry holds for an event source, kept as key=value lines.
  const std::string values = "EventMessageFile=" + messageFile + "\nTypesSupported=7\n";
  return replaceFileContents(detail::serviceFilePath(source, ".eventsource"), values);
}

}  // namespace ostrel::platform
