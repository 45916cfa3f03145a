// Starting the UDP side from the settings (udp/udp_front_end.hpp).
#include "udp/udp_front_end.hpp"

#include "config/config.hpp"
#include "core/log.hpp"

namespace ostrel::udp {

// Turns the `udp_port` and `bind` settings into a running front end. The port is settled first,
// since 0 ends the start before `bind` is read; then the address is parsed and the server built.
// Callers get the same null for UDP left off and for a failed start.
std::uint16_t configuredUdpPort(const Config& store, std::uint16_t httpPort) {
  const int port = store.getInt("udp_port", -1);
  if (port < 0) return httpPort;
  if (port > 65535) {
    logMessage("udp error - invalid udp_port %d\n", port);
    return 0;
  }
  return static_cast<std::uint16_t>(port);
}

std::unique_ptr<UdpFrontEnd> startUdpFrontEnd(const Config& store, Tracker& tracker,
                                              std::uint16_t httpPort) {
  const std::uint16_t port = configuredUdpPort(store, httpPort);
  if (port == 0) return nullptr;
  UdpOptions options;
  options.endpoint.port = port;
  const std::string bind = store.getString("bind", "");
  // No address: every address of both families, as the HTTP listener.
  options.endpoint.family = 6;
  options.bothFamilies = bind.empty();
  if (!bind.empty() && !platform::parseAddress(bind, options.endpoint)) {
    logMessage("udp error - invalid bind address %s\n", bind.c_str());
    return nullptr;
  }
  auto frontEnd = std::make_unique<UdpFrontEnd>(tracker, options);
  // The server reports a failed start through valid(); returning here destroys the front end,
  // which stops the receiving threads already started.
  if (!frontEnd->valid()) return nullptr;
  return frontEnd;
}

}  // namespace ostrel::udp
