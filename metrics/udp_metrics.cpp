/*
 * Turns one set of UDP counts into metric families appended to the caller's list. Counts that
 * differ only in action or drop reason become samples of one family, told apart by a label, while
 * each plain total gets a family of its own. Nothing is kept between calls, so a page shows
 * exactly the totals it was given.
 */
#include "metrics/udp_metrics.hpp"

#include <initializer_list>
#include <utility>

namespace ostrel {

namespace {

// A counter family of one label whose samples are `values` in order.
MetricFamily labelledCounter(const char* name, const char* help, const char* label,
                             std::initializer_list<std::pair<const char*, std::uint64_t>> values) {
  MetricFamily family{name, help, MetricType::kCounter, {}};
  for (const auto& [text, value] : values) {
    // The sample holds a double, which is exact for whole counts up to 2^53; a larger count is
    // rounded to a nearby double.
    family.samples.push_back(MetricSample{"", {{label, text}}, static_cast<double>(value)});
  }
  return family;
}

void addCounter(std::vector<MetricFamily>& families, const char* name, const char* help,
                std::uint64_t value) {
  families.push_back(singleMetric(name, help, MetricType::kCounter, static_cast<double>(value)));
}

}  // namespace

void appendUdpMetrics(const UdpFigures& udp, std::vector<MetricFamily>& families) {
  families.push_back(labelledCounter(
      "ostrel_udp_requests_total",
      "UDP tracker requests answered, by action (error replies included).", "action",
      {{"connect", udp.connects}, {"announce", udp.announces}, {"scrape", udp.scrapes}}));
  // The label texts identify the exported series: renaming one, such as "queue_full", ends that
  // series for its readers and starts another.
  families.push_back(labelledCounter(
      "ostrel_udp_dropped_datagrams_total",
      "UDP datagrams dropped unanswered, by reason: malformed, a wrong or expired connection "
      "id, or a batch the hand-over queue had no room for.",
      "reason",
      {{"malformed", udp.malformed},
       {"connection_id", udp.badConnectionId},
       {"queue_full", udp.queueFull}}));
  addCounter(families, "ostrel_udp_received_datagrams_total", "UDP datagrams received.",
             udp.datagramsReceived);
  addCounter(families, "ostrel_udp_sent_datagrams_total", "UDP datagrams sent.", udp.datagramsSent);
  addCounter(families, "ostrel_udp_received_bytes_total",
             "UDP payload bytes received (without IP and UDP headers).", udp.bytesReceived);
  addCounter(families, "ostrel_udp_sent_bytes_total",
             "UDP payload bytes sent (without IP and UDP headers).", udp.bytesSent);
}

}  // namespace ostrel
