// What the UDP front end asks of the tracker: the answer to one announce or scrape from a
// client that has proven its connection id. Called on the main thread only.
#pragma once

#include <string>

#include "platform/datagram.hpp"
#include "udp/udp_packet.hpp"

namespace ostrel::udp {

class UdpService {
 public:
  virtual ~UdpService() = default;
  // Appends the reply datagram to `out`; appends nothing when no reply is to be sent.
  virtual void serve(const platform::PeerAddress& peer, const Request& request,
                     std::string& out) = 0;
};

}  // namespace ostrel::udp
