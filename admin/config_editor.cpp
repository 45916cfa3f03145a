/*
 * Drives the settings form from one table of items, which the form, the comparison and the storing
 * all walk. An item leads to its live value either through a member pointer into the tracker's
 * settings or through a case for a process setting, so the loops need not know where a value
 * lives. Values pass between the steps as int, with flags as 0 or 1. Changes made here affect the
 * running process; saving them is left to the caller.
 */
#include "admin/config_editor.hpp"

#include <array>

#include "admin/query_params.hpp"
#include "core/globals.hpp"
#include "core/log.hpp"
#include "tracker/tracker.hpp"
#include "util/text_codec.hpp"

namespace ostrel {

namespace {

// Settings of the form that live in the process settings rather than in the tracker.
enum class ProcessSetting { kNone, kDebug, kFlushInterval, kMaxConns };

// One item of the form: a check box (a flag) or a text field (a number), in the column it is
// shown in. Columns 0 and 1 hold check boxes, 2 and 3 text fields.
struct ConfigItem {
  std::string_view parameter;
  std::string_view label;
  int column;
  // An item needs exactly one source: flag, number or process. The process case is tested first,
  // then flag, and number is used without a test, so an item with none of the three would go
  // through a null member pointer. The same would happen if the array size were raised without
  // adding an entry.
  bool TrackerSettings::*flag = nullptr;
  int TrackerSettings::*number = nullptr;
  ProcessSetting process = ProcessSetting::kNone;

