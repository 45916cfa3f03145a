// The figures of the UDP tracker protocol as metric families. The metrics know nothing of the
// UDP side itself: the composition root reads its counters into UdpFigures at each page.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "metrics/exposition.hpp"

namespace ostrel {

// What the UDP side counted since start.
struct UdpFigures {
  // Requests answered, by action (announces and scrapes with an error reply included).
  std::uint64_t connects = 0;
  std::uint64_t announces = 0;
  std::uint64_t scrapes = 0;
  // Datagrams dropped unanswered, by reason.
  std::uint64_t malformed = 0;        // undecodable: short, too long, unknown action, ...
  std::uint64_t badConnectionId = 0;  // a wrong or expired connection id
  std::uint64_t queueFull = 0;        // requests of batches the hand-over queue had no room for
  std::uint64_t datagramsReceived = 0;
  std::uint64_t datagramsSent = 0;
  std::uint64_t bytesReceived = 0;  // UDP payload bytes, without IP and UDP headers
  std::uint64_t bytesSent = 0;
};

// Reads the UDP side's figures at each page into its argument; false while there is no UDP
// side (off, or not started), and the page then has no UDP families.
using UdpFiguresSource = std::function<bool(UdpFigures& figures)>;

// Appends the UDP families: requests by action, drops by reason, datagrams and bytes.
void appendUdpMetrics(const UdpFigures& udp, std::vector<MetricFamily>& families);

}  // namespace ostrel
