/*
 * Builds the admin panel as one HTML page, appended piece by piece to the response body. A request
 * passes the rights check, then the shutdown branch, then at most one command of the query, and
 * ends in the tab area unless the command has finished the page itself. Tab, page, sort, search
 * and confirmations travel in the query of links and GET forms. The helpers share the output
 * string and leave tags open for one another, so the order of calls matters, and the branch that
 * writes last ends the page.
 */
#include "admin/admin_pages.hpp"

#include <optional>

#include "admin/client_table.hpp"
#include "admin/cluster_table.hpp"
#include "admin/config_editor.hpp"
#include "admin/link_tables.hpp"
#include "admin/log_table.hpp"
#include "admin/query_params.hpp"
#include "admin/user_pages.hpp"
#include "config/config.hpp"
#include "core/globals.hpp"
#include "link/link_client.hpp"
#include "link/link_server.hpp"
#include "tracker/tracker.hpp"
#include "util/query_link.hpp"
#include "util/text_codec.hpp"
#include "web/info_page.hpp"
#include "web/page_frame.hpp"

namespace ostrel {

namespace {

constexpr std::string_view kAdminPath = "/admin.html";

// The tab selectors of the query, each the decimal value of its text.
struct Tabs {
  // readTabs fills these by position, so a new selector needs the same place in both. Zero leaves
  // a tab unselected; users also tells 1, the list, from 2, the creation form.
  int stats, log, config, clients, users, links;
};

Tabs readTabs(const BDict& params) {
  return {paramNumber(params, "ap_stats"),  paramNumber(params, "ap_log"),
          paramNumber(params, "ap_config"), paramNumber(params, "ap_clients"),
          paramNumber(params, "ap_users"),  paramNumber(params, "ap_links")};
}

bool hasLink(const Tracker& tracker) {
  return tracker.link() != nullptr;
}

void navigationItem(std::string& out, std::string_view label, std::string_view url, bool current) {
  if (current) {
    out += "<span class=\"this_page\">";
    out += label;
    out += "</span> | ";
  } else {
    out += "<a href=\"";
    out += url;
    out += "\">";
    out += label;
    out += "</a> | ";
  }
}

// Marks the tabs as the query selected them, before a command has run. Admin Main counts as
// current just for an empty query; after /admin.html?ap_recount=1 it stays a link back to the
// plain panel.
void navigationBar(std::string& out, Tracker& tracker, const BDict& params, const Tabs& tabs) {
  out += "<p><center>";
  navigationItem(out, "Admin Main", "/admin.html", params.isEmpty());
  navigationItem(out, "Stats", "/admin.html?ap_stats=1", tabs.stats != 0);
  navigationItem(out, "Log", "/admin.html?ap_log=1", tabs.log != 0);
  navigationItem(out, "Configuration", "/admin.html?ap_config=1", tabs.config != 0);
  navigationItem(out, "Users", "/admin.html?ap_users=1", tabs.users != 0);
  if (hasLink(tracker)) navigationItem(out, "Links", "/admin.html?ap_links=1", tabs.links != 0);
  if (tracker.clients() != nullptr) {
    navigationItem(out, "Clients", "/admin.html?ap_clients=1", tabs.clients != 0);
  }
  out += "<a href=\"/index.html\">Return to Tracker</a></p><hr></center>";
}

// Without any account the page offers only the creation of the first one.
void firstAdminPage(std::string& out, Tracker& tracker, const BDict& params) {
  out += "<hr>\n";
  // The submission is tried first: true means the query was handled and its outcome written,
  // anything else leads to the warning and the form. The form submits to the same path, so both
  // halves pass through here.
  if (createUserFromForm(out, tracker, params, kAdminPath)) {
    out += "<center>";
    returnToAdminLink(out);
    out += "</center>";
  } else {
    out +=
        "<center><p class=\"warning\"><strong>WARNING!! There are currently no user accounts, "
        "please create an admin account.</strong></p>\n<table><tr><td>";
    createUserForm(out, tracker, kAdminPath);
    out += "</td></tr></table></center>\n";
  }
  pageEnd(out);
}

// Shutdown takes two requests. ap_kill=1 alone asks the question, and its YES link repeats the
// command with ok=1 added, which sets the stop flag.
void killPage(std::string& out, const BDict& params) {
  out += "<hr>\n";
  if (paramIs(params, "ok", "1")) {
    // The main loop ends after this step; the server finishes its connections and the tracker
    // saves its state as it is destroyed.
    globals().stopRequested.store(true);
    out +=
        "<center><p  class=\"warning\">Sent kill signal to tracker.</p><p>Your tracker will "
        "not accept any new connections, but will complete all open connections before "
        "exiting.</p></center>\n";
  } else {
    out += "<center><p>Are you sure you want to shut down the tracker? <a href=\"";
    QueryLink(out, "/admin.html?ap_kill=1").add("ok", "1");
    out += "\">YES</a> | <a href=\"javascript:history.back()\">NO</a></p></center>\n";
  }
  pageEnd(out);
}

// The link name a command names. It comes from the request: it is escaped where it is written.
std::string linkName(const BDict& params, std::string_view key) {
  return paramText(params, key);
}

// The middle text is escaped, while before and after are written as they are and must be literal
// markup.
void appendParagraph(std::string& out, std::string_view before, std::string_view text,
                     std::string_view after) {
  out += before;
  appendHtmlEscaped(out, text);
  out += after;
}

// A link client drops its own connection, so the value of ap_disconnect is not read there. A link
// server looks that value up as the name of one of its links.
void disconnectLink(std::string& out, Tracker& tracker, const BDict& params) {
  if (LinkClient* client = linkClientOf(tracker)) {
    if (client->connected()) {
      client->requestDisconnect();
      appendParagraph(out, "<p>Disconnecting From Primary Tracker: ", client->host(), "</p>\n");
    } else {
      out += "<p>Error: Invalid paramter: ap_disconnect - Secondary tracker not connected.</p>\n";
    }
  } else if (LinkServer* server = linkServerOf(tracker)) {
    const std::string name = linkName(params, "ap_disconnect");
    // The optional keeps a hit at index 0 apart from a miss. The index fits the list as it is now,
    // so it is used at once.
    if (std::optional<std::size_t> index = server->findLink(name)) {
      server->requestDisconnect(*index);
      appendParagraph(out, "<p>Disconnecting tracker: ", name, "</p>\n");
    } else {
      appendParagraph(out, "<p>Error: Invalid paramter: ap_disconnect ", name,
                      " - Tracker not found.</p>\n");
    }
  } else {
    out += "<p>Error: Invalid paramter: ap_disconnect - Not a Linked Tracker</p>\n";
  }
}

// Writes a paragraph and leaves the page open, because runCommand goes on to show the links tab
// below it. Removal belongs to the server role; a client gets an error.
void removeLink(std::string& out, Tracker& tracker, const BDict& params) {
  const std::string name = linkName(params, "ap_link_remove");
  if (linkClientOf(tracker) != nullptr) {
    appendParagraph(out, "<p>Error: Invalid paramter: ap_link_remove ", name,
                    " - Not a Primary tracker.</p>\n");
  } else if (LinkServer* server = linkServerOf(tracker)) {
    if (std::optional<std::size_t> index = server->findLink(name)) {
      server->removeLink(*index);
      appendParagraph(out, "<p>Removing Tracker: ", name, "</p>\n");
    } else {
      appendParagraph(out, "<p>Error: Invalid paramter: ap_link_remove ", name,
                      " - Tracker not found.</p>\n");
    }
  } else {
    out += "<p>Error: Invalid paramter: ap_link_remove - Not a Linked Tracker</p>\n";
  }
}

void reconnectLink(std::string& out, Tracker& tracker) {
  LinkClient* client = linkClientOf(tracker);
  if (client == nullptr) {
    out += "<p>Error: Invalid paramter: ap_connect - Not a Secondary Tracker.</p>\n";
  } else if (client->connected()) {
    out += "<p>Error: Invalid paramter: ap_connect - Secondary Tracker is Connected.</p>\n";
  } else {
    appendParagraph(out, "<p>Reconnecting to Primary Tacker: ", client->host(), "</p>\n");
    // Clears the disconnect request and starts an attempt now; the updates carry it on.
    client->reconnect();
  }
}

// Closes the center element serveAdmin opened and ends the page, so the caller must return without
// reaching tabArea, which does both too.
void linkResultEnd(std::string& out) {
  out += "<p><a href=\"/admin.html?ap_links=1\">Return to links page</a></p>\n";
  returnToAdminLink(out);
  returnToTrackerLink(out);
  out += "</center>\n";
  pageEnd(out);
}

// Runs twice for one edit. The first request gets a preview whose YES link repeats the submitted
// values with ok=1; the second applies them and saves the settings. The comparison is made afresh,
// so the second count can differ if a setting changed in between.
void configSubmission(std::string& out, Tracker& tracker, const BDict& params) {
  const bool confirmed = paramIs(params, "ok", "1");
  // Built aside because applyConfigForm writes its headings even when nothing differs; with zero
  // changes the string is dropped.
  std::string table;
  const int changes = applyConfigForm(table, tracker, params, confirmed);
  if (changes > 0) {
    out += table;
    if (confirmed) {
      out += "<p>";
      out += std::to_string(changes);
      out += " configuration changes made.</p>";
      tracker.saveSettings();
    } else {
      out += "<p>Are you sure you want to apply these ";
      out += std::to_string(changes);
      out += " changes? <a href=\"";
      QueryLink link(out, "/admin.html?ok=1");
      // The whole submission has to go along: a check box missing from the link would read as
      // unticked in the second request.
      echoQuery(link, params);
      out += "\">YES</a> | <a href=\"javascript:history.back()\">NO</a></p>\n";
    }
  } else {
    out +=
        "<p>No configuration changes were indicated. <a href=\"javascript:history.back()\">"
        "Click here to go back.</a></p>";
  }
  returnToAdminLink(out);
  returnToTrackerLink(out);
  out += "</center>";
  pageEnd(out);
}

// What the commands of the query lead to.
enum class CommandEnd { kTabArea, kDone };

// Runs the first command of the query that applies; kDone when it has ended the page.
CommandEnd runCommand(std::string& out, Tracker& tracker, const BDict& params, Tabs& tabs) {
  // One command runs even if the query names several, and the order here decides which:
  // ap_save_data=1 with ap_connect=1 just saves. Commands that do not return kDone add a line and
  // leave the rest of the page to tabArea.
  if (paramIs(params, "ap_save_data", "1")) {
    tracker.saveState();
    out += "<p><strong>Data Files Saved.</strong></p>";
  } else if (paramIs(params, "ap_recount", "1")) {
    tracker.countUniquePeers();
    out += "<p>Counting unique peers.</p>\n";
  } else if (paramIs(params, "ap_reload_statics", "1")) {
    tracker.refreshStatic();
    out += "<p>Re-loaded static files.</p>\n";
  } else if (paramIs(params, "ap_reload_config", "1")) {
    config().load(kConfigFileName);
    tracker.applyConfig();
    out += "<p>Re-loaded config file.</p>\n";
  } else if (params.getItem("ap_disconnect") != nullptr) {
    disconnectLink(out, tracker, params);
    linkResultEnd(out);
    return CommandEnd::kDone;
  } else if (params.getItem("ap_link_remove") != nullptr) {
    removeLink(out, tracker, params);
    // The navigation bar is already written, so this affects just the choice tabArea makes.
    tabs.links = 1;
  } else if (paramIs(params, "ap_connect", "1")) {
    reconnectLink(out, tracker);
    linkResultEnd(out);
    return CommandEnd::kDone;
  } else if (params.getItem("cfg_max_torrents") != nullptr) {
    // cfg_max_torrents stands for the whole form: browsers send a text field even when it is empty
    // but omit an unticked check box, which therefore could not mark a submission.
    configSubmission(out, tracker, params);
    return CommandEnd::kDone;
  }
  return CommandEnd::kTabArea;
}

// The Clients tab filters its table by a search text; this is where it is typed.
void clientSearchForm(std::string& out, std::string_view search) {
  // A GET form replaces the query of its action, so the tab selector travels as a hidden field.
  // Page and sort are not passed on.
  out +=
      "<form method=\"get\" action=\"/admin.html\"><input type=hidden name=\"ap_clients\" "
      "value=1><input name=\"search\" type=text size=24 value=\"";
  appendHtmlEscaped(out, search);
  out += "\"> <input type=submit value=\"Search\"></form>\n";
}

// Continues the row tabArea has opened: the heading fills it, the links get a second row, and
// tabArea closes that row and the table.
void commandList(std::string& out) {
  out += "<th width='400'>Admin Commands</th></tr><tr><td>";
  out += "<p><a href=\"/admin.html?ap_reload_statics=1\">Reload Static Files</a></p>\n";
  out += "<p><a href=\"/admin.html?ap_reload_config=1\">Reload Config Files</a></p>\n";
  out += "<p><a href=\"/admin.html?ap_save_data=1\">Save Data Files</a></p>\n";
  out += "<p><a href=\"/admin.html?ap_kill=1\">Kill Tracker</a></p>\n";
  out += "<p><a href=\"/admin.html?ap_recount=1\">Count Unique Peers</a></p>\n";
  returnToTrackerLink(out);
  out += "</td>\n";
}

// Shows one thing by fixed precedence: user form actions, stats, log, links, users, clients,
// configuration, then the command list. With ap_stats=1&ap_log=1 the stats appear, though the bar
// marks both.
void tabArea(std::string& out, Tracker& tracker, const BDict& params, const Tabs& tabs, int page,
             int sort, const std::string& search) {
  out += "<table><tr>";
  // The user actions write here because the cell tag must precede their text, and whether they
  // apply is known only afterwards. If the first handles the query, the second is not called.
  std::string result;
  if (createUserFromForm(result, tracker, params, kAdminPath) ||
      editOrDeleteUser(result, tracker, params, kAdminPath)) {
    out += "<td>";
    out += result;
    out += "</td><center>";
    returnToAdminLink(out);
    returnToTrackerLink(out);
    out += "</center></td>";
  } else if (tabs.stats != 0) {
    out += "<td><center>";
    trackerInfoTable(out, tracker, true, linkTypeOf(tracker));
    clusterInfoTable(out, ClusterStatus::instance());
    out += "</center></td>\n";
  } else if (tabs.log != 0) {
    out += "<td><center>";
    logTable(out);
    out += "</center></td>\n";
  } else if (tabs.links != 0) {
    out += "<td><center>";
    linkStatusTable(out, tracker);
    out += "</center></td>\n";
    const LinkServer* server = linkServerOf(tracker);
    if (server != nullptr && server->connectionCount() > 0) {
      out += "</tr><tr><td><center>";
      linkListTable(out, tracker);
      out += "</center></td>\n";
    }
  } else if (tabs.users == 1) {
    out += "<td><p><strong>Users:</strong> ";
    out += std::to_string(tracker.accounts().users().size());
    out +=
        "</p><p><a href=\"/admin.html?ap_users=2\">Create User</a></p>\n<br>\n<br>\n"
        "</td></tr><tr><td><center>\n";
    userListTable(out, tracker, "/admin.html?ap_users=1", kAdminPath, page, sort, search);
    out += "</center></td>";
  } else if (tabs.users == 2) {
    out += "<th>Create User</th></tr><tr><td>";
    createUserForm(out, tracker, kAdminPath);
    out += "</td>";
  } else if (tabs.users != 0) {
    // Any other users selector shows nothing.
  } else if (tracker.clients() != nullptr && tabs.clients != 0) {
    // Without a client table the selector has no effect and the chain goes on to the configuration
    // or the command list.
    out += "<td><p>\n<strong>Clients:</strong> ";
    out += std::to_string(tracker.clients()->size());
    out += "<br><strong>Active:</strong>  ";
    out += std::to_string(tracker.counters().activeClients);
    out += "<br></p>\n";
    clientSearchForm(out, search);
    out += "<center>";
    clientTable(out, tracker, page, sort, search);
    out += "</center></td>\n";
  } else if (tabs.config != 0) {
    out += "<td>";
    configForm(out, tracker, kAdminPath);
    out += "</td>";
  } else {
    commandList(out);
  }
  out += "</tr></table></center>\n";
  pageEnd(out);
}

}  // namespace

void installAdminPages(Tracker& tracker) {
  tracker.setPage(Page::kAdmin, serveAdmin);
  tracker.setPage(Page::kUsers, serveUsersPage);
}

void serveAdmin(Tracker& tracker, HttpResponse& response, const PageRequest& request) {
  const BDict& params = request.params;
  const UserRecord& user = request.user;
  htmlPreamble(response);
  // With no accounts nobody could hold the admin right, so the check is skipped and firstAdminPage
  // takes over. Once an account exists, the right is required.
  const bool noUsers = tracker.accounts().users().isEmpty();
  if (!noUsers && !user.has(access::kAdmin)) {
    deniedPage(response, tracker, "Admin Page", user);
    return;
  }
  std::string& out = response.body;
  pageHead(out, tracker, "Admin Panel", user.login, "admin");
  if (noUsers) {
    firstAdminPage(out, tracker, params);
    return;
  }
  // Comes before the navigation bar, since killPage completes the page without one.
  if (paramIs(params, "ap_kill", "1")) {
    killPage(out, params);
    return;
  }
  Tabs tabs = readTabs(params);
  navigationBar(out, tracker, params, tabs);
  const int page = typedParam(params, "page");
  const int sort = typedParam(params, "sort");
  const std::string search = paramText(params, "search");
  // Closed by whichever function ends the page: linkResultEnd, configSubmission or tabArea.
  out += "<center>";
  if (!params.isEmpty() && runCommand(out, tracker, params, tabs) == CommandEnd::kDone) return;
  tabArea(out, tracker, params, tabs, page, sort, search);
}

}  // namespace ostrel
