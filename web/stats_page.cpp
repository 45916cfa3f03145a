// The statistics page of one torrent, built fresh for every request.
#include "web/stats_page.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bencode/bcodec.hpp"
#include "tracker/torrent_info.hpp"
#include "tracker/tracker.hpp"
#include "util/display_text.hpp"
#include "util/query_link.hpp"
#include "util/text_codec.hpp"
#include "web/file_information.hpp"
#include "web/link_text.hpp"
#include "web/masked_address.hpp"
#include "web/page_frame.hpp"
#include "web/progress_bar.hpp"
#include "web/torrent_entry.hpp"

namespace ostrel {

namespace {

// The share ratio of a peer that uploaded without downloading.
constexpr double kPerfectRatio = -1;

// One peer as the tables need it, with its values copied out of the record so that the rows of two
// swarms can be sorted as one list. The field left picks the table: 0 is a seeder, anything else a
// leecher.
struct PeerRow {
  std::string address;  // masked for visitors without the edit right
  std::int64_t uploaded = 0;
  std::int64_t downloaded = 0;
  std::int64_t left = 0;
  std::int32_t connected = 0;  // seconds
  std::int64_t hop = 0;        // not 0: announced through a linked tracker
  double ratio = 0;            // with share ratios only; kPerfectRatio for "Perfect"
};

// Everything the blocks of the page share.
struct StatsContext {
  // The references are borrowed from the tracker and the request, so a context must not outlive
  // the call of serveStatsPage that builds it.
  Tracker& tracker;
  const TrackerSettings& settings;
  const UserRecord& user;
  const BDict& params;
  std::string& out;
  std::string_view hashText;  // the request's info_hash: 40 hexadecimal digits, checked
  std::string infoHash;       // the 20 bytes it spells
  // Filled by appendTorrent after the edit branch, so runEdit and appendEditForm must not rely on
  // it.
  TorrentEntry entry;
};

// An absent parameter and an empty one both give an empty view; code that must tell them apart
// asks getItem itself, as appendTorrent does. The view points into the request's parameters.
std::string_view textParam(const BDict& params, std::string_view key) {
  const BValue* value = params.getItem(key);
  return value == nullptr ? std::string_view() : value->bytes();
}

// Each way out of the page after its head goes through here exactly once: the denied page, the
// missing hash, the edit and the full page.
void endPage(const StatsContext& page, std::uint64_t clock) {
  generationTimeParagraph(page.out, page.tracker, clock);
  pageEnd(page.out);
}

// ---- Editing ----------------------------------------------------------------------------

void appendEditForm(const StatsContext& page) {
  std::string& out = page.out;
  out += "<hr>\n<h2>Change Torrent Info</h2>\n<form method=\"get\" action=\"/stats.html\">\n";
  // The hidden field brings the torrent's hash back with the submitted values. The form sends no
  // "ok", so submitting it leads to the question in runEdit and not yet to a change.
  out += "<input name=\"info_hash\" type=hidden value=\"";
  appendHtmlEscaped(out, page.hashText);
  out += "\">\n";
  out += "<p><input name=\"name\" type=text size=64 maxlength=128> New Name (&dagger;)</p>\n";
  out +=
      "<p><input name=\"uploader\" type=text size=64 maxlength=32> New Uploader "
      "(&dagger;&Dagger;)</p>\n";
  out +=
      "<p><input name=\"infolink\" type=text size=64 maxlength=128> New Info Link "
      "(&dagger;&Dagger;)</p>\n";
  std::string_view currentTag;
  std::int64_t flags = 0;
  // The present tag and flag are preset in the form, because submitting it sends them again. The
  // text fields start blank instead, as blank means no change for them. Without a tag entry the
  // tag stays empty and the flags 0.
  if (const BDict* entry = page.tracker.accounts().tags().getDict(page.infoHash)) {
    if (const BString* tag = entry->getString("tag")) currentTag = tag->view();
    entry->getInteger("flags", flags);
  }
  const auto& tags = page.tracker.accounts().tagDefinitions();
  if (!tags.empty()) {
    out += "<p><select name=\"tag\">\n";
    for (const Accounts::TagDefinition& tag : tags) {
      out += tag.name == currentTag ? "<option selected>" : "<option>";
      appendHtmlEscaped(out, tag.name);
      out += '\n';
    }
    out += "</select> New Tag</p>\n";
  }
  out += "<p><input name=\"global\" type=checkbox";
  // Bit 2 is the one runEdit sets when the box is ticked, so the form shows the state that an
  // earlier edit stored.
  if ((flags & 2) != 0) out += " checked";
  out += ">Global Torrent (Announces are sent on linked trackers)</p>\n";
  out +=
      "<input type=submit value=\"Change Info\">\n"
      "<p>&dagger; If this field is left blank, this value will remain unchanged.</p>\n"
      "<p>&Dagger; Type <u>REMOVE</u> to clear this value from the database.</p>\n"
      "</form>\n<hr>\n";
}

// Repeats the value as submitted, not as stored, which is why the line has to explain what a blank
// means.
void appendChangedLine(std::string& out, std::string_view what, std::string_view value) {
  out += "<li>Changed ";
  out += what;
  out += " to \"";
  appendHtmlEscaped(out, value);
  out += "\" (blank values mean no change).</li>\n";
}

// An edit of the torrent's tag entry: asked first, applied on "ok=1". Ends the page.
void runEdit(const StatsContext& page, std::uint64_t clock) {
  const BDict& params = page.params;
  std::string& out = page.out;
  const std::string_view name = textParam(params, "name");
  const std::string_view tag = textParam(params, "tag");
  const std::string_view uploader = textParam(params, "uploader");
  const std::string_view infoLink = textParam(params, "infolink");
  const std::string_view global = textParam(params, "global");
  // An edit takes two requests. The first comes from the form without "ok" and gets the question;
  // the YES link repeats all values with ok=1 and leads back here, where they are applied.
  if (textParam(params, "ok") == "1") {
    // Browsers leave an unticked checkbox out of the request and send "on" for a ticked one
    // without a value. A missing "global" therefore clears the flag, unlike a blank text field,
    // which keeps the old value.
    const bool isGlobal = global == "on";
    page.tracker.accounts().setTagInfo(page.infoHash, tag, name, uploader, infoLink,
                                       isGlobal ? 2 : 0, page.tracker.globalTorrents());
    out += "<ul>\n";
    appendChangedLine(out, "name", name);
    appendChangedLine(out, "tag", tag);
    appendChangedLine(out, "uploader", uploader);
    appendChangedLine(out, "info link", infoLink);
    out += "<li>Set global flag to \"";
    out += isGlobal ? "TRUE" : "FALSE";
    out += "\".</li>\n</ul>\n";
  } else {
    out += "<p>Are you sure you want to change the torrent's info?</p>\n";
    out += "<p><a href=\"";
    // Nothing is stored between the two requests, so a field left out of this link would be lost
    // from the confirmed edit. The values come from the request and are escaped; "ok" is a
    // constant.
    QueryLink(out, "/stats.html")
        .addEscaped("info_hash", page.hashText)
        .addEscaped("name", name)
        .addEscaped("uploader", uploader)
        .addEscaped("infolink", infoLink)
        .addEscaped("tag", tag)
        .addEscaped("global", global)
        .add("ok", "1");
    out += "\">YES</a> | <a href=\"javascript:history.back()\">NO</a></p>\n";
  }
  endPage(page, clock);
}

// ---- The torrent ------------------------------------------------------------------------

void appendDownloadLink(const StatsContext& page) {
  const TrackerSettings& s = page.settings;
  if (!page.user.has(access::kDownload) || !s.allowTorrentDownloads) return;
  std::string& out = page.out;
  out += "<p><a class=\"download\" href=\"";
  // The file name follows externalTorrentDir directly, so the setting must bring its own closing
  // separator. Without the setting the link leads to the tracker's own download page, which gets
  // the hash instead of a name.
  if (!s.externalTorrentDir.empty()) {
    appendHtmlEscaped(out, s.externalTorrentDir);
    out += urlEncodeStrict(page.entry.fileName);
  } else {
    out += "/torrent.html?info_hash=";
    appendUrlEncoded(out, page.hashText);
  }
  out += "\">DOWNLOAD THIS TORRENT</a></p>";
}

void appendEditLinks(const StatsContext& page) {
  // This decides just whether the links are shown; appendTorrent tests the same right again before
  // it runs an edit.
  if (!page.user.has(access::kEdit)) return;
  std::string& out = page.out;
  out += "<p class=\"cmdlink\"><a href=\"";
  QueryLink(out, "/stats.html").add("torrent_edit", "1").addEscaped("info_hash", page.hashText);
  out += "\">EDIT THIS TORRENT</a></p>\n";
  out += "<p class=\"deletelink\"><a href=\"/index.html?del=";
  appendUrlEncoded(out, page.hashText);
  out += "\">DELETE THIS TORRENT</a></p>\n";
}

// The files of a multi-file torrent, read from its file in the allowed directory.
void appendContents(const StatsContext& page) {
  const TorrentEntry& entry = page.entry;
  // These tests come before the file is read, since the torrent is decoded from disk anew for each
  // request that gets past them. The file name is also empty when the torrent has no valid entry.
  if (!page.settings.showFileContents || entry.fileName.empty() || entry.files == 1) return;
  const BValue torrent = decodeFile(page.settings.allowedDir + std::string(entry.fileName));
  // info points into torrent, which must therefore stay in scope while the contents are listed. A
  // file that does not yield a dictionary with an "info" dictionary ends the block without output.
  const BDict* info = torrent.asDict() == nullptr ? nullptr : torrent.asDict()->getDict("info");
  if (info == nullptr) return;
  const std::vector<TorrentContentFile> files = contentsOf(*info);
  std::string& out = page.out;
  bool opened = false;
  bool odd = true;
  for (const TorrentContentFile& file : files) {
    // The table is opened by the first file, so an empty list leaves neither a heading nor an
    // empty table.
    if (!opened) {
      out += "<p>Contents</p>\n<table summary=\"contents\">\n";
      opened = true;
    }
    out += odd ? "<tr class=\"odd\">" : "<tr class=\"even\">";
    odd = !odd;
    out += "<td class=\"path\">";
    appendHtmlEscaped(out, file.path);
    out += "</td>";
    if (file.hasLength) {
      out += "<td class=\"bytes\">";
      out += sizeText(file.length);
      out += "</td>";
    }
    out += "</tr>\n";
  }
  if (opened) out += "</table>\n";
}

// ---- Peers ------------------------------------------------------------------------------

// Reads the fields of peer records, which mostly share their keys: each key is looked for
// first where the previous record had it.
class RecordReader {
 public:
  // kFields is the number of fields and sizes both arrays. A new field goes before it, with its
  // key at the same position in kKeys and one more kNoHint in hints_.
  enum Field { kIp, kUploaded, kDownloaded, kLeft, kConnected, kHop, kFields };

