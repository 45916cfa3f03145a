/*
 * Builds the table of facts about the running tracker by appending HTML to a caller's string, and
 * serves the page that shows its short form. serveInfoPage writes the page frame and checks the
 * view right before it calls trackerInfoTable, which checks no right itself. trackerInfoTable
 * writes the rows common to both forms and leaves the detailed ones to appendDetails. The version
 * and compile-time rows come from build constants; the other figures are read when the table is
 * written.
 */
#include "web/info_page.hpp"

#include <vector>

#include "config/config.hpp"
#include "core/build_info.hpp"
#include "core/globals.hpp"
#include "http/server_figures.hpp"
#include "tracker/tracker.hpp"
#include "util/display_text.hpp"
#include "util/text_codec.hpp"
#include "web/page_frame.hpp"

namespace ostrel {

namespace {

// What the build uses, each with its project's address.
struct Credit {
  // Owned text, because the name is joined with a version at run time, while `home` only views
  // string literals, which outlive the list.
  std::string name;
  std::string_view home;
};

std::string compilerName() {
  // The build reports GCC under the id "GNU"; another id, such as "Clang", is shown as it stands.
  if (build::kCompilerId == "GNU") return "GCC " + std::string(build::kCompilerVersion);
  return std::string(build::kCompilerId) + " " + std::string(build::kCompilerVersion);
}

std::string_view compilerHome() {
  if (build::kCompilerId == "GNU") return "https://gcc.gnu.org/";
  if (build::kCompilerId == "Clang") return "https://clang.llvm.org/";
  // An empty address makes appendNamed write the name without a link.
  return "";
}

std::vector<Credit> credits() {
  std::vector<Credit> list = {
      {"zlib " + std::string(build::kZlibVersion), "https://zlib.net/"},
      {compilerName(), compilerHome()},
  };
#if defined(_LIBCPP_VERSION)
  // The standard library's own headers define the macros tested here, so the test works only after
  // one of them has been included. A library that is neither adds no entry, and the list stays at
  // two.
  list.push_back({"libc++", "https://libcxx.llvm.org/"});
#elif defined(__GLIBCXX__)
  list.push_back({"libstdc++", "https://gcc.gnu.org/onlinedocs/libstdc++/"});
#endif
  return list;
}

// A link when the address is known, else the name alone.
void appendNamed(std::string& out, std::string_view home, std::string_view name) {
  if (home.empty()) {
    appendHtmlEscaped(out, name);
  } else {
    htmlLink(out, home, name);
  }
}

// The build's date and time: "Jun  9 2004 14:03:59".
constexpr std::string_view kBuildTime = __DATE__ " " __TIME__;

// `opening` carries the markup from the start of the row through its opening td, and this closes
// both. The value goes in unescaped, so it must already be fit for HTML.
void row(std::string& out, std::string_view opening, std::string_view value) {
  out += opening;
  out += value;
  out += "</td></tr>\n";
}

// The decimal text is a temporary that lives until the inner call has copied it into `out`.
void row(std::string& out, std::string_view opening, std::uint64_t value) {
  row(out, opening, std::to_string(value));
}

// "ostrel 0.1.12", linked to the project's address when the build was given one, then what the
// build uses: "(zlib 1.2.13+GCC 12.2.0+libstdc++)".
void appendVersion(std::string& out) {
  appendNamed(out, build::kHomeUrl,
              std::string(build::kProgramName) + " " + std::string(build::kVersion));
  out += " (";
  bool first = true;
  for (const Credit& credit : credits()) {
    if (!first) out += '+';
    first = false;
    appendNamed(out, credit.home, credit.name);
  }
  out += ')';
}

void appendDetails(std::string& out, Tracker& tracker, std::string_view linkType) {
  const TrackerCounters& counters = tracker.counters();
  row(out, "<tr class=\"even\"><th class=\"tracker_info\">Port:</th><td>",
      std::to_string(config().getInt("port", 6969)));
  row(out, "<tr class=\"odd\"><th class=\"tracker_info\">HTTP GET Count:</th><td>", counters.gets);
  row(out, "<tr class=\"even\" ><th class=\"tracker_info\">Index Count:</th><td>",
      counters.indexViews);
  row(out, "<tr class=\"odd\"><th class=\"tracker_info\">Announce Count:</th><td>",
      counters.announces);
  row(out, "<tr class=\"even\"><th class=\"tracker_info\">Scrape Count:</th><td>",
      counters.scrapes);
  row(out, "<tr class=\"odd\"><th class=\"tracker_info\">Compact Mode Ann:</th><td>",
      counters.compactAnnounces);
  // With no source of server figures, a default ServerFigures stands in, so both traffic rows
  // still appear.
  const ServerFiguresSource* server = serverFiguresSource();
  const ServerFigures figures = server ? server->serverFigures() : ServerFigures{};
  const std::uint64_t sent = figures.bytesSent;
  const std::uint64_t received = figures.bytesReceived;
  row(out, "<tr class=\"even\"><th class=\"tracker_info\">Bytes Sent:</th><td>",
      sizeText(static_cast<std::int64_t>(sent)));
  row(out, "<tr class=\"odd\"><th class=\"tracker_info\">Bytes Received:</th><td>",
      sizeText(static_cast<std::int64_t>(received)));
  row(out, "<tr class=\"odd\" ><th class=\"tracker_info\">Host Lookup Queue:</th><td>",
      tracker.hostLookup().pendingCount());
  row(out, "<tr class=\"even\" ><th class=\"tracker_info\">Link Type:</th><td>", linkType);
  // The comparison is with the exact text "None", so any other value, an empty one included,
  // brings the three link rows.
  if (linkType == "None") return;
  const BDict* global = tracker.globalTorrents();
  row(out, "<tr class=\"odd\" ><th class=\"tracker_info\">Global Torrents:</th><td>",
      global ? global->size() : 0);
  row(out, "<tr class=\"even\"><th class=\"tracker_info\">Link Announce Sent:</th><td>",
      counters.linkAnnouncesSent);
  row(out, "<tr class=\"odd\" ><th class=\"tracker_info\">Link Announce Recv:</th><td>",
      counters.linkAnnouncesReceived);
}

}  // namespace

// Appends one complete table. `linkType` matters only when `detailed` is set, since only
// appendDetails reads it.
void trackerInfoTable(std::string& out, Tracker& tracker, bool detailed,
                      std::string_view linkType) {
  out += "<table class=\"tracker_info\">\n<tr><th colspan = '2'>Tracker Info</th></tr>\n";
  out += "<tr class=\"even\"><th class=\"tracker_info\">Version:</th><td>";
  appendVersion(out);
  out += "</td></tr>\n";
  row(out, "<tr class=\"odd\" ><th class=\"tracker_info\">Compiled Time:</th><td>", kBuildTime);
  row(out, "<tr class=\"even\"><th class=\"tracker_info\">Server Time:</th><td>", nowText());
  row(out, "<tr class=\"odd\" ><th class=\"tracker_info\">Uptime:</th><td>",
      durationText(static_cast<std::uint32_t>(tracker.now())));
  row(out, "<tr class=\"even\"><th class=\"tracker_info\">Torrents:</th><td>",
      tracker.swarms().size());
  row(out, "<tr class=\"odd\"><th class=\"tracker_info\">Peers:</th><td>",
      tracker.swarms().peerCount());
  // Without the setting the row is left out, not shown as zero.
  if (tracker.settings().countUniquePeers) {
    row(out, "<tr class=\"even\"><th class=\"tracker_info\">Unique Peers:</th><td>",
        tracker.uniquePeers().size());
  }
  row(out, "<tr class=\"odd\"><th class=\"tracker_info\">Users:</th><td>",
      tracker.accounts().users().size());
  if (detailed) appendDetails(out, tracker, linkType);
  out += "</table>";
}

// htmlPreamble sets the status before the right is checked, so a refused visitor also gets a 200
// page, with the denied paragraph in place of the table.
void serveInfoPage(Tracker& tracker, HttpResponse& response, const PageRequest& request) {
  htmlPreamble(response);
  std::string& out = response.body;
  pageHead(out, tracker, "Tracker Info", request.user.login, "info");
  out += "<hr>\n";
  if (request.user.has(access::kView)) {
    out += "<center>";
    trackerInfoTable(out, tracker, false);
    out += "<p><a href=\"/index.html\">Return to Tracker</a></p></center>\n";
  } else {
    deniedParagraph(out);
  }
  pageEnd(out);
}

}  // namespace ostrel
