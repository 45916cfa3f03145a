// The figures of the tracker, its link and the server as metric families, and the installation
// of the metrics page in front of the tracker.
#pragma once

#include <memory>
#include <vector>

#include "metrics/exposition.hpp"
#include "net/request_handler.hpp"

namespace ostrel {

class HttpServer;
class Tracker;

// Appends the tracker's gauges and counters, its saves, its link, the server's totals (when
// `server` is given), the up time and the build information.
void appendTrackerMetrics(const Tracker& tracker, const HttpServer* server,
                          std::vector<MetricFamily>& families);

// `service` behind a MetricsEndpoint serving `tracker`'s figures when metrics_path is set;
// `service` itself when it is not. The server is read through globals() at each page.
std::unique_ptr<RequestHandler> withMetrics(std::unique_ptr<RequestHandler> service,
                                            const Tracker& tracker);

}  // namespace ostrel
