#include "admin/link_tables.hpp"

#include "tracker/tracker.hpp"

namespace ostrel {

void linkStatusTable(std::string& out, Tracker& /*tracker*/) {
  out +=
      "<table><tr><th class=\"link_info\">Tracker Link:</th><td width='200' "
      "class=\"link_info\">";
  out += "NONE</td></tr>\n";
  out += "</table>";
}

void linkListTable(std::string& out, Tracker& /*tracker*/) {
  out +=
      "<table summary=\"links\">\n<tr><th>Connection</th><th>Last Connection</th><th>Connect "
      "Time</th><th>Status</th><th>Ann Sent</th><th>Ann Recv</th><th>Msg Sent</th><th>Msg "
      "Recv</th><th>Status</th><th>Send Queue</th><th>Admin</th></tr>\n";
  out += "<tr class=\"even\"><td><br></td><td></td><td></td><td></td></tr>\n";
  out += "</table>";
}

}  // namespace ostrel
