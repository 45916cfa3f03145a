/*
 * Builds the HTML for a tracker's place in a link between trackers: a status table for the link
 * object it holds, and a list of the connections a primary has. Both entry points ask linkServerOf
 * and linkClientOf which kind of object tracker.link() is, then pass it to row helpers that append
 * to the caller's string. Nothing is kept between calls, and the link objects are read but not
 * changed. The connect, disconnect and remove links point to /admin.html with parameters naming
 * the wanted action.
 */
#include "admin/link_tables.hpp"

#include "link/link_client.hpp"
#include "link/link_server.hpp"
#include "platform/clock.hpp"
#include "tracker/tracker.hpp"
#include "util/display_text.hpp"
#include "util/text_codec.hpp"
#include "web/page_frame.hpp"

namespace ostrel {

namespace {

// The value goes into the cell as it stands, so callers pass numbers and time texts here; text
// that needs escaping goes through statusRow or appendHtmlEscaped.
void infoRow(std::string& out, std::string_view label, std::string_view value) {
  out += "<tr><th class=\"link_info\">";
  out += label;
  out += "</th><td class=\"link_info\">";
  out += value;
  out += "</td></tr>\n";
}

// std::to_string yields a std::string, which converts to std::string_view, so this call reaches
// the overload above and does not recurse.
void infoRow(std::string& out, std::string_view label, std::uint64_t value) {
  infoRow(out, label, std::to_string(value));
}

// Status texts can hold bytes a remote tracker sent.
void statusRow(std::string& out, std::string_view status) {
  out += "<tr><th class=\"link_info\">Last Status:</th><td class=\"link_status\">";
  appendHtmlEscaped(out, status);
  out += "</td></tr>\n";
}

std::string localTimeText(std::int64_t seconds) {
  return platform::asctimeText(platform::localTime(seconds));
}

// Takes a start time, not a length. The difference is narrowed to 32 bits, which holds about 136
// years of seconds, provided the start is not later than now.
std::string sinceText(std::int64_t seconds) {
  return durationText(static_cast<std::uint32_t>(platform::nowSeconds() - seconds));
}

// Starts in the middle of a row: linkStatusTable has already opened the "Tracker Link:" value
// cell, and the first append fills and closes it. Message counts come from the server object,
// while announce counts come from the tracker's own counters.
void primaryRows(std::string& out, const Tracker& tracker, const LinkServer& server) {
  out += "Primary</td></tr>\n";
  infoRow(out, "Port:", std::to_string(server.port()));
  out += "<tr><th class=\"link_info\">Connection State:</th>";
  out += server.ready()
             ? "<td class=\"link_info\"><span class=\"connected\">Ready</span></td></tr>\n"
             : "<td class=\"link_info\"><span class=\"disconnected\">Not Ready</span></td></tr>\n";
  statusRow(out, server.status());
  infoRow(out, "Connection Count:", server.connectionCount());
  infoRow(out, "Errors:", server.errorCount());
  infoRow(out, "Msg Sent:", server.messagesSent());
  infoRow(out, "Msg Recv:", server.messagesReceived());
  infoRow(out, "Announce Sent:", tracker.counters().linkAnnouncesSent);
  infoRow(out, "Announce Recv:", tracker.counters().linkAnnouncesReceived);
}

// Like primaryRows, this first completes the cell that linkStatusTable left open. The state row
// then has three forms: connected, disconnected on request, and waiting for the next attempt.
void secondaryRows(std::string& out, const Tracker& tracker, const LinkClient& client) {
  out += "Secondary</td></tr>\n";
  out += "<tr><th class=\"link_info\">Primary Tracker:</th><td class=\"link_info\">";
  appendHtmlEscaped(out, client.name());
  out += "</td></tr>\n";
  out += "<tr><th class=\"link_info\">Connection State:</th>";
  // The order of the tests matters: a live connection shows as connected even if
  // disconnectRequested() is also true, and the countdown appears when neither holds.
  if (client.connected()) {
    out += "<td class=\"link_info\"><span class=\"connected\">Connected</span> [";
    htmlLink(out, "/admin.html?ap_disconnect=1", "Disconnect");
    out += "]</td></tr>\n";
  } else if (client.disconnectRequested()) {
    out += "<td class=\"link_info\"><span class=\"disconnected\">Disconnected</span> [";
    htmlLink(out, "/admin.html?ap_connect=1", "Reconnect");
    out += "]</td></tr>\n";
  } else {
    // Seconds left until the next attempt is due, counted from the last activity. With activity at
    // 1000, an interval of 60 and the clock at 1045, the text reads "in 15s".
    const std::int64_t wait =
        client.lastActivity() + client.reconnectInterval() - platform::nowSeconds();
    out += "<td class=\"link_info\"><span class=\"connecting\">Connecting</span> (in ";
    out += std::to_string(wait);
    out += "s) [";
    htmlLink(out, "/admin.html?ap_connect=1", "Connect");
    out += "][";
    htmlLink(out, "/admin.html?ap_disconnect=1", "Disconnect");
    out += "]</td></tr>\n";
    out += "<th class=\"link_info\">Connection Attempts:</th><td class=\"link_info\">";
    out += std::to_string(client.connectionAttempts());
    out += "</td></tr>\n";
  }
  out += "</td></tr>\n";
  statusRow(out, client.status());
  infoRow(out, "Connect Time:",
          localTimeText(client.connectTime()) + " (" + sinceText(client.connectTime()) + ")");
  infoRow(out, "Reconnect Time:", std::to_string(client.reconnectInterval()) + " Seconds");
  infoRow(out, "Last Update:",
          localTimeText(client.lastActivity()) + " (" + sinceText(client.lastActivity()) + ")");
  infoRow(out, "Msg Sent:", client.messagesSent());
  infoRow(out, "Msg Recv:", client.messagesReceived());
  infoRow(out, "Announce Sent:", tracker.counters().linkAnnouncesSent);
  infoRow(out, "Announce Recv:", tracker.counters().linkAnnouncesReceived);
  infoRow(out, "Send Queue:", client.queueSize());
}

void numberCell(std::string& out, std::uint64_t value) {
  out += "<td class=\"number\">";
  out += std::to_string(value);
  out += "</td>";
}

// Writes eleven cells, which must stay in step with the eleven headings in linkListTable.
void connectionRow(std::string& out, const LinkConnection& link, std::size_t position) {
  // Positions count from zero, so position 0 is the first row and gets "odd", and position 1 gets
  // "even".
  out += position % 2 == 0 ? "<tr class=\"odd\">" : "<tr class=\"even\">";
  out += "<td>";
  out += link.name();
  out += "</td><td>";
  out += localTimeText(link.connectTime());
  out += "</td><td class=\"number\">";
  out += sinceText(link.connectTime());
  out += "</td>";
  out += link.connected() ? "<td class=\"link_connected\">Connected</td>"
                          : "<td class=\"link_disconnect\">Disconnected</td>";
  numberCell(out, link.announcesSent());
  numberCell(out, link.announcesReceived());
  numberCell(out, link.messagesSent());
  numberCell(out, link.messagesReceived());
  out += "<td class=\"number\">";
  appendHtmlEscaped(out, link.status());
  out += "</td>";
  numberCell(out, link.queueSize());
  // Names are a dotted address, ":" and a port: nothing in them needs escaping.
  if (link.connected()) {
    // On a primary, ap_disconnect carries the connection's name, whereas the secondary's own link
    // sends "1". Removal is offered once the connection is down.
    out += "<td>[<a href=\"/admin.html?ap_disconnect=";
    out += link.name();
    out += "\">Disconnect</a>]</td></tr>\n";
  } else {
    out += "<td>[<a href=\"/admin.html?ap_link_remove=";
    out += link.name();
    out += "\">Remove</a>]</td></tr>\n";
  }
}

}  // namespace

// A dynamic_cast of a null pointer gives null, so a tracker without a link object needs no check
// of its own.
LinkServer* linkServerOf(Tracker& tracker) {
  return dynamic_cast<LinkServer*>(tracker.link());
}

LinkClient* linkClientOf(Tracker& tracker) {
  return dynamic_cast<LinkClient*>(tracker.link());
}

// Tests the two kinds in the same order as linkStatusTable, so the name and the table agree.
std::string_view linkTypeOf(Tracker& tracker) {
  if (linkServerOf(tracker) != nullptr) return "Primary";
  if (linkClientOf(tracker) != nullptr) return "Secondary";
  return "None";
}

// The last cell is left open on purpose: each of the three branches writes the role and closes the
// cell and row itself.
void linkStatusTable(std::string& out, Tracker& tracker) {
  out +=
      "<table><tr><th class=\"link_info\">Tracker Link:</th><td width='200' "
      "class=\"link_info\">";
  if (const LinkServer* server = linkServerOf(tracker)) {
    primaryRows(out, tracker, *server);
  } else if (const LinkClient* client = linkClientOf(tracker)) {
    secondaryRows(out, tracker, *client);
  } else {
    out += "NONE</td></tr>\n";
  }
  out += "</table>";
}

void linkListTable(std::string& out, Tracker& tracker) {
  out +=
      "<table summary=\"links\">\n<tr><th>Connection</th><th>Last Connection</th><th>Connect "
      "Time</th><th>Status</th><th>Ann Sent</th><th>Ann Recv</th><th>Msg Sent</th><th>Msg "
      "Recv</th><th>Status</th><th>Send Queue</th><th>Admin</th></tr>\n";
  // A primary without connections shows the headings alone; a tracker that is not a primary gets
  // one blank row instead.
  if (const LinkServer* server = linkServerOf(tracker)) {
    for (std::size_t i = 0; i < server->connectionCount(); ++i) {
      connectionRow(out, server->connection(i), i);
    }
  } else {
    out += "<tr class=\"even\"><td><br></td><td></td><td></td><td></td></tr>\n";
  }
  out += "</table>";
}

}  // namespace ostrel
