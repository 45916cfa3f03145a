// Outgoing IPv4 TCP connections that never block the caller, and host-name resolution.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/socket.hpp"

namespace ostrel::platform {

enum class ConnectStatus {
  kConnected,   // the connection is established
  kInProgress,  // not yet decided; ask again with checkConnect
  kError,       // failed; the reason is the thread's last error (systemErrorText)
};

// Starts connecting the non-blocking `socket` to `endpoint`.
ConnectStatus startConnect(SocketHandle socket, const Ipv4Endpoint& endpoint);
// Whether a started connection has been established, without waiting.
ConnectStatus checkConnect(SocketHandle socket);

// The first IPv4 address of the host name `host` (which may also be a dotted address). The
// lookup itself may wait for the name service. False, with the last error set, when none is
// found.
bool resolveIpv4Host(std::string_view host, std::uint32_t& address);

}  // namespace ostrel::platform