  // The column alone decides how an item is drawn and parsed, so a flag has to stand in column 0
  // or 1 and a number in 2 or 3.
  bool isCheckbox() const { return column < 2; }
};

using S = TrackerSettings;

// The items in the order the form shows them and the comparison visits them.
const std::array<ConfigItem, 48> kConfigItems = {{
    {"cfg_allow_search", "Allow Search", 0, &S::allowSearch},
    {"cfg_allow_sort", "Allow Sort", 0, &S::allowSort},
    {"cfg_allow_comments", "Allow Comments", 0, &S::allowComments},
    {"cfg_allow_downloads", "Allow Downloads", 0, &S::allowTorrentDownloads},
    {"cfg_allow_delete", "Allow Delete", 0, &S::deleteOwnTorrents},
    {"cfg_allow_infolink", "Allow Info Link", 0, &S::allowInfoLink},
    {"cfg_allow_scrape", "Allow Scrape", 0, &S::allowScrape},
    {"cfg_unique_peers", "Count Unique Peers", 0, &S::countUniquePeers},
    {"cfg_parse_on_upload", "Parse Torrent on UL", 0, &S::parseOnUpload},
    {"cfg_delete_invalid", "Delete Invalid on UL", 0, &S::deleteInvalid},
    {"cfg_force_announce_dl", "Force Announce on DL", 0, &S::forceAnnounceOnDownload},
    {"cfg_debug", "Debug Mode", 0, nullptr, nullptr, ProcessSetting::kDebug},
    {"cfg_compact", "Enable Compact Mode", 0, &S::enableCompactMode},
    {"cfg_show_hash", "Show Hash", 1, &S::showInfoHash},
    {"cfg_show_name", "Show Name", 1, &S::showNames},
    {"cfg_show_comments", "Show Comments", 1, &S::showFileComment},
    {"cfg_show_infolink", "Show Info Link", 1, &S::allowInfoLink},
    {"cfg_show_size", "Show Size", 1, &S::showSize},
    {"cfg_show_count", "Show Count", 1, &S::showNumFiles},
    {"cfg_show_date", "Show Date", 1, &S::showAdded},
    {"cfg_show_stats", "Show Stats", 1, &S::showStats},
    {"cfg_show_completed", "Show Completed", 1, &S::showCompleted},
    {"cfg_show_transfered", "Show Transfered", 1, &S::showTransferred},
    {"cfg_show_minleft", "Show Min Left", 1, &S::showMinLeft},
    {"cfg_show_avgleft", "Show Average Left", 1, &S::showAverageLeft},
    {"cfg_show_maxleft", "Show Max Left", 1, &S::showMaxLeft},
    {"cfg_show_leftasprogress", "Show Left", 1, &S::showLeftAsProgress},
    {"cfg_show_user", "Show User", 1, &S::showUploader},
    {"cfg_show_contents", "Show Contents", 1, &S::showFileContents},
    {"cfg_show_shareratio", "Show Share Ratio", 1, &S::showShareRatios},
    {"cfg_show_gentime", "Show Generation Time", 1, &S::showGenTime},
    {"cfg_max_torrents", "Max Torrents:", 2, nullptr, &S::maxTorrents},
    {"cfg_response_size", "Response Size:", 2, nullptr, &S::responseSize},
    {"cfg_max_give", "Max Give:", 2, nullptr, &S::maxGive},
    {"cfg_torrents_per_page", "Torrents Per Page:", 2, nullptr, &S::perPage},
    {"cfg_max_connections", "Max Connections:", 2, nullptr, nullptr, ProcessSetting::kMaxConns},
    {"cfg_guest_access", "Guest Access:", 2, nullptr, &S::guestAccess},
    {"cfg_member_access", "Member Access:", 2, nullptr, &S::memberAccess},
    {"cfg_users_per_page", "Users per Page:", 2, nullptr, &S::usersPerPage},
    {"cfg_max_peers_display", "Max Peers Display:", 2, nullptr, &S::maxPeersDisplay},
    {"cfg_downloader_timeout", "Downloader Timeout:", 3, nullptr, &S::downloaderTimeoutInterval},
    {"cfg_announce_interval", "Announce Interval:", 3, nullptr, &S::announceInterval},
    {"cfg_parseallowed_interval", "Parse Allowed Interval:", 3, nullptr, &S::parseAllowedInterval},
    {"cfg_dumpxml_interval", "Dump XML Interval:", 3, nullptr, &S::dumpXmlInterval},
    {"cfg_savedfile_interval", "Save DFile Interval:", 3, nullptr, &S::saveDfileInterval},
    {"cfg_file_expires", "File Expires:", 3, nullptr, &S::fileExpires},
    {"cfg_logflush_interval", "Log Flush Interval:", 3, nullptr, nullptr,
     ProcessSetting::kFlushInterval},
    {"cfg_refresh_interval", "Refresh Static Interval:", 3, nullptr, &S::refreshStaticInterval},
}};

// The live value of an item; flags read as 0 or 1.
int liveValue(const Tracker& tracker, const ConfigItem& item) {
  // Gives the form its initial values and the comparison its old ones. Flags become 0 or 1 to
  // match what submittedValue returns.
  const Globals& process = globals();
  switch (item.process) {
    case ProcessSetting::kDebug:
      return process.debug ? 1 : 0;
    case ProcessSetting::kFlushInterval:
      return process.flushInterval;
    case ProcessSetting::kMaxConns:
      return process.maxConns;
    case ProcessSetting::kNone:
      break;
  }
  if (item.flag != nullptr) return tracker.settings().*item.flag ? 1 : 0;
  return tracker.settings().*item.number;
}

void storeValue(Tracker& tracker, const ConfigItem& item, int value) {
  Globals& process = globals();
  switch (item.process) {
    case ProcessSetting::kDebug:
      process.debug = value != 0;
      return;
    case ProcessSetting::kFlushInterval:
      process.flushInterval = value;
      // Storing the number is not enough: the logs are configured again with their present
      // directories so that they receive the new interval.
      configureLogs(process.errorLogDir, process.accessLogDir, value);
      return;
    case ProcessSetting::kMaxConns:
      process.maxConns = value;
      return;
    case ProcessSetting::kNone:
      break;
  }
  TrackerSettings& settings = tracker.editableSettings();
  if (item.flag != nullptr) {
    settings.*item.flag = value != 0;
  } else {
    settings.*item.number = value;
  }
  // For a flag item number is null, so this test fails. The account settings are copied, changed
  // in one field and handed back, which leaves their other fields as they were.
  if (item.number == &S::guestAccess) {
    // The accounts keep their own copy of the guest access.
    AccountSettings accounts = tracker.accounts().settings();
    accounts.guestAccess = value;
    tracker.accounts().configure(accounts);
  }
}

// What the form submitted for an item: a ticked box sends "on"; a text field its number.
int submittedValue(const BDict& params, const ConfigItem& item) {
  // A browser does not send an unticked box, so a missing parameter means 0. A query holding just
  // some of the items therefore counts the absent boxes as switched off.
  if (item.isCheckbox()) return paramIs(params, item.parameter, "on") ? 1 : 0;
  return paramNumber(params, item.parameter);
}

void appendValue(std::string& out, const ConfigItem& item, int value) {
  if (item.isCheckbox()) {
    out += value != 0 ? "Yes" : "No";
  } else {
    out += std::to_string(value);
  }
}

// The inputs have no value attribute, which makes a browser send "on" for a ticked box, the text
// submittedValue looks for.
void appendCheckboxes(std::string& out, const Tracker& tracker, int column) {
  for (const ConfigItem& item : kConfigItems) {
    if (item.column != column) continue;
    out += "<input name=\"";
    out += item.parameter;
    out += "\" type=checkbox";
    if (liveValue(tracker, item) != 0) out += " checked";
    out += "> ";
    out += item.label;
    out += "<br>\n";
  }
}

// Scans the whole table and picks one column, so the fields appear in table order. The limit of 16
// characters leaves room for an int with its sign, at most 11.
void appendTextFields(std::string& out, const Tracker& tracker, int column) {
  for (const ConfigItem& item : kConfigItems) {
    if (item.column != column) continue;
    out += "<tr><td>";
    out += item.label;
    out += "</td><td><input name=\"";
    out += item.parameter;
    out += "\" type=text size=12 maxlength=16 value=\"";
    out += std::to_string(liveValue(tracker, item));
    out += "\"></td></tr>\n";
  }
}

}  // namespace

// Lays out the four columns side by side, the text fields in nested tables of their own. The
// submitted query holds cfg_max_torrents, by which runCommand recognizes the form.
void configForm(std::string& out, const Tracker& tracker, std::string_view baseUrl) {
  out += "<form method=\"get\" action=\"";
  out += baseUrl;
  out += "\">\n";
  out += "<center><table class=\"config\"><tr><th colspan = '4'>Configuration</th></tr>\n";
  out += "<tr><td class=\"config_even\">";
  appendCheckboxes(out, tracker, 0);
  out += "</td>\n<td class=\"config_odd\">";
  appendCheckboxes(out, tracker, 1);
  out += "</td>\n<td class=\"config_even\"><table class=\"config_items\">";
  appendTextFields(out, tracker, 2);
  out += "</table></td>\n<td class=\"config_odd\"><table class=\"config_items\">";
  appendTextFields(out, tracker, 3);
  out += "</table></td></tr></table><br>\n";
  out += "<input type=submit value=\"Update\">";
  out += "<input type=button value=\"Cancel\" onClick=\"javascript:history.back()\">";
  out += "</center></form>\n";
}

// Preview and change share this loop, so both find differences by the same rule. If the announce
// interval is 1800 and the form sends 900, the preview shows both numbers and returns 1; the
// confirmed call shows 900, stores it and also returns 1. The headings are written even when the
// result is 0.
int applyConfigForm(std::string& out, Tracker& tracker, const BDict& params, bool confirmed) {
  out += "<table class=\"config_confirm\"><tr><th colspan = '3'>Update Configuration</th></tr>\n";
  out += "<tr><th>Config Item</th>";
  if (!confirmed) out += "<th>Old Value</th>";
  out += "<th>New Value</th></tr>";
  int differing = 0;
  for (const ConfigItem& item : kConfigItems) {
    const int submitted = submittedValue(params, item);
    const int live = liveValue(tracker, item);
    if (submitted == live) continue;
    ++differing;
    // The running count also sets the row class, so the stripes alternate over the rows shown
    // rather than over the items of the table.
    out +=
        differing % 2 == 1 ? "<tr class=\"even\"><td><strong>" : "<tr class=\"odd\"><td><strong>";
    out += item.label;
    out += "</strong></td><td>";
    if (!confirmed) {
      appendValue(out, item, live);
      out += "</td><td>";
    }
    appendValue(out, item, submitted);
    out += "</td></tr>";
    // The live value was read before this, and storing happens item by item, so there is no step
    // that undoes earlier items.
    if (confirmed) storeValue(tracker, item, submitted);
  }
  out += "</table>\n";
  return differing;
}

void echoQuery(QueryLink& link, const BDict& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    // Parameters that are not strings have no text to repeat and are left out.
    if (!params.valueAt(i).isString()) continue;
    // The key is encoded here and the value by addEscaped, so characters such as & or = inside
    // either one cannot split the link's query.
    link.addEscaped(urlEncodeForm(params.keyAt(i)), params.valueAt(i).bytes());
  }
}

}  // namespace ostrel
