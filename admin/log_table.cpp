/*
 * Renders the log history as one HTML table, a row per entry in the order logHistory() gives them;
 * the time is written as it stands, while the message is escaped.
 */
#include "admin/log_table.hpp"

#include "core/log.hpp"
#include "util/text_codec.hpp"

namespace ostrel {

void logTable(std::string& out) {
  out +=
      "<table cellspacing=1 cellpadding=2 width='100%'><tr><th colspan='2'>Logs</th></tr>"
      "<tr><th>Date</th><th>Text</th></tr>";
  for (const LogEntry& entry : logHistory()) {
    out += "<tr><td class=\"log_date\">";
    out += entry.time;
    out += "</td><td class=\"log\">";
    // Messages carry paths, names and addresses from requests.
    appendHtmlEscaped(out, entry.message);
    out += "</td></tr>";
  }
  out += "</table>";
}

}  // namespace ostrel
