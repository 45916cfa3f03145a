/*
 * Writes the state of this instance within its cluster as a two-column HTML table, one row for
 * each figure, from a status object it just reads.
 */
#include "admin/cluster_table.hpp"

#include <cstdio>

namespace ostrel {

namespace {

// The value goes out unescaped, which suits the literals and numbers passed below.
void row(std::string& out, const char* parity, const char* name, const std::string& value) {
  out += "<tr class=\"";
  out += parity;
  out += "\"><th class=\"tracker_info\">";
  out += name;
  out += "</th><td>";
  out += value;
  out += "</td></tr>\n";
}

}  // namespace

void clusterInfoTable(std::string& out, const ClusterStatus& status) {
  if (!status.enabled) return;
  char lag[32];
  // The cast comes before the division to keep the fraction: 1500 milliseconds print as "1.500 s".
  std::snprintf(lag, sizeof(lag), "%.3f s", static_cast<double>(status.lagMilliseconds) / 1000);
  out += "<br><table class=\"tracker_info\">\n<tr><th colspan = '2'>Cluster</th></tr>\n";
  row(out, "even", "Redis:", status.connected ? "Connected" : "Not connected");
  row(out, "odd", "Stream:", status.inStep ? "In step" : "Catching up");
  row(out, "even", "Lag:", lag);
  row(out, "odd", "Announces Published:", std::to_string(status.published));
  row(out, "even", "Announces Applied:", std::to_string(status.applied));
  row(out, "odd", "Announces Dropped:", std::to_string(status.dropped));
  row(out, "even", "Backlog:", std::to_string(status.backlog));
  out += "</table>\n";
}

}  // namespace ostrel
