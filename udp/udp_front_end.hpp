// The UDP side of the program as the composition root starts it: the settings it reads, the
// adapter to the tracker and the server with its threads.
#pragma once

#include <cstdint>
#include <memory>

#include "udp/tracker_service.hpp"
#include "udp/udp_server.hpp"

namespace ostrel {
class Config;
class Tracker;
}  // namespace ostrel

namespace ostrel::udp {

class UdpFrontEnd {
 public:
  UdpFrontEnd(Tracker& tracker, const UdpOptions& options)
      : service_(tracker), server_(options, service_) {}

  bool valid() const { return server_.valid(); }
  platform::SocketHandle readyHandle() const { return server_.readyHandle(); }
  // Main thread: answers the batches waiting (see UdpServer::serve).
  std::size_t serve() { return server_.serve(); }
  const UdpServer& server() const { return server_; }

 private:
  TrackerService service_;
  UdpServer server_;
};

// The UDP port `udp_port` asks for: the HTTP port for -1 (and any other negative value), none
// (0) to leave UDP off, else itself; values above 65535 are no port (0, logged).
std::uint16_t configuredUdpPort(const Config& store, std::uint16_t httpPort);

// Starts the front end on `udp_port`, bound to the address of `bind` (IPv4 or IPv6; empty:
// every address of both families);
// null when UDP is off or could not start (logged).
std::unique_ptr<UdpFrontEnd> startUdpFrontEnd(const Config& store, Tracker& tracker,
                                              std::uint16_t httpPort);

}  // namespace ostrel::udp
