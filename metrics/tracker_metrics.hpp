// The figures of the tracker, its link and the server as metric families, and the installation
// of the metrics page in front of the tracker.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "metrics/exposition.hpp"
#include "net/request_handler.hpp"

namespace ostrel {

class Tracker;

// What the metrics show of the HTTP server.
struct ServerFigures {
  std::uint64_t bytesReceived = 0;  // of the connections already closed
  std::uint64_t bytesSent = 0;
  std::uint64_t openConnections = 0;
};

// Appends the tracker's gauges and counters, its saves, its link, the server's figures (when
// given), the up time and the build information.
void appendTrackerMetrics(const Tracker& tracker, const ServerFigures* server,
                          std::vector<MetricFamily>& families);

// `service` behind a MetricsEndpoint serving `tracker`'s figures when metrics_path is set;
// `service` itself when it is not. The server is read through globals() at each page.
std::unique_ptr<RequestHandler> withMetrics(std::unique_ptr<RequestHandler> service,
                                            const Tracker& tracker);

}  // namespace ostrel