  const BValue* get(const BDict& record, Field field) {
    static constexpr std::string_view kKeys[kFields] = {"ip",   "uploaded",  "downloaded",
                                                        "left", "connected", "hop"};
    // If "left" was at position 4 in the previous record, position 4 is the hint for this one. A
    // failed lookup returns before the hint is changed, so one record without the key does not
    // spoil the hint for the next.
    const std::ptrdiff_t at = record.indexOf(kKeys[field], hints_[field]);
    if (at < 0) return nullptr;
    hints_[field] = static_cast<std::size_t>(at);
    return &record.valueAt(hints_[field]);
  }
  // The field's integer, of either width (0 when absent or not an integer).
  std::int64_t integerOf(const BDict& record, Field field) {
    std::int64_t number = 0;
    if (const BValue* value = get(record, field)) value->getInteger(number);
    return number;
  }

 private:
  // Each element is written out because an omitted one would become 0, which is a real position
  // and not the absence of a hint.
  std::size_t hints_[kFields] = {BDict::kNoHint, BDict::kNoHint, BDict::kNoHint,
                                 BDict::kNoHint, BDict::kNoHint, BDict::kNoHint};
};

// The address as a visitor without the edit right sees it: the last part replaced by "xxx"
// (an IPv6 address: all but its first three groups).
void maskAddress(std::string& address) {
  if (std::optional<std::string> masked = maskedIpv6(address)) {
    address = std::move(*masked);
    return;
  }
  const std::size_t dot = address.rfind('.');
  address.resize(dot == std::string::npos ? 0 : dot + 1);
  address += "xxx";
}

// Converts the records of one swarm into rows. Entries that are not dictionaries are skipped, so
// there can be fewer rows than records. The caller joins the rows of both swarms before sorting
// them.
std::vector<PeerRow> buildPeerRows(const StatsContext& page, const BDict& records) {
  const bool fullAddresses = page.user.has(access::kEdit);
  const bool ratios = page.settings.showShareRatios;
  const std::int64_t now = page.tracker.now();
  std::vector<PeerRow> rows;
  rows.reserve(records.size());
  // One reader serves the whole loop; a new one for each record would start without hints and gain
  // nothing.
  RecordReader reader;
  for (std::size_t p = 0; p < records.size(); ++p) {
    const BDict* record = records.valueAt(p).asDict();
    if (record == nullptr) continue;
    PeerRow& row = rows.emplace_back();
    if (const BValue* ip = reader.get(*record, RecordReader::kIp);
        ip != nullptr && ip->isString()) {
      row.address = ip->bytes();
    }
    // Masking happens while the row is built, so the code that sorts and prints the rows never
    // holds the full address of a visitor who may not see it.
    if (!fullAddresses) maskAddress(row.address);
    row.uploaded = reader.integerOf(*record, RecordReader::kUploaded);
    row.downloaded = reader.integerOf(*record, RecordReader::kDownloaded);
    row.left = reader.integerOf(*record, RecordReader::kLeft);
    std::int64_t connected = 0;
    // The record holds the moment of connecting, and the row the seconds since then: now 1000 and
    // connected 940 give 60. integerOf does not fit here, because its 0 for an absent field would
    // turn into the whole clock value.
    if (const BValue* value = reader.get(*record, RecordReader::kConnected);
        value != nullptr && value->getInteger(connected)) {
      row.connected = static_cast<std::int32_t>(now - connected);
    }
    row.hop = reader.integerOf(*record, RecordReader::kHop);
    if (ratios) {
      // 300 up and 200 down give 1.5. With nothing downloaded there is no division: any upload
      // gives kPerfectRatio, and no upload gives 0.
      if (row.downloaded > 0) {
        row.ratio = static_cast<double>(row.uploaded) / static_cast<double>(row.downloaded);
      } else {
        row.ratio = row.uploaded != 0 ? kPerfectRatio : 0;
      }
    }
  }
  return rows;
}

// The ratio as it sorts: "Perfect" above every number.
double ratioKey(const PeerRow& row) {
  // kPerfectRatio is -1 and would sort below 0 if it were compared as it stands.
  return row.ratio == kPerfectRatio ? std::numeric_limits<double>::infinity() : row.ratio;
}

template <typename Key>
void sortPeersBy(std::vector<PeerRow>& rows, bool descending, Key key) {
  // Stable, so that peers with equal keys keep their order from request to request.
  std::stable_sort(rows.begin(), rows.end(), [&](const PeerRow& a, const PeerRow& b) {
    // Descending swaps the operands instead of negating the comparison or reversing the result.
    // Equal keys thus compare as false both ways, which the sort requires, and keep their order in
    // both directions.
    return descending ? key(b) < key(a) : key(a) < key(b);
  });
}

// Codes 1 to 5 sort ascending by uploaded, downloaded, left, connected time and share ratio,
// 6 to 10 descending by the same keys; anything else sorts by left, ascending.
void sortPeerRows(const StatsContext& page, std::vector<PeerRow>& rows) {
  std::int64_t code = 3;
  if (page.settings.allowSort) {
    if (const BValue* sort = page.params.getItem("sort"); sort != nullptr) {
      // getInteger may have stored a number outside the range, so the default is set again
      // whenever the parameter is refused.
      if (!sort->getInteger(code) || code < 1 || code > 10) code = 3;
    }
  }
  const bool descending = code > 5;
  // Subtracting 5 folds both halves onto one set of keys: 7 becomes 2 and sorts by downloaded,
  // descending. Code 8 becomes 3, which has no case of its own and takes the default, still
  // descending.
  switch (descending ? code - 5 : code) {
    case 1:
      sortPeersBy(rows, descending, [](const PeerRow& r) { return r.uploaded; });
      break;
    case 2:
      sortPeersBy(rows, descending, [](const PeerRow& r) { return r.downloaded; });
      break;
    case 4:
      sortPeersBy(rows, descending, [](const PeerRow& r) { return r.connected; });
      break;
    case 5:
      // With ratios switched off every row holds ratio 0, so the sort is left out and the rows
      // stay in the order they were built in.
      if (page.settings.showShareRatios) sortPeersBy(rows, descending, ratioKey);
      break;
    default:
      sortPeersBy(rows, descending, [](const PeerRow& r) { return r.left; });
      break;
  }
}

// Writes the "+" link for the ascending code and the "-" link for the descending one. Both carry
// the hash, since the sorted page is a new request.
void appendPeerSortLinks(const StatsContext& page, int ascending, int descending) {
  if (!page.settings.allowSort) return;
  std::string& out = page.out;
  for (int code : {ascending, descending}) {
    out += code == ascending ? "<br><a class=\"sort\" href=\"" : " <a class=\"sort\" href=\"";
    QueryLink(out, "/stats.html").addEscaped("info_hash", page.hashText).add("sort", code);
    out += code == ascending ? "\">+</a>" : "\">-</a>";
  }
}

// The code pairs, each n and n + 5, must agree with sortPeerRows, and the columns with the cells
// appendPeerRow writes, including the conditions for the progress and ratio columns.
void appendPeerHeaderRow(const StatsContext& page, bool leechers) {
  std::string& out = page.out;
  out += "<tr><th class=\"ip\">Peer IP</th><th class=\"bytes\">Uploaded";
  appendPeerSortLinks(page, 1, 6);
  out += "</th><th class=\"bytes\">Downloaded";
  appendPeerSortLinks(page, 2, 7);
  if (leechers) {
    out += page.settings.showLeftAsProgress ? "</th><th class=\"bytes\">Progress"
                                            : "</th><th class=\"bytes\">Left";
    appendPeerSortLinks(page, 3, 8);
  }
  out += "</th><th class=\"connected\">Connected";
  appendPeerSortLinks(page, 4, 9);
  out += "</th>";
  if (page.settings.showShareRatios) {
    out += "<th class=\"number\">Share Ratio";
    appendPeerSortLinks(page, 5, 10);
    out += "</th>";
  }
  out += "</tr>\n";
}

// What a leecher has, or what it lacks, with its share of the torrent's size.
void appendProgressCell(const StatsContext& page, const PeerRow& row) {
  const TrackerSettings& s = page.settings;
  std::string& out = page.out;
  const std::int64_t size = page.entry.size;
  int percent = 0;
  if (size > 0) {
    // For a size of 1000 with 250 left this gives 25, shown beside the 250 bytes. When progress is
    // shown instead, the cell has 750 bytes and 100 - 25 = 75 percent. Working in double avoids an
    // integer overflow from multiplying large byte counts by 100.
    percent = static_cast<int>(static_cast<double>(row.left) / static_cast<double>(size) * 100.0);
  }
  if (s.showLeftAsProgress) {
    out += sizeText(size - row.left);
    // With an unknown size percent must stay at 0; turning it round would claim 100 percent.
    if (size > 0) percent = 100 - percent;
  } else {
    out += sizeText(row.left);
  }
  out += " (";
  out += std::to_string(percent);
  out += "%)";
  // left comes from the peer's record and can exceed the size, so the bar relies on progressBar to
  // clamp the percentage.
  progressBar(out, s, percent);
}

void appendRatioCell(std::string& out, const PeerRow& row) {
  if (row.hop != 0) {
    out += "<td class=\"number\">external</td>";
    return;
  }
  // The perfect case is settled before the thresholds, as its value of -1 would otherwise fall
  // below 0.8 and be red. Ratios from 1.2 up are green, those below 0.8 red, and the rest, such as
  // 1.0, yellow.
  const bool perfect = row.ratio == kPerfectRatio;
  out += "<td class=\"number_";
  out += perfect || row.ratio >= 1.2 ? "green" : row.ratio < 0.8 ? "red" : "yellow";
  out += "\">";
  if (perfect) {
    out += "Perfect";
  } else {
    // The largest ratio is a 64-bit count divided by 1, which is 19 digits, a point and three
    // decimals, so the buffer holds any result.
    char text[64];
    std::snprintf(text, sizeof text, "%0.3f", row.ratio);
    out += text;
  }
  out += "</td>";
}

// index counts the rows shown in this table, not the position in the sorted list, so the striping
// begins with "odd" in both tables. A row from a linked tracker has the word "external" in place
// of its figures.
void appendPeerRow(const StatsContext& page, const PeerRow& row, bool leecher, std::size_t index) {
  std::string& out = page.out;
  const bool external = row.hop != 0;
  out += index % 2 == 0 ? "<tr class=\"odd\">" : "<tr class=\"even\">";
  out += "<td class=\"ip\">";
  appendHtmlEscaped(out, row.address);
  out += "</td><td class=\"bytes\">";
  out += external ? "external" : sizeText(row.uploaded);
  out += "</td><td class=\"bytes\">";
  out += external ? "external" : sizeText(row.downloaded);
  if (leecher) {
    out += "</td><td class=\"percent\">";
    if (external) {
      out += "external";
    } else {
      appendProgressCell(page, row);
    }
  }
  out += "</td><td class=\"connected\">";
  // A connect time later than the clock gives a negative difference, which the unsigned cast would
  // turn into a huge duration; max makes it 0.
  out +=
      external ? "external" : durationText(static_cast<std::uint32_t>(std::max(row.connected, 0)));
  out += "</td>";
  if (page.settings.showShareRatios) appendRatioCell(out, row);
  out += "</tr>\n";
}

// The seeders (left 0) or the leechers, at most vorn_max_peers_display of them; nothing when
// there are none.
void appendPeerTable(const StatsContext& page, const std::vector<PeerRow>& rows, bool leechers) {
  // A negative setting becomes 0 before the cast, as it would otherwise turn into an enormous
  // limit. At 0 no table is written.
  const std::size_t limit = static_cast<std::size_t>(std::max(page.settings.maxPeersDisplay, 0));
  std::size_t count = 0;
  // The rows are counted in a pass of their own because the heading with the number precedes them.
  // It gives the number shown: 80 seeders under a limit of 50 appear as 50.
  for (const PeerRow& row : rows) {
    if ((row.left != 0) == leechers) ++count;
  }
  count = std::min(count, limit);
  if (count == 0) return;
  std::string& out = page.out;
  out += leechers ? "<p>Leechers (" : "<p>Seeders (";
  out += std::to_string(count);
  out +=
      leechers ? ")</p>\n<table summary=\"leechers\">\n" : ")</p>\n<table summary=\"seeders\">\n";
  appendPeerHeaderRow(page, leechers);
  std::size_t shown = 0;
  for (const PeerRow& row : rows) {
    if (shown == count) break;
    if ((row.left != 0) != leechers) continue;
    appendPeerRow(page, row, leechers, shown);
    ++shown;
  }
  out += "</table>\n";
}

void appendPeers(const StatsContext& page) {
  // A hybrid torrent's two swarms are listed together, each converted from the peer table.
  const BValue peers = page.tracker.peersOf(page.infoHash);
  // records and more point into peers and morePeers, so both values are kept as locals until the
  // rows have been built.
  const BDict* records = peers.asDict();
  const std::string_view second = page.tracker.secondHashOf(page.infoHash);
  // A torrent without a second hash gets an empty value here, whose asDict() is expected to be
  // null and leaves the first swarm alone.
  const BValue morePeers = second.empty() ? BValue() : page.tracker.peersOf(second);
  const BDict* more = morePeers.asDict();
  if (records == nullptr && more == nullptr) return;
  std::vector<PeerRow> rows =
      records == nullptr ? std::vector<PeerRow>() : buildPeerRows(page, *records);
  if (more != nullptr) {
    std::vector<PeerRow> part = buildPeerRows(page, *more);
    rows.insert(rows.end(), std::make_move_iterator(part.begin()),
                std::make_move_iterator(part.end()));
  }
  // Sorting follows the merge, so the order runs across both swarms and the display limit keeps
  // the first rows of the combined list.
  sortPeerRows(page, rows);
  // Room for the rows shown, so that a long table is not copied as the page grows.
  const std::size_t limit = static_cast<std::size_t>(std::max(page.settings.maxPeersDisplay, 0));
  const std::size_t seeders = static_cast<std::size_t>(
      std::count_if(rows.begin(), rows.end(), [](const PeerRow& row) { return row.left == 0; }));
  // Reserves 320 bytes for each row shown: 30 seeders and 200 leechers under a limit of 50 make 80
  // rows, or 25600 bytes. This is an estimate; longer rows merely make the string grow again.
  page.out.reserve(page.out.size() +
                   (std::min(seeders, limit) + std::min(rows.size() - seeders, limit)) * 320);
  appendPeerTable(page, rows, false);
  appendPeerTable(page, rows, true);
}

// Everything below the page head for a visitor with the view right.
void appendTorrent(StatsContext& page, std::uint64_t clock) {
  if (page.user.has(access::kEdit)) {
    // Presence counts here, not content: the form sends "name" even when it is blank, and a change
    // of the tag alone must still reach runEdit.
    if (page.params.getItem("name") != nullptr || page.params.getItem("tag") != nullptr) {
      runEdit(page, clock);
      // runEdit has already ended the page, so going on would write a second ending.
      return;
    }
    if (textParam(page.params, "torrent_edit") == "1") appendEditForm(page);
  }
  // The entry holds views into the allowed torrents, so nothing below may change that list before
  // the page is finished. serveStatsPage has already ruled out a null list; a hash that is not
  // listed gives an entry with valid false.
  page.entry = torrentEntryOf(page.tracker.allowedTorrents()->getItem(page.infoHash));
  appendFileInformation(page.out, page.tracker, page.entry, page.hashText);
  page.out += "<hr>\n";
  appendDownloadLink(page);
  appendEditLinks(page);
  appendContents(page);
  appendPeers(page);
  endPage(page, clock);
}

}  // namespace

void serveStatsPage(Tracker& tracker, HttpResponse& response, const PageRequest& request) {
  // This refusal comes before the preamble and the head, so no part of a page is written. It also
  // guarantees appendTorrent a list of allowed torrents.
  if (tracker.allowedTorrents() == nullptr || !tracker.settings().showStats) {
    response.status = "403 Forbidden";
    return;
  }
  const std::uint64_t clock = startClock();
  htmlPreamble(response);
  std::string& out = response.body;
  pageHead(out, tracker, "Torrent Info", request.user.login, "stats");
  out += "<hr>\n";
  returnToTrackerLink(out);
  // The last three members start empty: the hash is read below, once the view right is
  // established, and the entry in appendTorrent.
  StatsContext page{tracker, tracker.settings(), request.user, request.params, out, {}, {}, {}};
  if (!request.user.has(access::kView)) {
    deniedParagraph(out);
    endPage(page, clock);
    return;
  }
  page.hashText = textParam(request.params, "info_hash");
  // Either hash of a hybrid torrent shows its page.
  if (page.hashText.size() == 40) {
    const std::string spelled = hexToHash(page.hashText);
    // The links go on using the hash from the request, while lookups use the primary hash found
    // here. Text of any other length leaves infoHash empty, and the test below ends the page.
    page.infoHash = std::string(tracker.primaryHashOf(spelled));
  }
  if (page.infoHash.empty()) {
    endPage(page, clock);
    return;
  }
  appendTorrent(page, clock);
}

}  // namespace ostrel
