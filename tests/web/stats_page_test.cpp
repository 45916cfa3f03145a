// The statistics page against its exact HTML: the whole page for a visitor and an editor, share
// ratios and their colours, peer sorting, the contents of a torrent, the edit form and its
// confirm and apply steps, refusals, and payloads that must come out escaped.
#include <gtest/gtest.h>

#include <filesystem>

#include "bencode/bcodec.hpp"
#include "tests/web/page_test_support.hpp"
#include "util/info_hash.hpp"

namespace ostrel::testing {
namespace {

// Compares the statistics page with literal HTML, mostly for one sample torrent, Beta, whose peers
// are written straight into the tracker's tables. startSite replaces the tracker and its state, so
// such entries are added after it and before the page is requested through stats or statsResponse.
// Shown times are differences from a clock fixed at kNow. Edits run through the same address:
// torrent_edit=1 shows the form, fields alone ask for confirmation, and fields with ok=1 store the
// change.
const std::string kBeta = hashOf('B');
// Must stay below kBeta: constants of one file are initialised from top to bottom.
const std::string kBetaHex = hexOf(kBeta);
constexpr std::int64_t kMegabyte = 1048576;
constexpr std::int64_t kNow = 10000;

class StatsPageTest : public PageTest {
 protected:
  // The clock is set after the base fixture, so nothing done there replaces the fixed time. A peer
  // stored with kNow - 300 has then been connected for 300 seconds, shown as 0d 00:05.
  void SetUp() override {
    PageTest::SetUp();
    clock_ = kNow;
  }

  // Beta: 3 MB in 3 files, 1 seeder that uploaded 5 MB without downloading, and 4 leechers.
  void addBeta(const std::string& comment = "Line one\nLine <two>") {
    addTorrent(kBeta, "Beta", "2024-01-15 09:30:00", 3 * kMegabyte, 3, comment);
    // Nothing left makes this peer a seeder. 3720 seconds are 62 minutes, shown as 0d 01:02, and
    // an upload without a download has the ratio Perfect.
    addPeer(kBeta, hashOf('s'), "10.1.2.3", 0, 5 * kMegabyte, 0, kNow - 3720);
    // address, left, uploaded, downloaded, seconds connected
    // In the peer table's order: .14, .12, .13, .11.
    addPeer(kBeta, hashOf('4'), "10.0.0.11", kMegabyte / 2, 7, 0, kNow - 300);
    // Peers .12 and .13 have the same left and downloaded but differ in uploaded and connected
    // time, so sorting by either of the first two also shows how ties are ordered.
    addPeer(kBeta, hashOf('2'), "10.0.0.12", kMegabyte, 4, 5, kNow - 200);
    addPeer(kBeta, hashOf('3'), "10.0.0.13", kMegabyte, 6, 5, kNow - 400);
    addPeer(kBeta, hashOf('1'), "10.0.0.14", 3 * kMegabyte / 2, 1, 2, kNow - 100);
  }

  // The query is appended after info_hash, so it must be empty or begin with "&".
  HttpResponse statsResponse(const std::string& query, AccessFlags rights = access::kAll) {
    return page("/stats.html?info_hash=" + kBetaHex + query, rights);
  }
  std::string stats(const std::string& query, AccessFlags rights = access::kAll) {
    return statsResponse(query, rights).body;
  }

