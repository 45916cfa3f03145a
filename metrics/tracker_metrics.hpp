// The figures of the tracker, its link and the server as metric families, and the installation
// of the metrics page in front of the tracker.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "http/request_handler.hpp"
#include "http/server_figures.hpp"
#include "metrics/exposition.hpp"
#include "metrics/udp_metrics.hpp"

namespace ostrel {

class Tracker;

// Appends the tracker's gauges and counters, its saves, its link, the server's figures (when
// given), the up time and the build information.
void appendTrackerMetrics(const Tracker& tracker, const ServerFigures* server,
                          std::vector<MetricFamily>& families);

// `service` behind a MetricsEndpoint serving `tracker`'s figures when metrics_path is set;
// `service` itself when it is not. The server is read through serverFiguresSource() at each page,
// the UDP side through `udp` (when given), which may begin to answer only after this.
std::unique_ptr<RequestHandler> withMetrics(std::unique_ptr<RequestHandler> service,
                                            const Tracker& tracker, UdpFiguresSource udp = nullptr);

}  // namespace ostrel
