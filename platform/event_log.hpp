// The system's event log: entries of an event source, and the source's registration.
//
// On Windows this is the Application event log with the source's key in the registry. On POSIX
// systems the entries go to syslog(3) with the source as the identity, and the source's values
// are kept in the service directory beside the service records (service_manager.hpp).
#pragma once

#include <string>
#include <vector>

namespace ostrel::platform {

enum class EventType { kError, kWarning, kInformation };

// Writes one entry of `source`: its identifier, type and insertion strings. False when the
// source cannot be opened or the entry is refused.
bool reportEvent(const std::string& source, EventType type, unsigned identifier,
                 const std::vector<std::string>& strings);

// Creates (or opens) the event source's registration and sets its values: the message file
// (the full path of the executable) and the supported types (error, warning, information).
bool registerEventSource(const std::string& source, const std::string& messageFile);

}  // namespace ostrel::platform
