// Shared by the sockets and the poller of the Win32 build: the system's poll reports readiness
// by level, and the poller turns that into the edges its callers expect. A socket's direction
// that was reported is not watched again until a read or write on it found it drained.
#pragma once

#include "platform/socket.hpp"

namespace ostrel::platform::detail {

// A receive on `socket` would block or came back short: new data is worth a report again.
void watchForReading(SocketHandle socket);
// A send on `socket` would block or came back short: new send space is worth a report again.
void watchForWriting(SocketHandle socket);

}  // namespace ostrel::platform::detail
