/*
 * Collects the figures of the tracker, its link, the cluster and the servers into metric families,
 * and puts the metrics page in front of a request handler. withMetrics wraps the handler in a
 * MetricsEndpoint and gives it a callback that runs each time the page is built. The callback
 * fetches the server figures and calls appendTrackerMetrics, which reads the tracker and appends
 * the link and cluster families through the helpers. No figures are kept here between pages, and
 * the order of the calls is the order of the families on the page.
 */
#include "metrics/tracker_metrics.hpp"

#include "cluster/cluster_status.hpp"
#include "config/config.hpp"
#include "core/globals.hpp"
#include "link/link_client.hpp"
#include "link/link_server.hpp"
#include "metrics/metrics_endpoint.hpp"
#include "tracker/tracker.hpp"

namespace ostrel {

namespace {

// Adds a family of one sample without labels. Values travel as double, so integer counts are exact
// up to 2^53.
void add(std::vector<MetricFamily>& families, const char* name, const char* help, MetricType type,
         double value) {
  families.push_back(singleMetric(name, help, type, value));
}

// The link's role, the links it has up, and its message counts.
void appendLinkMetrics(const TrackerLink* link, std::vector<MetricFamily>& families) {
  const char* role = "none";
  double connected = 0;
  double sent = 0;
  double received = 0;
  // The role is found from the link's dynamic type. A null link fails both casts, so "none" and
  // the zeros are written instead of the families being left out.
  if (const auto* server = dynamic_cast<const LinkServer*>(link)) {
    role = "primary";
    for (std::size_t i = 0; i < server->connectionCount(); ++i) {
      // The list also holds closed connections and unfinished handshakes, so its size would be too
      // high: with one connected, one closed and one awaiting its proof, the result is 1.
      if (server->connection(i).connected()) ++connected;
    }
    sent = server->messagesSent();
    received = server->messagesReceived();
  } else if (const auto* client = dynamic_cast<const LinkClient*>(link)) {
    role = "secondary";
    connected = client->connected() ? 1 : 0;
    sent = client->messagesSent();
    received = client->messagesReceived();
  }
  MetricFamily info{"ostrel_link_info",
                    "The tracker's part in the tracker link: none, primary or secondary.",
                    MetricType::kGauge,
                    {}};
  // The value is a constant 1 and the label carries the information, as in
  // ostrel_link_info{role="primary"} 1.
  info.samples.push_back(MetricSample{"", {{"role", role}}, 1});
  families.push_back(std::move(info));
  add(families, "ostrel_link_connected",
      "Links up: secondaries connected to this primary, or 1 while a secondary is connected.",
      MetricType::kGauge, connected);
  add(families, "ostrel_link_messages_sent_total", "Link messages sent.", MetricType::kCounter,
      sent);
  add(families, "ostrel_link_messages_received_total", "Link messages received.",
      MetricType::kCounter, received);
}

// The cluster's state, while this instance is part of one.
void appendClusterMetrics(const ClusterStatus& status, std::vector<MetricFamily>& families) {
  // Leaves the families out instead of writing zeros, so that an instance without a cluster
  // doesn't look like one that has lost its connection.
  if (!status.enabled) return;
  add(families, "ostrel_cluster_connected", "1 while this instance reaches the cluster's Redis.",
      MetricType::kGauge, status.connected ? 1 : 0);
  add(families, "ostrel_cluster_in_step",
      "1 once the cluster's stream has been applied up to its end since the last connection.",
      MetricType::kGauge, status.inStep ? 1 : 0);
  // Converted to double before the division, so fractions survive: 1500 milliseconds become 1.5.
  add(families, "ostrel_cluster_lag_seconds",
      "How far the oldest stream entry not yet applied is behind the newest one.",
      MetricType::kGauge, static_cast<double>(status.lagMilliseconds.load()) / 1000);
  // Each figure is loaded on its own, so the counts on one page may come from slightly different
  // moments.
  add(families, "ostrel_cluster_announces_published_total",
      "Announces of this instance written to the cluster's stream.", MetricType::kCounter,
      static_cast<double>(status.published.load()));
  add(families, "ostrel_cluster_announces_applied_total",
      "Announces of other instances applied from the cluster's stream.", MetricType::kCounter,
      static_cast<double>(status.applied.load()));
  add(families, "ostrel_cluster_announces_dropped_total",
      "Announces dropped beyond the backlog while Redis was away.", MetricType::kCounter,
      static_cast<double>(status.dropped.load()));
  add(families, "ostrel_cluster_backlog", "Announces waiting to be written to the stream.",
      MetricType::kGauge, static_cast<double>(status.backlog.load()));
}

}  // namespace

// `server` may be null; the HTTP traffic families are then left out. The families are appended,
// and those already in the vector stay.
void appendTrackerMetrics(const Tracker& tracker, const ServerFigures* server,
                          std::vector<MetricFamily>& families) {
  // Fetched once, so the four figures below come from the same call.
  const TrackerGauges gauges = tracker.gauges();
  add(families, "ostrel_torrents", "Torrents in the peer table.", MetricType::kGauge,
      static_cast<double>(gauges.torrents));
  add(families, "ostrel_peers", "Peer records of every torrent.", MetricType::kGauge,
      static_cast<double>(gauges.peers));
  add(families, "ostrel_seeders", "Peers with nothing left to download.", MetricType::kGauge,
      static_cast<double>(gauges.seeders));
  add(families, "ostrel_leechers", "Peers with something left to download.", MetricType::kGauge,
      static_cast<double>(gauges.leechers));
  add(families, "ostrel_unique_peers", "Distinct peer addresses (when they are counted).",
      MetricType::kGauge, static_cast<double>(tracker.uniquePeers().size()));

  const TrackerCounters& counters = tracker.counters();
  add(families, "ostrel_compact_announces_total", "Announces that asked for a compact reply.",
      MetricType::kCounter, counters.compactAnnounces);
  add(families, "ostrel_index_views_total", "Views of the torrent index.", MetricType::kCounter,
      counters.indexViews);
  add(families, "ostrel_link_announces_sent_total", "Announces forwarded over the tracker link.",
      MetricType::kCounter, counters.linkAnnouncesSent);
  add(families, "ostrel_link_announces_received_total",
      "Announces that arrived over the tracker link.", MetricType::kCounter,
      counters.linkAnnouncesReceived);
  // The link may be null here; appendLinkMetrics handles that.
  appendLinkMetrics(tracker.link(), families);
  appendClusterMetrics(ClusterStatus::instance(), families);

  const SaveRecord& saves = tracker.saveRecord();
  add(families, "ostrel_saves_total", "Saves of the state files since start.", MetricType::kCounter,
      static_cast<double>(saves.saves));
  add(families, "ostrel_save_failures_total", "Saves in which a state file could not be written.",
      MetricType::kCounter, static_cast<double>(saves.failures));
  add(families, "ostrel_last_save_success",
      "1 when the last save wrote every state file (also before the first), else 0.",
      MetricType::kGauge, saves.lastOk ? 1 : 0);
  add(families, "ostrel_last_save_duration_seconds", "How long the last save took.",
      MetricType::kGauge, saves.lastSeconds);

  // Missing families say that the figures are unknown, where zeros would claim that there was no
  // traffic.
  if (server != nullptr) {
    add(families, "ostrel_received_bytes_total",
        "Bytes received from HTTP clients, counted as their connections close.",
        MetricType::kCounter, static_cast<double>(server->bytesReceived));
    // As with the bytes received, a connection still open has not been added yet, so a long
    // transfer shows up only at its end.
    add(families, "ostrel_sent_bytes_total",
        "Bytes sent to HTTP clients, counted as their connections close.", MetricType::kCounter,
        static_cast<double>(server->bytesSent));
    add(families, "ostrel_open_connections", "HTTP connections open now.", MetricType::kGauge,
        static_cast<double>(server->openConnections));
  }
  add(families, "ostrel_uptime_seconds", "Seconds since the tracker started.", MetricType::kGauge,
      static_cast<double>(uptime()));
  // Built by hand because singleMetric makes no labels; the version is in the label and the value
  // stays 1.
  MetricFamily build{
      "ostrel_build_info", "The version of the running program.", MetricType::kGauge, {}};
  build.samples.push_back(MetricSample{"", {{"version", OSTREL_VERSION}}, 1});
  families.push_back(std::move(build));
}

std::unique_ptr<RequestHandler> withMetrics(std::unique_ptr<RequestHandler> service,
                                            const Tracker& tracker, UdpFiguresSource udp) {
  MetricsSettings settings = MetricsSettings::fromConfig(config());
  // Without a page the service is returned unwrapped, so requests are neither counted nor timed,
  // and `udp` goes unused.
  if (settings.path.empty()) return service;
  // The tracker is captured by reference and must outlive the returned handler; `udp` is moved
  // into the callback, which then owns it.
  auto collect = [&tracker, udp = std::move(udp)](std::vector<MetricFamily>& families) {
    // Looked up for every page and not once at set-up, so the callback follows a source that
    // appears or goes away later.
    if (const ServerFiguresSource* server = serverFiguresSource()) {
      // A local copy that lives until the call below returns, which is as long as the pointer to
      // it is used.
      const ServerFigures figures = server->serverFigures();
      appendTrackerMetrics(tracker, &figures, families);
    } else {
      appendTrackerMetrics(tracker, nullptr, families);
    }
    UdpFigures figures;
    // Both an empty `udp` and one that returns false leave the UDP families out; `figures` is read
    // only after a true result.
    if (udp && udp(figures)) appendUdpMetrics(figures, families);
  };
  // The endpoint takes ownership of the service, and callers use the result in its place.
  return std::make_unique<MetricsEndpoint>(std::move(service), std::move(settings),
                                           std::move(collect));
}

}  // namespace ostrel
