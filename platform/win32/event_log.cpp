/*
 * Writes entries to the Windows event log and registers the sources they are written under.
 * registerEventSource stores in the registry which message file holds a source's texts, and
 * reportEvent then writes entries by identifier and insertion strings. Both return false on
 * failure and leave the reason in the thread's last error, which the cleanup calls are kept from
 * overwriting.
 */
#include "platform/event_log.hpp"

#include <windows.h>

namespace ostrel::platform {

namespace {

constexpr const char* kSourceKeyPrefix =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// Error, warning and information.
constexpr DWORD kTypesSupported =
    EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

WORD nativeType(EventType type) {
  switch (type) {
    case EventType::kError:
      return EVENTLOG_ERROR_TYPE;
    case EventType::kWarning:
      return EVENTLOG_WARNING_TYPE;
    case EventType::kInformation:
      return EVENTLOG_INFORMATION_TYPE;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

// Registry calls return their error code instead of setting the last error. Moving it there lets
// callers read failures of both kinds with GetLastError.
bool succeeded(LONG result) {
  if (result == ERROR_SUCCESS) return true;
  SetLastError(static_cast<DWORD>(result));
  return false;
}

}  // namespace

bool reportEvent(const std::string& source, EventType type, unsigned identifier,
                 const std::vector<std::string>& strings) {
  HANDLE log = RegisterEventSourceA(nullptr, source.c_str());
  if (log == nullptr) return false;
  // Holds pointers into `strings`, which outlives the call to ReportEventA.
  std::vector<const char*> texts;
  for (const std::string& text : strings) texts.push_back(text.c_str());
  const BOOL written =
      ReportEventA(log, nativeType(type), 0, identifier, nullptr, static_cast<WORD>(texts.size()),
                   0, texts.empty() ? nullptr : texts.data(), nullptr);
  const DWORD error = GetLastError();
  DeregisterEventSource(log);
  if (!written) SetLastError(error);
  return written != 0;
}

bool registerEventSource(const std::string& source, const std::string& messageFile) {
  HKEY key = nullptr;
  const std::string path = kSourceKeyPrefix + source;
  // Opens the key if it exists already, so registering a source again just rewrites its values.
  if (!succeeded(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr))) {
    return false;
  }
  const DWORD types = kTypesSupported;
  // The size of a string value includes its terminating null, hence the + 1. If the first value
  // fails, the second is not tried.
  const bool set = succeeded(RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ,
                                            reinterpret_cast<const BYTE*>(messageFile.c_str()),
                                            static_cast<DWORD>(messageFile.size() + 1))) &&
                   succeeded(RegSetValueExA(key, "TypesSupported", 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&types), sizeof types));
  const DWORD error = GetLastError();
  RegCloseKey(key);
  if (!set) SetLastError(error);
  return set;
}

}  // namespace ostrel::platform