  // The last parts of the addresses of a table's rows, in order: "11,14,12".
  static std::string addressesOf(const std::string& table) {
    // Steps through the address cells, cuts each at its last full stop and joins the tails with
    // commas. It needs a page made for an editor, since a masked address gives "xxx"; a table
    // without address cells gives an empty string.
    std::string order;
    for (std::size_t at = table.find("<td class=\"ip\">"); at != std::string::npos;
         at = table.find("<td class=\"ip\">", at + 1)) {
      const std::size_t end = table.find("</td>", at);
      const std::size_t dot = table.rfind('.', end);
      order += (order.empty() ? "" : ",") + table.substr(dot + 1, end - dot - 1);
    }
    return order;
  }
};

const std::string kHead =
    "<html>\n<head><title>ostrel - Torrent Info</title></head>\n<body>\n"
    "<p class=\"login1_stats\">You are not logged in | <a href=\"/login.html\">Login</a> | "
    "<a href=\"/index.html\">Return to Tracker</a></p>\n"
    "<center><h2>ostrel - Torrent Info</h2></center>\n"
    "<hr>\n<p><a href=\"/index.html\">Return to Tracker</a></p>\n";
const std::string kEnd = "</body>\n</html>\n";

// Builds the two sort links of one column heading. Ascending numbers run from 1 to 5 and the
// matching descending number is 5 higher, as in 1 and 6 for uploaded.
std::string sorts(int ascending, int descending) {
  const std::string link =
      "<a class=\"sort\" href=\"/stats.html?info_hash=" + kBetaHex + "&amp;sort=";
  return "<br>" + link + std::to_string(ascending) + "\">+</a> " + link +
         std::to_string(descending) + "\">-</a>";
}

TEST_F(StatsPageTest, WholePageForAVisitor) {
  startSite();
  addBeta();
  HttpResponse response = statsResponse("", kGuest);
  EXPECT_EQ(response.status, "200 OK");
  // Cut open inside the Downloaded cell: the seeders' table goes straight on to the trailer, while
  // the leechers' table puts its Progress column between the two.
  const std::string header = "<tr><th class=\"ip\">Peer IP</th><th class=\"bytes\">Uploaded" +
                             sorts(1, 6) + "</th><th class=\"bytes\">Downloaded" + sorts(2, 7);
  const std::string trailer = "</th><th class=\"connected\">Connected" + sorts(4, 9) +
                              "</th><th class=\"number\">Share Ratio" + sorts(5, 10) +
                              "</th></tr>\n";
  // Leechers come by left ascending, and .12 and .13, both with 1 MB left, keep the peer table's
  // order. .11 has 0.5 of 3 MB left, which is 16.67%, and shows 84%: 100 less the 16 that remains
  // when the fraction is cut. Minutes are cut too, so 200 seconds are 0d 00:03. Guest rights mask
  // the last part of each address and leave out the edit and delete links.
  EXPECT_EQ(
      response.body,
      kHead +
          "<p>File Information</p>\n<ul>\n<li><strong>Name:</strong> Beta</li>\n"
          "<li><strong>Info Hash:</strong> " +
          kBetaHex +
          "</li>\n<li><strong>Added:</strong> 2024-01-15 09:30:00</li>\n"
          "<li><strong>Size:</strong> 3.00 MB</li>\n<li><strong>Files:</strong> 3</li>\n</ul>\n"
          "<p>File Comment</p>\n<table summary=\"file comment\">\n"
          "<tr><td class=\"com_body\"><code>Line one<br>Line &lt;two&gt;</code></td></tr>\n"
          "</table>\n<hr>\n"
          "<p><a class=\"download\" href=\"/torrent.html?info_hash=" +
          kBetaHex +
          "\">DOWNLOAD THIS TORRENT</a></p>"
          "<p>Seeders (1)</p>\n<table summary=\"seeders\">\n" +
          header + trailer +
          "<tr class=\"odd\"><td class=\"ip\">10.1.2.xxx</td><td class=\"bytes\">5.00 MB</td>"
          "<td class=\"bytes\">0 B</td><td class=\"connected\">0d 01:02</td>"
          "<td class=\"number_green\">Perfect</td></tr>\n"
          "</table>\n<p>Leechers (4)</p>\n<table summary=\"leechers\">\n" +
          header + "</th><th class=\"bytes\">Progress" + sorts(3, 8) + trailer +
          "<tr class=\"odd\"><td class=\"ip\">10.0.0.xxx</td><td class=\"bytes\">7 B</td>"
          "<td class=\"bytes\">0 B</td><td class=\"percent\">2.50 MB (84%)</td>"
          "<td class=\"connected\">0d 00:05</td><td class=\"number_green\">Perfect</td></tr>\n"
          "<tr class=\"even\"><td class=\"ip\">10.0.0.xxx</td><td class=\"bytes\">4 B</td>"
          "<td class=\"bytes\">5 B</td><td class=\"percent\">2.00 MB (67%)</td>"
          "<td class=\"connected\">0d 00:03</td><td class=\"number_yellow\">0.800</td></tr>\n"
          "<tr class=\"odd\"><td class=\"ip\">10.0.0.xxx</td><td class=\"bytes\">6 B</td>"
          "<td class=\"bytes\">5 B</td><td class=\"percent\">2.00 MB (67%)</td>"
          "<td class=\"connected\">0d 00:06</td><td class=\"number_green\">1.200</td></tr>\n"
          "<tr class=\"even\"><td class=\"ip\">10.0.0.xxx</td><td class=\"bytes\">1 B</td>"
          "<td class=\"bytes\">2 B</td><td class=\"percent\">1.50 MB (50%)</td>"
          "<td class=\"connected\">0d 00:01</td><td class=\"number_red\">0.500</td></tr>\n"
          "</table>\n" +
          kEnd);
}

// An IPv6 peer is shown in its usual text to editors and cut to its first three groups for
// others: for want of a "." it was once shown as "xxx" alone.
TEST_F(StatsPageTest, Ipv6PeersAreMaskedLikeIpv4Ones) {
  startSite();
  addTorrent(kBeta, "Beta", "2024-01-15 09:30:00", 0, 0, "comment");
  BDict record;
  record.setItem("connected", BLong(kNow - 300));
  record.setItem("downloaded", BLong(5));
  record.setItem("ip", BString("2001:db8:85a3::7"));
  record.setItem("left", BLong(0));
  record.setItem("uploaded", BLong(7));
  tracker().setPeerValue(kBeta, hashOf('1'), std::move(record));
  EXPECT_NE(stats("", kGuest).find("<td class=\"ip\">2001:db8:85a3:xxx</td>"), std::string::npos);
  EXPECT_NE(stats("").find("<td class=\"ip\">2001:db8:85a3::7</td>"), std::string::npos);
}

// Peer records and allowed entries read back from a file hold 64-bit integers, values made in
// the running process may be 32-bit: the page reads both alike. A 32-bit left of a leecher once
// read as 0 and listed the peer among the seeders.
TEST_F(StatsPageTest, IntegersOfEitherWidth) {
  struct Row {
    const char* name;
    BValue (*integer)(std::int64_t);
  };
  const std::vector<Row> rows = {
      {"32-bit", [](std::int64_t n) -> BValue { return BInt(static_cast<std::int32_t>(n)); }},
      {"64-bit", [](std::int64_t n) -> BValue { return BLong(n); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    startSite();
    addTorrent(kBeta, "Beta", "2024-01-15 09:30:00", 0, 0, "comment");
    // The entry is changed in place, at the positions addTorrent fills: 3 is the size and 4 the
    // number of files. The reference belongs to this round's tracker, which the next startSite
    // replaces.
    BList& entry = *tracker().allowedTorrents()->getList(kBeta);
    entry[3] = row.integer(3 * kMegabyte);
    entry[4] = row.integer(3);
    BDict record;
    record.setItem("connected", row.integer(kNow - 300));
    record.setItem("downloaded", row.integer(5));
    record.setItem("ip", BString("10.0.0.11"));
    record.setItem("left", row.integer(kMegabyte));
    record.setItem("uploaded", row.integer(7));
    tracker().setPeerValue(kBeta, hashOf('1'), std::move(record));
    const std::string body = stats("", kGuest);
    EXPECT_NE(body.find("<li><strong>Size:</strong> 3.00 MB</li>\n"
                        "<li><strong>Files:</strong> 3</li>"),
              std::string::npos)
        << body;
    EXPECT_EQ(body.find("<p>Seeders"), std::string::npos) << body;
    EXPECT_NE(body.find("<p>Leechers (1)</p>"), std::string::npos) << body;
    EXPECT_NE(body.find("<tr class=\"odd\"><td class=\"ip\">10.0.0.xxx</td><td "
                        "class=\"bytes\">7 B</td><td class=\"bytes\">5 B</td><td "
                        "class=\"percent\">2.00 MB (67%)</td><td class=\"connected\">0d "
                        "00:05</td><td class=\"number_green\">1.400</td></tr>\n"),
              std::string::npos)
        << body;
  }
}

TEST_F(StatsPageTest, EditorSeesFullAddressesAndEditLinks) {
  // Switches off the comment, sorting, ratios and progress together, so the table has plain
  // headings, no ratio column, and Left in place of Progress. The two images bring the bar under
  // the percentage.
  startSite({{"vorn_show_file_comment", "0"},
             {"vorn_external_torrent_dir", "http://files.example/t/"},
             {"vorn_allow_sort", "0"},
             {"vorn_show_share_ratios", "0"},
             {"vorn_show_left_as_progress", "0"},
             {"image_bar_fill", "/fill.png"},
             {"image_bar_trans", "/trans.png"}});
  addBeta();
  const std::string body = stats("");
  // The start marker reaches into the download link because the page head also has a rule followed
  // by a linked paragraph, and a shorter marker would match there first. The link is the
  // configured directory plus the file name, with its full stop encoded as %2E.
  EXPECT_EQ(between(body, "<hr>\n<p><a class", "<p>Seeders"),
            "<hr>\n<p><a class=\"download\" href=\"http://files.example/t/Beta%2Etorrent\">"
            "DOWNLOAD THIS TORRENT</a></p>"
            "<p class=\"cmdlink\"><a href=\"/stats.html?torrent_edit=1&amp;info_hash=" +
                kBetaHex +
                "\">EDIT THIS TORRENT</a></p>\n"
                "<p class=\"deletelink\"><a href=\"/index.html?del=" +
                kBetaHex + "\">DELETE THIS TORRENT</a></p>\n<p>Seeders");
  EXPECT_EQ(body.find("File Comment"), std::string::npos);
  // Covers the headings and the first leecher, as the end marker is the start of the second row.
  // 512 KB of 3 MB is 16.67%, cut to 16, and the two bar images share a width of 100: 16 and 84.
  EXPECT_EQ(between(body, "<p>Leechers", "</tr>\n<tr class=\"even\">"),
            "<p>Leechers (4)</p>\n<table summary=\"leechers\">\n"
            "<tr><th class=\"ip\">Peer IP</th><th class=\"bytes\">Uploaded</th>"
            "<th class=\"bytes\">Downloaded</th><th class=\"bytes\">Left</th>"
            "<th class=\"connected\">Connected</th></tr>\n"
            "<tr class=\"odd\"><td class=\"ip\">10.0.0.11</td><td class=\"bytes\">7 B</td>"
            "<td class=\"bytes\">0 B</td><td class=\"percent\">512.00 KB (16%)<br>"
            "<img src=\"/fill.png\" width=16 height=8><img src=\"/trans.png\" width=84 height=8>"
            "</td><td class=\"connected\">0d 00:05</td></tr>\n<tr class=\"even\">");
}

TEST_F(StatsPageTest, ShareRatiosAndExternalPeers) {
  struct Row {
    const char* name;
    std::int64_t uploaded, downloaded, hop;
    std::string cells;
  };
  // Walks the colour limits: red below 0.8, yellow from 0.8 and green from 1.2. With no download
  // the ratio is Perfect if something was uploaded and 0.000 if not. A hop of 0 still shows the
  // peer's own figures, while 1 replaces them with "external".
  const std::vector<Row> rows = {
      {"perfect", 5 * kMegabyte, 0, -1,
       "<td class=\"bytes\">5.00 MB</td><td class=\"bytes\">0 B</td><td class=\"connected\">"
       "0d 00:00</td><td class=\"number_green\">Perfect</td>"},
      {"nothing_at_all", 0, 0, -1,
       "<td class=\"bytes\">0 B</td><td class=\"bytes\">0 B</td><td class=\"connected\">"
       "0d 00:00</td><td class=\"number_red\">0.000</td>"},
      {"just_below_0.8", 79, 100, -1,
       "<td class=\"bytes\">79 B</td><td class=\"bytes\">100 B</td><td class=\"connected\">"
       "0d 00:00</td><td class=\"number_red\">0.790</td>"},
      {"exactly_0.8", 4, 5, 0,
       "<td class=\"bytes\">4 B</td><td class=\"bytes\">5 B</td><td class=\"connected\">"
       "0d 00:00</td><td class=\"number_yellow\">0.800</td>"},
      {"below_1.2", 11, 10, -1,
       "<td class=\"bytes\">11 B</td><td class=\"bytes\">10 B</td><td class=\"connected\">"
       "0d 00:00</td><td class=\"number_yellow\">1.100</td>"},
      {"exactly_1.2", 6, 5, -1,
       "<td class=\"bytes\">6 B</td><td class=\"bytes\">5 B</td><td class=\"connected\">"
       "0d 00:00</td><td class=\"number_green\">1.200</td>"},
      {"through_a_linked_tracker", 6, 5, 1,
       "<td class=\"bytes\">external</td><td class=\"bytes\">external</td>"
       "<td class=\"connected\">external</td><td class=\"number\">external</td>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    startSite();
    addTorrent(kBeta, "Beta", "2024-01-15 09:30:00", 1000, 1);
    addPeer(kBeta, hashOf('s'), "10.1.2.3", 0, row.uploaded, row.downloaded, kNow, row.hop);
    EXPECT_EQ(rowWith(stats(""), "10.1.2.3"),
              "<tr class=\"odd\"><td class=\"ip\">10.1.2.3</td>" + row.cells + "</tr>\n");
  }
  // A leecher announced through a linked tracker shows no progress either.
  startSite();
  addTorrent(kBeta, "Beta", "2024-01-15 09:30:00", 1000, 1);
  addPeer(kBeta, hashOf('l'), "10.1.2.4", 500, 0, 0, kNow, 2);
  EXPECT_NE(stats("").find("<td class=\"percent\">external</td>"), std::string::npos);
}

TEST_F(StatsPageTest, PeerSorting) {
  struct Row {
    const char* query;
    Settings settings;
    const char* order;
  };
  // Numbers 1 to 5 sort upwards by uploaded, downloaded, left, connected time and ratio, 6 to 10
  // downwards. Ties keep the table's order in both directions: 2 and 7 both put .12 before .13.
  // Connected compares the duration, so 4 starts with .14 at 100 seconds. Unknown values fall back
  // to left ascending, as does sort=1 when sorting is off. Sorting by a hidden ratio leaves the
  // table's order 14,12,13,11, which the sort=10 row tells apart from a ratio sort.
  const std::vector<Row> rows = {
      {"", {}, "11,12,13,14"},  // left ascending
      {"&sort=1", {}, "14,12,13,11"},
      {"&sort=6", {}, "11,13,12,14"},
      {"&sort=2", {}, "11,14,12,13"},
      {"&sort=7", {}, "12,13,14,11"},
      {"&sort=3", {}, "11,12,13,14"},
      {"&sort=8", {}, "14,12,13,11"},
      {"&sort=4", {}, "14,12,11,13"},
      {"&sort=9", {}, "13,11,12,14"},
      {"&sort=5", {}, "14,12,13,11"},  // "Perfect" above every ratio
      {"&sort=10", {}, "11,13,12,14"},
      {"&sort=0", {}, "11,12,13,14"},
      {"&sort=11", {}, "11,12,13,14"},
      {"&sort=x", {}, "11,12,13,14"},
      {"&sort=1", {{"vorn_allow_sort", "0"}}, "11,12,13,14"},
      {"&sort=10", {{"vorn_show_share_ratios", "0"}}, "14,12,13,11"},
      {"&sort=5", {{"vorn_show_share_ratios", "0"}}, "14,12,13,11"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    startSite(row.settings);
    addBeta();
    // Cuts out the leechers' table, since the seeder's address cell would otherwise come first in
    // the list.
    EXPECT_EQ(addressesOf(between(stats(row.query), "<p>Leechers", "</table>")), row.order);
  }
}

TEST_F(StatsPageTest, PeerDisplayLimit) {
  startSite({{"vorn_max_peers_display", "2"}});
  addTorrent(kBeta, "Beta", "2024-01-15 09:30:00", 1000, 1);
  for (char p = 'a'; p < 'f'; ++p) addPeer(kBeta, hashOf(p), "10.0.0.1", 0);
  addPeer(kBeta, hashOf('z'), "10.0.0.2", 10);
  const std::string body = stats("");
  const std::string seeders = between(body, "<p>Seeders", "</table>\n");
  // The heading counts the rows shown, 2, not the five seeders present.
  EXPECT_EQ(seeders.substr(0, 18), "<p>Seeders (2)</p>");
  EXPECT_EQ(addressesOf(seeders), "1,1");
  // The limit holds for each table by itself: the five seeders do not use up the leecher's place.
  EXPECT_EQ(between(body, "<p>Leechers", "</p>"), "<p>Leechers (1)</p>");
  // Without peers of one kind its table is left out; without any, both are.
  startSite();
  addTorrent(kBeta, "Beta", "2024-01-15 09:30:00", 1000, 1);
  addPeer(kBeta, hashOf('z'), "10.0.0.2", 10);
  EXPECT_EQ(stats("").find("Seeders"), std::string::npos);
  // Puts an empty value where the peers' dictionary was, so the page has to do without a
  // dictionary, not just with an empty one.
  tracker().setTorrentValue(kBeta, BValue());
  EXPECT_EQ(stats("").find("<table summary=\"leechers\">"), std::string::npos);
}

TEST_F(StatsPageTest, ContentsOfAMultiFileTorrent) {
  const std::string dir = file("torrents");
  std::filesystem::create_directories(dir);
  const auto write = [&](const std::string& name, BDict info) {
    BDict torrent;
    torrent.setItem("info", std::move(info));
    const std::string hash = infoHashOf(torrent);
    EXPECT_TRUE(encodeToFile(torrent, dir + "/" + name));
    return hash;
  };
  const auto pathOf = [](std::initializer_list<const char*> parts) {
    BList path;
    for (const char* part : parts) path.addItem(BString(part));
    return path;
  };
  BDict album;
  album.setItem("name", BString("album"));
  // A reference into album, so every file must be added before album is moved into write below.
  BList& files = *album.setItem("files", BList()).asList();
  const auto addFile = [&](std::int64_t length, BList path) {
    BDict entry;
    entry.setItem("length", BLong(length));
    entry.setItem("path", std::move(path));
    files.addItem(std::move(entry));
  };
  addFile(100, pathOf({"cd1", "a<b>.mp3"}));
  addFile(250, pathOf({"notes.txt"}));
  // An empty path and the plain string further down get no row and do not disturb the odd and even
  // classes; the file without a length gets a row without a size cell. The file count of 5 still
  // includes all of them.
  addFile(5, pathOf({}));
  BDict noLength;
  noLength.setItem("path", pathOf({"cover.jpg"}));
  files.addItem(std::move(noLength));
  files.addItem(BString("not a file"));
  const std::string albumHash = write("album.torrent", std::move(album));
  BDict single;
  single.setItem("name", BString("single.bin"));
  single.setItem("length", BLong(4096));
  const std::string singleHash = write("single.torrent", std::move(single));

  // Starts only now, because the tracker is to find both torrents in its directory; no scan is
  // asked for by hand.
  startSite(
      {{"vorn_show_file_contents", "1"}, {"vorn_external_torrent_dir", "http://files.example/t/"}});
  const std::string body = page("/stats.html?info_hash=" + hexOf(albumHash)).body;
  EXPECT_EQ(between(body, "<p>Contents", "</table>\n"),
            "<p>Contents</p>\n<table summary=\"contents\">\n"
            "<tr class=\"odd\"><td class=\"path\">cd1/a&lt;b&gt;.mp3</td>"
            "<td class=\"bytes\">100 B</td></tr>\n"
            "<tr class=\"even\"><td class=\"path\">notes.txt</td><td class=\"bytes\">250 B</td>"
            "</tr>\n<tr class=\"odd\"><td class=\"path\">cover.jpg</td></tr>\n</table>\n");
  EXPECT_NE(body.find("<li><strong>Files:</strong> 5</li>"), std::string::npos);
  const std::string singleBody = page("/stats.html?info_hash=" + hexOf(singleHash)).body;
  EXPECT_EQ(singleBody.find("Contents"), std::string::npos);
  EXPECT_NE(singleBody.find("href=\"http://files.example/t/single%2Etorrent\""), std::string::npos);
  // A file that is gone shows no contents.
  std::filesystem::remove(dir + "/album.torrent");
  EXPECT_EQ(page("/stats.html?info_hash=" + hexOf(albumHash)).body.find("Contents"),
            std::string::npos);
}

TEST_F(StatsPageTest, EditFormAskAndApply) {
  // Only the part of a tag setting before the bar is its name: the form offers Movies without the
  // image path.
  startSite({{"vorn_tag1", "Movies|/img/movies.png"}, {"vorn_tag2", "Music"}});
  addBeta();
  // Flag 2 is the global mark: it makes the form come up with the box checked, and the tag given
  // here is the selected option.
  setTag(kBeta, "Music", "", "", "", 2);
  EXPECT_EQ(between(stats("&torrent_edit=1"), "<hr>\n<h2>", "<p>File Information"),
            "<hr>\n<h2>Change Torrent Info</h2>\n<form method=\"get\" action=\"/stats.html\">\n"
            "<input name=\"info_hash\" type=hidden value=\"" +
                kBetaHex +
                "\">\n"
                "<p><input name=\"name\" type=text size=64 maxlength=128> New Name (&dagger;)</p>\n"
                "<p><input name=\"uploader\" type=text size=64 maxlength=32> New Uploader "
                "(&dagger;&Dagger;)</p>\n"
                "<p><input name=\"infolink\" type=text size=64 maxlength=128> New Info Link "
                "(&dagger;&Dagger;)</p>\n"
                "<p><select name=\"tag\">\n<option>Movies\n<option selected>Music\n"
                "</select> New Tag</p>\n"
                "<p><input name=\"global\" type=checkbox checked>Global Torrent (Announces are "
                "sent on linked trackers)</p>\n"
                "<input type=submit value=\"Change Info\">\n"
                "<p>&dagger; If this field is left blank, this value will remain unchanged.</p>\n"
                "<p>&Dagger; Type <u>REMOVE</u> to clear this value from the database.</p>\n"
                "</form>\n<hr>\n<p>File Information");
  // Visitors without the edit right get neither the form nor an edit.
  EXPECT_EQ(stats("&torrent_edit=1", kGuest).find("<form"), std::string::npos);
  EXPECT_NE(stats("&name=X&ok=1", kGuest).find("<p>File Information"), std::string::npos);
  // The visitor's ok=1 must not reach the stored entry. setTag created that entry above, so it can
  // be looked into, and only its name is absent.
  EXPECT_EQ(tracker().accounts().tags().getDict(kBeta)->getString("name"), nullptr);

  // The "&" inside the info link is sent as %26; otherwise b=2 would be read as a field of its
  // own.
  const std::string fields =
      "&name=New%20Name&tag=Movies&uploader=al&infolink=http%3A%2F%2Fx.example%2F%3Fa%3D1%26b%3D2"
      "&global=on";
  // Without ok=1 the page only asks. The YES link must carry every field again, encoded anew, plus
  // ok=1: the space comes back as "+" and the separators are escaped for HTML.
  EXPECT_EQ(stats(fields),
            kHead +
                "<p>Are you sure you want to change the torrent's info?</p>\n"
                "<p><a href=\"/stats.html?info_hash=" +
                kBetaHex +
                "&amp;name=New+Name&amp;uploader=al&amp;infolink=http%3A%2F%2Fx.example%2F%3Fa%3D1"
                "%26b%3D2&amp;tag=Movies&amp;global=on&amp;ok=1\">YES</a> | "
                "<a href=\"javascript:history.back()\">NO</a></p>\n" +
                kEnd);
  EXPECT_EQ(tracker().accounts().tags().getDict(kBeta)->getString("tag")->view(), "Music");

  EXPECT_EQ(stats(fields + "&ok=1"),
            kHead +
                "<ul>\n<li>Changed name to \"New Name\" (blank values mean no change).</li>\n"
                "<li>Changed tag to \"Movies\" (blank values mean no change).</li>\n"
                "<li>Changed uploader to \"al\" (blank values mean no change).</li>\n"
                "<li>Changed info link to \"http://x.example/?a=1&amp;b=2\" (blank values mean "
                "no change).</li>\n<li>Set global flag to \"TRUE\".</li>\n</ul>\n" +
                kEnd);
  const BDict& entry = *tracker().accounts().tags().getDict(kBeta);
  // The bencoded form compares the whole entry at once, so a stray key would show. The stored link
  // holds a bare "&", while the page above escaped it.
  EXPECT_EQ(encode(entry),
            "d5:flagsi2e8:infolink25:http://x.example/?a=1&b=2"
            "4:name8:New Name3:tag6:Movies8:uploader2:ale");
  ASSERT_NE(tracker().globalTorrents(), nullptr);
  EXPECT_NE(tracker().globalTorrents()->getItem(kBeta), nullptr);
  // The index shows the new name and the global mark from now on.
  const std::string index = page("/").body;
  EXPECT_NE(index.find(">New Name</a>"), std::string::npos);
  EXPECT_NE(index.find("Delete</a>][G]</td>"), std::string::npos);

  // Only the tag given: blank fields change nothing, an unchecked box clears the flag.
  stats("&tag=Music&ok=1");
  EXPECT_EQ(encode(*tracker().accounts().tags().getDict(kBeta)),
            "d5:flagsi0e8:infolink25:http://x.example/?a=1&b=2"
            "4:name8:New Name3:tag5:Music8:uploader2:ale");
  // REMOVE drops the uploader and info link keys from the entry. The blank name leaves New Name in
  // place, while the blank tag is stored as an empty string.
  EXPECT_NE(stats("&name=&tag=&uploader=REMOVE&infolink=REMOVE&ok=1")
                .find("<li>Set global flag to \"FALSE\".</li>"),
            std::string::npos);
  EXPECT_EQ(encode(*tracker().accounts().tags().getDict(kBeta)),
            "d5:flagsi0e4:name8:New Name3:tag0:e");
}

TEST_F(StatsPageTest, RefusalsAndMissingTorrents) {
  // No allowed list, and further down vorn_show_stats off, both refuse with 403 and an empty body,
  // even for a user with all rights. A lack of rights instead gives the page head with the denied
  // paragraph.
  startSite({}, false);
  HttpResponse response = statsResponse("");
  EXPECT_EQ(response.status, "403 Forbidden");
  EXPECT_EQ(response.body, "");
  startSite({{"vorn_show_stats", "0"}});
  response = statsResponse("");
  EXPECT_EQ(response.status, "403 Forbidden");
  EXPECT_EQ(response.body, "");

  startSite();
  addBeta();
  EXPECT_EQ(stats("", 0),
            kHead + "<p class=\"denied\">You are not authorized to view this page.</p>\n" + kEnd);
  // No hash, one that is too short and one with characters that are not hexadecimal: each gives
  // the head and the end with nothing between.
  for (const char* target : {"/stats.html", "/stats.html?info_hash=4242",
                             "/stats.html?info_hash=zz42424242424242424242424242424242424242"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(page(target, kGuest).body, kHead + kEnd);
  }
  // A torrent that is not listed: no file information, and progress against size 0.
  const std::string unknown = page("/stats.html?info_hash=" + hexOf(hashOf('U')), kGuest).body;
  EXPECT_EQ(unknown.find("File Information"), std::string::npos);
  // Drops only the listing and keeps the peers, so the leechers still get a table: .11 has 524288
  // bytes left of a size of 0.
  tracker().allowedTorrents()->delItem(kBeta);
  EXPECT_NE(stats("", kGuest).find("<td class=\"percent\">-524288 B (0%)</td>"), std::string::npos);
}

TEST_F(StatsPageTest, PayloadsComeOutEscaped) {
  const std::vector<std::string> payloads = {"<script>x</script>", "\"><img src=x onerror=1>",
                                             "javascript:alert(1)"};
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload);
    startSite({{"vorn_tag1", payload}, {"vorn_show_file_contents", "1"}});
    const std::string dir = file("torrents");
    std::filesystem::create_directories(dir);
    BDict info;
    info.setItem("name", BString(payload));
    BList& files = *info.setItem("files", BList()).asList();
    BDict entry;
    entry.setItem("length", BLong(1));
    BList& path = *entry.setItem("path", BList()).asList();
    path.addItem(BString(payload));
    files.addItem(std::move(entry));
    BDict torrent;
    torrent.setItem("comment", BString(payload));
    torrent.setItem("info", std::move(info));
    const std::string hex = hexOf(infoHashOf(torrent));
    encodeToFile(torrent, dir + "/x.torrent");
    // The file was written after the start, so the directory is scanned by hand to get the torrent
    // listed.
    tracker().parseAllowedDir();
    addPeer(infoHashOf(torrent), hashOf('p'), payload, 5);
    const std::string query = urlEncodeForm(payload);
    for (AccessFlags rights : {access::kAll, kGuest}) {
      // The order matters: with full rights the fourth target stores the payload as name, tag,
      // uploader and info link, so the index after it, and then the guest's requests, run with the
      // payload stored. The std::string around the last target is needed because a braced list in
      // a loop must have a single element type.
      for (const std::string& target :
           {"/stats.html?info_hash=" + hex + "&torrent_edit=1&sort=" + query,
            "/stats.html?info_hash=" + query,
            "/stats.html?info_hash=" + hex + "&name=" + query + "&tag=" + query +
                "&uploader=" + query + "&infolink=" + query + "&global=" + query,
            "/stats.html?info_hash=" + hex + "&name=" + query + "&tag=" + query +
                "&uploader=" + query + "&infolink=" + query + "&ok=1",
            std::string("/?sort=1")}) {
        SCOPED_TRACE(target);
        const std::string body = page(target, rights).body;
        // Looks for live markup and script links only, so the payload may still appear as plain
        // text, and the NO link with its history.back() does not count.
        EXPECT_FALSE(leaksPayload(body)) << body;
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::testing
