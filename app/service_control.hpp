// The program as a service of the system's service manager: the switches that install, remove,
// start and stop it, the service's main function and control handler, and its event-log
// entries. The service's name, display name and event source are tracker_service_name.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

#include "platform/event_log.hpp"
#include "platform/service_manager.hpp"

namespace ostrel {

// Event-log identifiers of the service.
enum ServiceEvent : unsigned {
  kEventInstalled = 100,
  kEventDeleted = 101,
  kEventDeleteFailed = 102,
  kEventDescriptionRefused = 104,
  kEventRunning = 105,
  kEventStopped = 108,
};

// Each operation first reloads and rewrites vorn.cfg (no defaults applied) to read the service's
// name and description. False on failure, with the reason as the thread's last error.

// True when the service is installed. Only asks: the description is set at install and left
// alone here, so a check neither needs the right to change the service nor reports event 104.
bool serviceInstalled();
// Creates the service (automatic start, "<executable> -s"), sets its description and registers
// its event source; reports event 100.
bool installService();
// Deletes the service without stopping it (events 101 and 102); the event source stays.
bool uninstallService();
bool startService();
bool stopService();

// The service's main function, run by the dispatcher: status reports around runServer.
void serviceMain();
// The control handler registered by serviceMain; a stop asks the server to stop.
void serviceControlHandler(platform::ServiceControl control);

// One event-log entry of the service's event source, with up to three strings.
bool reportEvent(platform::EventType type, unsigned identifier,
                 std::initializer_list<const char*> strings = {});

// Runs the service switch `argument` (-i, -u, -start, -stop, -s, in any letter case) and prints
// its messages. The exit status of the program, or none when `argument` is no service switch.
std::optional<int> runServiceSwitch(std::string_view argument);

}  // namespace ostrel
