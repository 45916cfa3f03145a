// The index page against its exact HTML: the whole page, each column, the sort codes, search,
// filter and paging, deletion, refusals, and payloads that must come out escaped.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.hpp"
#include "tests/web/page_test_support.hpp"

namespace ostrel::testing {
namespace {

// The letters ascend, so the peer table's order is Alpha, Beta, Gamma. The tests recognise an
// unsorted page by that order.
const std::string kAlpha = hashOf('A');
const std::string kBeta = hashOf('B');
const std::string kGamma = hashOf('C');
const std::string kAlphaHex = hexOf(kAlpha);
const std::string kBetaHex = hexOf(kBeta);
const std::string kGammaHex = hexOf(kGamma);

// Binary megabyte, so 3 * kMegabyte prints as "3.00 MB".
constexpr std::int64_t kMegabyte = 1048576;

// Fills a started site with three torrents whose seeders, leechers, sizes, dates and completed
// counts differ enough to tell the sort orders apart. Tests call startSite() first, then
// addThreeTorrents(), and compare the HTML of page(), either whole, by row, or through orderOf().
class IndexPageTest : public PageTest {
 protected:
  // Three torrents: Alpha without peers, Beta with 1 seeder and 4 leechers that lack a third
  // of its 3 MB on average, Gamma with 5 seeders. Newest first: Alpha, Gamma, Beta; the peer
  // table's order is Alpha, Beta, Gamma.
  void addThreeTorrents(bool listed = true) {
    if (listed) {
      addTorrent(kAlpha, "Alpha", "2024-03-20 18:45:10", 1000, 2);
      addTorrent(kBeta, "Beta", "2024-01-15 09:30:00", 3 * kMegabyte, 3, "",
                 "http://tracker.example/announce");
      addTorrent(kGamma, "Gamma", "2024-02-10 12:00:00", 2048, 1);
    } else {
      // Alpha has no peers, so without an allowed list it needs an empty entry in the peer table
      // to appear at all. The check keeps an existing entry from being overwritten.
      if (!tracker().hasTorrent(kAlpha)) tracker().setTorrentValue(kAlpha, BDict());
    }
    // Zero bytes left makes this peer a seeder.
    addPeer(kBeta, hashOf('s'), "10.1.2.3", 0);
    // The leechers lack 0.5, 1, 1 and 1.5 MB, together 4 MB, so the average is 1 MB or a third of
    // the 3 MB size. The seeder must stay out of the average: 4 MB over five peers would give
    // about 27% left instead of 33%.
    const std::int64_t lefts[] = {kMegabyte / 2, kMegabyte, kMegabyte, 3 * kMegabyte / 2};
    for (int p = 0; p < 4; ++p) {
      addPeer(kBeta, hashOf(static_cast<char>('1' + p)), "10.0.0.1" + std::to_string(p), lefts[p]);
    }
    for (char p = 'a'; p < 'f'; ++p) addPeer(kGamma, hashOf(p), "10.2.0.1", 0);
    // Gamma gets no count on purpose: a missing entry has to sort like zero.
    tracker().completed()->setItem(kAlpha, BLong(7));
    tracker().completed()->setItem(kBeta, BLong(2));
    // setItem() returns the stored value, so the two additions change the table itself. Empty
    // dictionaries are enough, because the index shows just the number of comments.
    BList& comments = *tracker().accounts().comments().setItem(kBeta, BList()).asList();
    comments.addItem(BDict());
    comments.addItem(BDict());
  }

  // The names (or for unlisted torrents the hashes) of the table's rows, in page order.
  static std::string orderOf(const std::string& body) {
    std::vector<std::pair<std::size_t, std::string>> found;
    // The search starts at the table, so a hash printed earlier on the page does not count as a
    // row.
    const std::size_t table = body.find("<table");
    // A readable marker, so that a page without a table fails with a clear difference.
    if (table == std::string::npos) return "<no table>";
    for (const auto& [hex, name] : {std::pair{kAlphaHex, "Alpha"}, std::pair{kBetaHex, "Beta"},
                                    std::pair{kGammaHex, "Gamma"}}) {
      // The hash is searched for rather than the name because it also appears in the rows of
      // unlisted torrents, which have no name column. A torrent that is not on the page is left
      // out of the result.
      const std::size_t at = body.find(hex, table);
      if (at != std::string::npos) found.emplace_back(at, name);
    }
    // The loop collects in the fixed order Alpha, Beta, Gamma; sorting by position turns that into
    // page order.
    std::sort(found.begin(), found.end());
    std::string order;
    for (const auto& [at, name] : found) order += (order.empty() ? "" : ",") + name;
    return order;
  }
};

// "<br>" and the "+" and "-" links of a column, with the page's own additions.
std::string sorts(int ascending, int descending, const std::string& extra = "") {
  // The extra text follows the code directly in both links, so it must bring its own separator.
  return "<br><a class=\"sort\" href=\"/index.html?sort=" + std::to_string(ascending) + extra +
         "\">+</a> <a class=\"sort\" href=\"/index.html?sort=" + std::to_string(descending) +
         extra + "\">-</a>";
}

TEST_F(IndexPageTest, WholePageForAVisitor) {
  startSite();
  addThreeTorrents();
  HttpResponse response = page("/", kGuest);
  EXPECT_EQ(response.status, "200 OK");
  EXPECT_EQ(response.headers.getString("Content-Type")->view(), "text/html; charset=iso-8859-1");
  const std::string stats = "<a class=\"stats\" href=\"/stats.html?info_hash=";
  const std::string download =
      "<td class=\"download\">[<a class=\"download\" "
      "href=\"/torrent.html?info_hash=";
  // Sort links pair a code n with n + 10 for descending order, such as 1 and 11 for the name. Rows
  // alternate between "odd" and "even". Counts are red at 0, yellow for the 1 and 4 here and green
  // at 5. Dates lose their year and seconds, and sizes below 1024 stay in bytes.
  EXPECT_EQ(
      response.body,
      "<html>\n<head><title>ostrel</title></head>\n<body>\n"
      "<p class=\"login1_index\">You are not logged in | <a href=\"/login.html\">Login</a> | "
      "<a href=\"/index.html\">Return to Tracker</a></p>\n"
      "<span class=\"torrent_table\">\n\n"
      "<p class=\"pagenum_top\">You are viewing page 1\n"
      "<span class=\"pagenavjumplink\">| <a href=\"#search\">Jump to Page Navigation and Torrent "
      "Search</a></span></p>\n"
      "<table summary=\"files\">\n"
      "<tr><th class=\"name\">Name" +
          sorts(1, 11) + "</th><th class=\"download\">Torrent</th>\n<th class=\"bytes\">Size" +
          sorts(5, 15) + "</th><th class=\"number\">Files" + sorts(6, 16) +
          "</th><th class=\"number\">Seed" + sorts(2, 12) + "</th><th class=\"number\">Peer" +
          sorts(3, 13) + "</th><th class=\"date\">Added" + sorts(4, 14) +
          "</th></tr>\n"
          "<tr class=\"odd\"><td class=\"name\">" +
          stats + kAlphaHex + "\">Alpha</a></td>" + download + kAlphaHex +
          "\">DL</a>]</td><td class=\"bytes\">1000 B</td><td class=\"number\">2</td>"
          "<td class=\"number_red\">0</td><td class=\"number_red\">0</td>"
          "<td class=\"date\">03-20 18:45</td></tr>\n"
          "<tr class=\"even\"><td class=\"name\">" +
          stats + kGammaHex + "\">Gamma</a></td>" + download + kGammaHex +
          "\">DL</a>]</td><td class=\"bytes\">2.00 KB</td><td class=\"number\">1</td>"
          "<td class=\"number_green\">5</td><td class=\"number_red\">0</td>"
          "<td class=\"date\">02-10 12:00</td></tr>\n"
          "<tr class=\"odd\"><td class=\"name\">" +
          stats + kBetaHex + "\">Beta</a></td>" + download + kBetaHex +
          "\">DL</a>]</td><td class=\"bytes\">3.00 MB</td><td class=\"number\">3</td>"
          "<td class=\"number_yellow\">1</td><td class=\"number_yellow\">4</td>"
          "<td class=\"date\">01-15 09:30</td></tr>\n"
          "</table>\n</span>\n<a name=\"search\"></a>\n"
          "<span class=\"search_index\"><form method=\"get\" action=\"/index.html\">\n"
          "<p>Torrent Search <input name=\"search\" type=text size=40> <a href=\"/index.html\">"
          "Clear Filter and Search Results</a></p>\n</form></span>\n"
          "<p class=\"pagenum_bottom\">Page:   1 </p>\n"
          "</body>\n</html>\n");
  // One request raises the view counter by exactly one.
  EXPECT_EQ(tracker().counters().indexViews, 1u);
}

TEST_F(IndexPageTest, ColumnsAndCells) {
  // The common base for the rows below. Sorting is off so that the headers are plain text without
  // links, and the first tag joins a name and an image with "|" while the second has a name alone.
  const Settings everyColumn = {{"vorn_show_info_hash", "1"},
                                {"vorn_allow_info_link", "1"},
                                {"vorn_allow_comments", "1"},
                                {"vorn_show_completed", "1"},
                                {"vorn_show_transferred", "1"},
                                {"vorn_show_min_left", "1"},
                                {"vorn_show_average_left", "1"},
                                {"vorn_show_max_left", "1"},
                                {"vorn_allow_sort", "0"},
                                {"vorn_tag1", "Movies|/img/movies.png"},
                                {"vorn_tag2", "Music"},
                                {"image_bar_fill", "/fill.png"},
                                {"image_bar_trans", "/trans.png"},
                                {"vorn_force_announce_url", "http://forced.example/announce"}};
  // The beta and alpha fields hold complete table rows. An empty alpha means that this row is not
  // checked.
  struct Row {
    const char* name;
    Settings settings;
    bool listed;
    AccessFlags rights;
    std::string header;
    std::string beta;
    std::string alpha;
  };
  const std::string hashCell = "<td class=\"hash\">";
  // Beta's total is 2 completed downloads of 3 MB, thus 6.00 MB; Alpha's is 7 * 1000 bytes, 6.8359
  // KB, cut and not rounded to 6.83. As progress, Beta shows 50%, 67% and 84%; as bytes left of
  // the size, 16%, 33% and 50%. The two bar images add up to 100 pixels. Alpha has no leechers,
  // hence "N/A". An unlisted torrent has no known size, so amounts left appear in bytes even with
  // progress switched on.
  const std::vector<Row> rows = {
      {"every_column_for_an_admin",
       {{"vorn_show_uploader", "1"}, {"vorn_external_torrent_dir", "http://files.example/t/"}},
       true,
       access::kAll,
       "<tr><th>Type</th><th class=\"hash\">Info Hash</th><th class=\"name\">Name</th>"
       "<th class=\"download\">Torrent</th>\n<th class=\"bytes\">Size</th>"
       "<th class=\"number\">Files</th><th class=\"number\">Seed</th><th class=\"number\">Peer</th>"
       "<th class=\"infolink\">Info</th><th class=\"number\">Notes</th><th "
       "class=\"date\">Added</th>"
       "<th class=\"number\">Done</th><th class=\"bytes\">Total</th>"
       "<th class=\"percent\">Min Progress</th><th class=\"percent\">Average Progress</th>"
       "<th class=\"percent\">Max Progress</th><th>Tracker</th><th class=\"name\">User</th>"
       "<th>Admin</th></tr>\n",
       "<tr class=\"odd\"><td><img src=\"/img/movies.png\"></td>" + hashCell + kBetaHex +
           "</td><td class=\"name\"><a class=\"stats\" href=\"/stats.html?info_hash=" + kBetaHex +
           "\">Beta</a></td><td class=\"download\">[<a class=\"download\" "
           "href=\"http://files.example/t/Beta%2Etorrent\">DL</a>]</td>"
           "<td class=\"bytes\">3.00 MB</td><td class=\"number\">3</td>"
           "<td class=\"number_yellow\">1</td><td class=\"number_yellow\">4</td>"
           "<td class=\"infolink\"><a target=\"_blank\" href=\"http://info.example/b?x=1&amp;y=2\">"
           "Link</a></td><td class=\"number\"><a href=\"/comments.html?info_hash=" +
           kBetaHex +
           "\">2</a></td><td class=\"date\">01-15 09:30</td><td class=\"number\">2</td>"
           "<td class=\"bytes\">6.00 MB</td><td class=\"percent\">50%</td>"
           "<td class=\"percent\">67%<br><img src=\"/fill.png\" width=67 height=8>"
           "<img src=\"/trans.png\" width=33 height=8></td><td class=\"percent\">84%</td>"
           "<td class=\"name\">[<a class=\"stats\" href=\"http://tracker.example/\">Tracker</a>]"
           "</td><td class=\"name\">bob</td><td>[<a href=\"/index.html?del=" +
           kBetaHex + "\">Delete</a>][G]</td></tr>\n",
       "<tr class=\"odd\"><td></td>" + hashCell + kAlphaHex +
           "</td><td class=\"name\"><a class=\"stats\" href=\"/stats.html?info_hash=" + kAlphaHex +
           "\">Alpha</a></td><td class=\"download\">[<a class=\"download\" "
           "href=\"http://files.example/t/Alpha%2Etorrent\">DL</a>]</td>"
           "<td class=\"bytes\">1000 B</td><td class=\"number\">2</td>"
           "<td class=\"number_red\">0</td><td class=\"number_red\">0</td>"
           "<td class=\"infolink\"></td><td class=\"number\"><a href=\"/comments.html?info_hash=" +
           kAlphaHex +
           "\">0</a></td><td class=\"date\">03-20 18:45</td><td class=\"number\">7</td>"
           "<td class=\"bytes\">6.83 KB</td><td class=\"percent\">N/A</td>"
           "<td class=\"percent\">N/A</td><td class=\"percent\">N/A</td>"
           "<td class=\"name\">[<a class=\"stats\" "
           "href=\"http://forced.example/\">Tracker</a>]</td>"
           "<td class=\"name\"></td><td>[<a href=\"/index.html?del=" +
           kAlphaHex + "\">Delete</a>][E]</td></tr>\n"},
      {"left_instead_of_progress_for_a_visitor",
       {{"vorn_show_left_as_progress", "0"}, {"vorn_show_info_hash", "0"}},
       true,
       kGuest,
       "<tr><th>Type</th><th class=\"name\">Name</th><th class=\"download\">Torrent</th>\n"
       "<th class=\"bytes\">Size</th><th class=\"number\">Files</th><th class=\"number\">Seed</th>"
       "<th class=\"number\">Peer</th><th class=\"infolink\">Info</th>"
       "<th class=\"number\">Notes</th><th class=\"date\">Added</th><th class=\"number\">Done</th>"
       "<th class=\"bytes\">Total</th><th class=\"percent\">Min Left</th>"
       "<th class=\"percent\">Average Left</th><th class=\"percent\">Max Left</th></tr>\n",
       "<tr class=\"odd\"><td><img src=\"/img/movies.png\"></td><td class=\"name\">"
       "<a class=\"stats\" href=\"/stats.html?info_hash=" +
           kBetaHex +
           "\">Beta</a></td><td class=\"download\">[<a class=\"download\" "
           "href=\"/torrent.html?info_hash=" +
           kBetaHex +
           "\">DL</a>]</td><td class=\"bytes\">3.00 MB</td><td class=\"number\">3</td>"
           "<td class=\"number_yellow\">1</td><td class=\"number_yellow\">4</td>"
           "<td class=\"infolink\"><a target=\"_blank\" href=\"http://info.example/b?x=1&amp;y=2\">"
           "Link</a></td><td class=\"number\"><a href=\"/comments.html?info_hash=" +
           kBetaHex +
           "\">2</a></td><td class=\"date\">01-15 09:30</td><td class=\"number\">2</td>"
           "<td class=\"bytes\">6.00 MB</td><td class=\"percent\">16%</td>"
           "<td class=\"percent\">33%<br><img src=\"/fill.png\" width=33 height=8>"
           "<img src=\"/trans.png\" width=67 height=8></td><td class=\"percent\">50%</td></tr>\n",
       ""},
      {"unlisted_torrents_show_bytes_left",
       {{"vorn_show_left_as_progress", "1"}},
       false,
       access::kAll,
       "<tr><th>Type</th><th class=\"hash\">Info Hash</th><th class=\"download\">Torrent</th>\n"
       "<th class=\"number\">Seed</th><th class=\"number\">Peer</th><th "
       "class=\"infolink\">Info</th>"
       "<th class=\"number\">Done</th><th class=\"percent\">Min Left</th>"
       "<th class=\"percent\">Average Left</th><th class=\"percent\">Max Left</th>"
       "<th>Tracker</th><th class=\"name\">User</th></tr>\n",
       "<tr class=\"even\"><td><img src=\"/img/movies.png\"></td>" + hashCell + kBetaHex +
           "</td><td class=\"download\">[<a class=\"download\" href=\"/torrent.html?info_hash=" +
           kBetaHex +
           "\">DL</a>]</td><td class=\"number_yellow\">1</td><td class=\"number_yellow\">4</td>"
           "<td class=\"infolink\"><a target=\"_blank\" href=\"http://info.example/b?x=1&amp;y=2\">"
           "Link</a></td><td class=\"number\">2</td><td class=\"percent\">512.00 KB</td>"
           "<td class=\"percent\">1.00 MB</td><td class=\"percent\">1.50 MB</td>"
           "<td class=\"name\">[<a class=\"stats\" href=\"http://forced.example/\">Tracker</a>]"
           "</td><td class=\"name\">bob</td></tr>\n",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Settings settings = everyColumn;
    // Appended last so that a row can override the base, for example to hide the info hash.
    settings.insert(settings.end(), row.settings.begin(), row.settings.end());
    startSite(settings, row.listed);
    addThreeTorrents(row.listed);
    setTag(kBeta, "Movies", "", "bob", "http://info.example/b?x=1&y=2", 2);
    setTag(kAlpha, "", "", "", "http://", 1);
    const std::string body = page("/index.html", row.rights).body;
    // The header is the one row whose tag has no class attribute, so the plain "<tr>" finds it.
    EXPECT_EQ(between(body, "<tr>", "</tr>\n"), row.header);
    // Beta's tracker link is built from its own announce URL and leads to the root of that host.
    // Alpha, which has none, falls back to the forced URL, and so does an unlisted torrent.
    EXPECT_EQ(rowWith(body, kBetaHex), row.beta);
    if (!row.alpha.empty()) {
      EXPECT_EQ(rowWith(body, kAlphaHex), row.alpha);
    }
  }
}

TEST_F(IndexPageTest, SortCodes) {
  struct Row {
    const char* target;
    Settings settings;
    const char* order;
  };
  // Turns on the columns behind codes 7 to 10, because a code whose column is hidden does not
  // sort. The info hash column is on as well.
  const Settings shown = {{"vorn_allow_comments", "1"},
                          {"vorn_show_average_left", "1"},
                          {"vorn_show_completed", "1"},
                          {"vorn_show_transferred", "1"},
                          {"vorn_show_info_hash", "1"}};
  // Codes outside 1 to 20, or not numeric, fall back to newest first. Equal values keep Alpha
  // before Gamma in both directions: by leechers, 3 gives "Alpha,Gamma,Beta" and 13 gives
  // "Beta,Alpha,Gamma", which is not a plain reversal. A hidden column leaves the peer table's
  // order, while switching sorting off still gives newest first.
  const std::vector<Row> rows = {
      {"/", {}, "Alpha,Gamma,Beta"},  // newest first
      {"/?sort=0", {}, "Alpha,Gamma,Beta"},
      {"/?sort=21", {}, "Alpha,Gamma,Beta"},
      {"/?sort=abc", {}, "Alpha,Gamma,Beta"},
      {"/?sort=1", {}, "Alpha,Beta,Gamma"},
      {"/?sort=11", {}, "Gamma,Beta,Alpha"},
      {"/?sort=2", {}, "Alpha,Beta,Gamma"},
      {"/?sort=12", {}, "Gamma,Beta,Alpha"},
      {"/?sort=3", {}, "Alpha,Gamma,Beta"},
      {"/?sort=13", {}, "Beta,Alpha,Gamma"},
      {"/?sort=4", {}, "Beta,Gamma,Alpha"},
      {"/?sort=14", {}, "Alpha,Gamma,Beta"},
      {"/?sort=5", {}, "Alpha,Gamma,Beta"},
      {"/?sort=15", {}, "Beta,Gamma,Alpha"},
      {"/?sort=6", {}, "Gamma,Alpha,Beta"},
      {"/?sort=16", {}, "Beta,Alpha,Gamma"},
      {"/?sort=7", {}, "Alpha,Gamma,Beta"},
      {"/?sort=17", {}, "Beta,Alpha,Gamma"},
      {"/?sort=8", {}, "Beta,Alpha,Gamma"},  // progress ascending: most left first
      {"/?sort=18", {}, "Alpha,Gamma,Beta"},
      {"/?sort=8", {{"vorn_show_left_as_progress", "0"}}, "Alpha,Gamma,Beta"},
      {"/?sort=18", {{"vorn_show_left_as_progress", "0"}}, "Beta,Alpha,Gamma"},
      {"/?sort=9", {}, "Gamma,Beta,Alpha"},
      {"/?sort=19", {}, "Alpha,Beta,Gamma"},
      {"/?sort=10", {}, "Gamma,Alpha,Beta"},
      {"/?sort=20", {}, "Beta,Alpha,Gamma"},
      // A code whose column is hidden, or sorting switched off.
      {"/?sort=5", {{"vorn_show_size", "0"}}, "Alpha,Beta,Gamma"},
      {"/?sort=1", {{"show_names", "0"}}, "Alpha,Beta,Gamma"},
      {"/?sort=9", {{"vorn_show_completed", "0"}}, "Alpha,Beta,Gamma"},
      {"/?sort=1", {{"vorn_allow_sort", "0"}}, "Alpha,Gamma,Beta"},
      {"/", {{"vorn_show_added", "0"}}, "Alpha,Beta,Gamma"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    Settings settings = shown;
    // Row settings come after the common ones, so a row can hide the very column it sorts by.
    settings.insert(settings.end(), row.settings.begin(), row.settings.end());
    startSite(settings);
    addThreeTorrents();
    EXPECT_EQ(orderOf(page(row.target, kGuest).body), row.order);
  }
}

// A row's cells do not depend on the order: the seeder sort once showed every torrent's
// average with a size of 0.
TEST_F(IndexPageTest, RowsReadTheSameInEveryOrder) {
  // The comments column is not switched on, so codes 7 and 17 exercise the unsorted order as well.
  startSite({{"vorn_show_min_left", "1"},
             {"vorn_show_average_left", "1"},
             {"vorn_show_max_left", "1"},
             {"vorn_show_completed", "1"},
             {"vorn_show_transferred", "1"}});
  addThreeTorrents();
  // Cuts off the opening row tag, since its "odd" or "even" class depends on the position and
  // would differ between orders. std::min() turns a missing "<td" into an empty result instead of
  // an exception from substr().
  const auto cellsOf = [](const std::string& body) {
    const std::string row = rowWith(body, ">Beta</a>");
    return row.substr(std::min(row.size(), row.find("<td")));
  };
  const std::string cells = cellsOf(page("/", kGuest).body);
  // Makes sure that the reference really is Beta's row with its 67% average; two empty texts would
  // otherwise compare equal below.
  EXPECT_NE(cells.find("<td class=\"percent\">67%"), std::string::npos) << cells;
  for (int code = 1; code <= 20; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(cellsOf(page("/?sort=" + std::to_string(code), kGuest).body), cells);
  }
}

// Peers that come and go through announces: the counts and the orders follow them.
TEST_F(IndexPageTest, CountsFollowAnnounces) {
  startSite();
  addTorrent(kAlpha, "Alpha", "2024-03-20 18:45:10", 1000, 1);
  addTorrent(kBeta, "Beta", "2024-01-15 09:30:00", 1000, 1);
  // Without extra parameters a peer reports 0 bytes left and counts as a seeder; with an event it
  // reports 500 and counts as a leecher.
  const auto announceTo = [this](const std::string& hash, char peer, const std::string& extra) {
    page(announce(hash, hashOf(peer), extra, extra.empty() ? "0" : "500"));
  };
  for (char peer : {'a', 'b', 'c'}) announceTo(kBeta, peer, "");
  // Alpha gets one leecher and Beta three seeders, so the seeder and leecher orders are opposite
  // and cannot be mistaken for each other.
  announceTo(kAlpha, 'd', "&event=started");
  EXPECT_EQ(orderOf(page("/?sort=12", kGuest).body), "Beta,Alpha");
  EXPECT_EQ(orderOf(page("/?sort=13", kGuest).body), "Alpha,Beta");
  const std::string beta = rowWith(page("/", kGuest).body, ">Beta</a>");
  EXPECT_NE(beta.find("<td class=\"number_yellow\">3</td><td class=\"number_red\">0</td>"),
            std::string::npos)
      << beta;
  // These peers joined as seeders but stop while reporting 500 bytes left. The seeder count must
  // still fall to 0, or Beta would stay ahead of Alpha in the next check.
  for (char peer : {'a', 'b', 'c'}) announceTo(kBeta, peer, "&event=stopped");
  announceTo(kAlpha, 'e', "");
  EXPECT_EQ(orderOf(page("/?sort=12", kGuest).body), "Alpha,Beta");
  // Peer "e" is a seeder and joins the leecher "d", so both counts of Alpha are 1.
  const std::string alpha = rowWith(page("/", kGuest).body, ">Alpha</a>");
  EXPECT_NE(alpha.find("<td class=\"number_yellow\">1</td><td class=\"number_yellow\">1</td>"),
            std::string::npos)
      << alpha;
}

// Completed counts read back from the statistics file are 64-bit integers, and an entry's size
// and file count may come in either width: every sort order and every cell read them alike.
TEST_F(IndexPageTest, IntegersOfEitherWidthReadAlike) {
  // The completed and transferred columns are on because both are computed from the counts whose
  // width changes below.
  startSite({{"vorn_show_completed", "1"}, {"vorn_show_transferred", "1"}});
  addThreeTorrents();
  std::vector<std::string> pages;
  // Index n holds the page for sort code n, including 0 for the default order, so the second loop
  // can compare page by page.
  for (int sort = 0; sort <= 20; ++sort)
    pages.push_back(page("/?sort=" + std::to_string(sort)).body);
  // The other width of every integer the page reads from these tables.
  for (const std::string& hash : {kAlpha, kBeta, kGamma}) {
    BList& entry = *tracker().allowedTorrents()->getList(hash);
    std::int64_t size = 0;
    std::int64_t files = 0;
    // getInteger() reads the value whichever width it has; the values are needed here to write
    // them back in the other one.
    ASSERT_TRUE(entry[3].getInteger(size) && entry[4].getInteger(files));
    // The cast loses nothing, because the largest size used is 3 MB.
    entry[3] = BInt(static_cast<std::int32_t>(size));
    entry[4] = BLong(files);
    std::int64_t completed = 0;
    // Gamma has no completed count and must stay without one, so just existing entries are
    // rewritten.
    if (tracker().completed()->getInteger(hash, completed)) {
      tracker().completed()->setItem(hash, BInt(static_cast<std::int32_t>(completed)));
    }
  }
  for (int sort = 0; sort <= 20; ++sort) {
    SCOPED_TRACE(sort);
    EXPECT_EQ(page("/?sort=" + std::to_string(sort)).body, pages[static_cast<std::size_t>(sort)]);
  }
  // Equal pages alone would not show that the count was read at all, so the 7 is checked in one of
  // them.
  const std::string alpha = rowWith(pages[0], ">Alpha</a>");
  EXPECT_NE(alpha.find("<td class=\"number\">7</td>"), std::string::npos) << alpha;
}

TEST_F(IndexPageTest, UnlistedTorrentsSortByBytesLeft) {
  // Without sizes there is no progress to sort by, so ascending means fewest bytes left first and
  // Beta comes last, the opposite of the listed case. Code 4 has no date column here and leaves
  // the peer table's order.
  for (const auto& [target, order] :
       {std::pair{"/?sort=8", "Alpha,Gamma,Beta"}, std::pair{"/?sort=18", "Beta,Alpha,Gamma"},
        std::pair{"/?sort=4", "Alpha,Beta,Gamma"}}) {
    SCOPED_TRACE(target);
    startSite({{"vorn_show_average_left", "1"}, {"vorn_show_info_hash", "1"}}, false);
    addThreeTorrents(false);
    EXPECT_EQ(orderOf(page(target, kGuest).body), order);
  }
}

TEST_F(IndexPageTest, FilterBar) {
  struct Row {
    const char* name;
    const char* mouseovers;
    const char* target;
    std::string bar;
  };
  const std::string clear =
      "<p align=\"center\"><p class=\"clearfilter\"><a href=\"/index.html\">Clear Filter and "
      "Search Results</a></p>\n";
  // The links replace the current filter but carry sort and search along, so "a%20b" is decoded
  // and written again as "a+b". A tag with an image becomes a picture, one without becomes text.
  // "New & Old" needs two encodings: "%26" in the URL and "&amp;" in the visible name. The mouse
  // handlers are named after the tag and belong to the picture alone.
  const std::vector<Row> rows = {
      {"plain", "0", "/",
       clear + "<a href=\"/index.html?filter=Movies\"><img src=\"/img/movies.png\" border=\"0\" "
               "title=\"Movies\" name=\"Movies\"></a> <span class=\"pipe\">|</span> "
               "<a href=\"/index.html?filter=New+%26+Old\">New &amp; Old</a></p>\n"},
      {"with_sort_and_search", "0", "/?filter=Movies&sort=2&search=a%20b",
       clear +
           "<a href=\"/index.html?filter=Movies&amp;sort=2&amp;search=a+b\"><img "
           "src=\"/img/movies.png\" border=\"0\" title=\"Movies\" name=\"Movies\"></a> "
           "<span class=\"pipe\">|</span> <a href=\"/index.html?filter=New+%26+Old&amp;sort=2&amp;"
           "search=a+b\">New &amp; Old</a></p>\n"},
      {"mouseovers", "1", "/",
       clear + "<a href=\"/index.html?filter=Movies\"><img src=\"/img/movies.png\" border=\"0\" "
               "title=\"Movies\" name=\"Movies\" onMouseOver=\"hoverOnMovies()\" "
               "onMouseOut=\"hoverOffMovies()\"; return true></a> <span class=\"pipe\">|</span> "
               "<a href=\"/index.html?filter=New+%26+Old\">New &amp; Old</a></p>\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    startSite({{"vorn_tag1", "Movies|/img/movies.png"},
               {"vorn_tag2", "New & Old"},
               {"halvo_use_mouseovers", row.mouseovers}});
    addThreeTorrents();
    // The bar contains an earlier "</p>" after its first link, so the end marker includes the
    // start of the following paragraph. The result includes that marker, hence the added text.
    EXPECT_EQ(between(page(row.target).body, "<p align=\"center\">", "</p>\n<p class="),
              row.bar + "<p class=");
  }
}

// Uses five torrents without peers whose names, dates and hashes all follow one digit, so a page
// can be described by a few digits: "54" means Item 5, then Item 4. Its tests call addItems()
// first, then request a page and read the rows with namesOf().
class IndexListTest : public IndexPageTest {
 protected:
  // Items 1 to 5, Item 5 the newest; items 2 and 4 are tagged Music, the others Movies.
  void addItems(const Settings& settings) {
    Settings all = {{"vorn_tag1", "Movies"}, {"vorn_tag2", "Music"}};
    // Appended last so that a caller's settings take precedence over the two tags.
    all.insert(all.end(), settings.begin(), settings.end());
    startSite(all);
    for (char i = '1'; i <= '5'; ++i) {
      const std::string hash = hashOf(i);
      // The digit is also the day, so newest first means 5 down to 1.
      addTorrent(hash, std::string("Item ") + i, std::string("2024-01-0") + i + " 00:00:00", 10, 1);
      setTag(hash, i == '2' || i == '4' ? "Music" : "Movies");
    }
  }

  static std::string namesOf(const std::string& body) {
    std::string names;
    for (std::size_t at = body.find("\">Item "); at != std::string::npos;
         at = body.find("\">Item ", at + 1)) {
      // The search text is 7 characters long, so the next one is the item's digit.
      names += body.substr(at + 7, 1);
    }
    return names;
  }
};

TEST_F(IndexListTest, SearchFilterAndPages) {
  struct Row {
    const char* target;
    const char* perPage;
    const char* names;
    std::string top;
    std::string bottom;
  };
  const std::string top = "<p class=\"pagenum_top\">You are viewing page ";
  const std::vector<Row> rows = {
      {"/", "2", "54", top + "1\n",
       "Page:   1 | <a href=\"/index.html?page=1\">2</a> | <a href=\"/index.html?page=2\">3</a> "
       "</p>\n"},
      {"/?page=1", "2", "32", top + "2\n",
       "Page:   <a href=\"/index.html?page=0\">1</a> | 2 | <a href=\"/index.html?page=2\">3</a> "
       "</p>\n"},
      {"/?page=2", "2", "1", top + "3\n",
       "Page:   <a href=\"/index.html?page=0\">1</a> | <a href=\"/index.html?page=1\">2</a> | 3 "
       "</p>\n"},
      // Past the last page: no rows, the real pages are still listed.
      {"/?page=7", "2", "", top + "8\n",
       "Page:   <a href=\"/index.html?page=0\">1</a> | <a href=\"/index.html?page=1\">2</a> | "
       "<a href=\"/index.html?page=2\">3</a> </p>\n"},
      {"/?page=x", "2", "54", top + "1\n", "Page:   1 | "},
      {"/?filter=Music&sort=1", "1", "2", top + "1\n",
       "Page:   1 | <a href=\"/index.html?page=1&amp;sort=1&amp;filter=Music\">2</a> </p>\n"},
      {"/?search=ITEM%203", "2", "3", top + "1\n", "Page:   1 </p>\n"},
      {"/?search=item&filter=Movies&sort=11", "2", "53", top + "1\n",
       "Page:   1 | <a href=\"/index.html?page=1&amp;sort=11&amp;search=item&amp;filter=Movies\">"
       "2</a> </p>\n"},
      {"/?search=nothing", "2", "", top + "1\n", "Page:  </p>\n"},
      {"/", "0", "54321", "<none>", "<none>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    addItems({{"vorn_per_page", row.perPage}});
    const std::string body = page(row.target).body;
    EXPECT_EQ(namesOf(body), row.names);
    EXPECT_EQ(between(body, top, "\n"), row.top);
    const std::string bottom = between(body, "Page:  ", "</p>\n");
    // Compares just the beginning, because one row states no more than the start of its page bar.
    EXPECT_EQ(bottom.substr(0, row.bottom.size()), row.bottom);
  }
}

TEST_F(IndexListTest, SearchNoticeAndForm) {
  addItems({});
  // The decoded search contains a quote and the filter a "<", so both must be escaped, the filter
  // inside an attribute. The filter matches no tag but is still carried on.
  const std::string body = page("/?search=It%22em&sort=3&filter=Mu%3Csic").body;
  EXPECT_EQ(between(body, "<p class=\"search_results\">", "\n"),
            "<p class=\"search_results\">Search results for \"It&quot;em\".</p>\n");
  // Submitting a GET form replaces the query, so sort and filter travel as hidden fields;
  // otherwise a new search would lose them. The old search text is not put back into its field.
  EXPECT_EQ(between(body, "<span class=\"search_index\">", "</span>\n"),
            "<span class=\"search_index\"><form method=\"get\" action=\"/index.html\">\n"
            "<input name=\"sort\" type=hidden value=\"3\">\n"
            "<input name=\"filter\" type=hidden value=\"Mu&lt;sic\">\n"
            "<p>Torrent Search <input name=\"search\" type=text size=40> <a href=\"/index.html\">"
            "Clear Filter and Search Results</a></p>\n</form></span>\n");
  // An empty search still gives the notice; searching off gives neither notice nor form.
  EXPECT_NE(page("/?search=").body.find("Search results for \"\"."), std::string::npos);
  addItems({{"vorn_allow_search", "0"}});
  const std::string off = page("/?search=Item").body;
  EXPECT_EQ(off.find("search_results"), std::string::npos);
  EXPECT_EQ(off.find("<form"), std::string::npos);
}

TEST_F(IndexPageTest, EmptyPeerTableStaticTextsAndRefusals) {
  // Both files exist before refreshStatic() is called, which takes their text into the pages.
  writeBytes(file("header.html"), "<div>HEADER</div>\n");
  writeBytes(file("footer.html"), "<div>FOOTER</div>\n");
  startSite(
      {{"vorn_static_header", file("header.html")}, {"vorn_static_footer", file("footer.html")}});
  tracker().refreshStatic();
  const std::string head =
      "<html>\n<head><title>ostrel</title></head>\n<body>\n"
      "<p class=\"login2_index\">Logged in as: <span class=\"username\">al&lt;ice&gt;</span> | "
      "<a href=\"/login.html?logout=1\">Logout</a> | "
      "<a href=\"/index.html\">Return to Tracker</a></p>\n";
  // With nothing tracked yet, the static header is shown but the footer is not. The login contains
  // a "<" and has to be escaped in the login line.
  EXPECT_EQ(page("/index.html", access::kAll, "al<ice>").body,
            head +
                "<div>HEADER</div>\n<span class=\"torrent_table\">\n\n"
                "<p>Not tracking any files yet!</p>\n</span>\n</body>\n</html>\n");
  // A refused user sees the login line and the message, but neither static text.
  EXPECT_EQ(page("/", 0, "al<ice>").body,
            head +
                "<p class=\"denied\">You are not authorized to view this page.</p>\n"
                "</body>\n</html>\n");
  // The signup right does not allow viewing; it changes the refusal into one with a link to the
  // signup page.
  EXPECT_EQ(page("/", access::kSignup, "al<ice>").body,
            head +
                "<p class=\"denied\">You are not authorized to view this page. Click "
                "<a href=\"/signup.html\">here</a> to sign up for an account!</p>\n"
                "</body>\n</html>\n");
  addThreeTorrents();
  const std::string body = page("/", access::kAll, "al<ice>").body;
  // The header must begin exactly where the login part ends, so its position equals the length of
  // that part.
  EXPECT_EQ(body.find("<div>HEADER</div>\n<span class=\"torrent_table\">"), head.size());
  EXPECT_NE(body.find("</form></span>\n<p class=\"pagenum_bottom\">Page:   1 </p>\n"
                      "<div>FOOTER</div>\n</body>"),
            std::string::npos);
}

TEST_F(IndexPageTest, Deletion) {
  const std::string end = "</body>\n</html>\n";
  const std::string betaFile = file("torrents") + "/Beta.torrent";
  // Run again before a further deletion, because a confirmed one takes away Beta's file, its entry
  // and its tag. The directories and the file are created before any request looks for them.
  const auto prepare = [&](const Settings& settings) {
    startSite(settings);
    std::filesystem::create_directories(file("torrents"));
    std::filesystem::create_directories(file("archive"));
    writeBytes(betaFile, "d4:infod4:name4:Betaee");
    addThreeTorrents();
    setTag(kBeta, "Movies");
  };
  prepare({});
  // Invalid hashes are reported; nothing changes.
  for (const char* del : {"4242", "zz42424242424242424242424242424242424242"}) {
    SCOPED_TRACE(del);
    const std::string body = page(std::string("/?del=") + del).body;
    EXPECT_NE(body.find(std::string("<p>Unable to delete torrent ") + del +
                        ". The info hash is invalid. Click <a href=\"/index.html\">here</a> to "
                        "return to the tracker.</p>\n" +
                        end),
              std::string::npos);
  }
  // Without "ok=1" the page only asks.
  std::string body = page("/?del=" + kBetaHex).body;
  // The first request changes nothing and offers a link that repeats it with "ok=1", so a single
  // click on "Delete" cannot remove a torrent.
  EXPECT_NE(
      body.find("<p>Are you sure you want to delete the torrent " + kBetaHex +
                "?</p>\n<p><a href=\"/index.html?del=" + kBetaHex +
                "&amp;ok=1\">YES</a>\n | <a href=\"javascript:history.back()\">NO</a></p>\n" + end),
      std::string::npos);
  EXPECT_TRUE(tracker().hasTorrent(kBeta));
  // A visitor without the edit right gets the list, and nothing is deleted.
  body = page("/?del=" + kBetaHex + "&ok=1", kGuest).body;
  EXPECT_NE(body.find("<table summary=\"files\">"), std::string::npos);
  // "ok=1" does not replace the edit right; the request is treated as a normal visit to the list.
  EXPECT_NE(tracker().allowedTorrents()->getItem(kBeta), nullptr);
  // Confirmed: the file goes, and so do the entry, the peers and the tag entry.
  body = page("/?del=" + kBetaHex + "&ok=1").body;
  EXPECT_NE(body.find("<p>Deleted torrent " + kBetaHex +
                      ".</p>\n<p><a href=\"/index.html\">Return to Tracker</a></p>\n" + end),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(betaFile));
  EXPECT_EQ(tracker().allowedTorrents()->getItem(kBeta), nullptr);
  EXPECT_FALSE(tracker().hasTorrent(kBeta));
  // prepare() set this tag, so its absence shows that the deletion removed it.
  EXPECT_EQ(tracker().accounts().tags().getItem(kBeta), nullptr);
  // The completed count is the one record of the torrent that outlives the deletion.
  EXPECT_NE(tracker().completed()->getItem(kBeta), nullptr);
  // With an archive directory the file is moved there.
  prepare({{"vorn_archive_dir", file("archive")}});
  page("/?del=" + kBetaHex + "&ok=1");
  EXPECT_FALSE(std::filesystem::exists(betaFile));
  // The file keeps its name in the archive directory.
  EXPECT_TRUE(std::filesystem::exists(file("archive") + "/Beta.torrent"));
  // Without an allowed list nothing is deleted and the list follows.
  startSite({}, false);
  addThreeTorrents(false);
  body = page("/?del=" + kBetaHex + "&ok=1").body;
  // Deleting works through the allowed list, so a torrent known just from its peers stays, and the
  // page shows the list as if "del" were absent.
  EXPECT_EQ(body.find("Deleted torrent"), std::string::npos);
  EXPECT_NE(body.find("<table summary=\"files\">"), std::string::npos);
  EXPECT_TRUE(tracker().hasTorrent(kBeta));
}

TEST_F(IndexPageTest, PayloadsComeOutEscaped) {
  const std::vector<std::string> payloads = {"<script>x</script>", "\"><img src=x onerror=1>",
                                             "javascript:alert(1)",
                                             "http://x/\"><script>x</script>"};
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload);
    startSite({{"vorn_tag1", payload},
               {"vorn_tag2", "Music|/music.png"},
               {"vorn_show_uploader", "1"},
               {"vorn_allow_info_link", "1"},
               {"vorn_external_torrent_dir", "http://files.example/"},
               {"halvo_use_mouseovers", "1"}});
    addThreeTorrents();
    // Added after the three standard torrents so that it takes the place of Alpha's entry, with
    // the payload in its text fields.
    addTorrent(kAlpha, payload, "2024-03-20 18:45:10", 1000, 2, payload, payload, payload);
    // Beta's tag fields carry the payload too, while Gamma keeps a normal tag with an image, so
    // both kinds of type cell appear on the page.
    setTag(kBeta, payload, payload, payload, payload, 2);
    setTag(kGamma, "Music");
    const std::string query = urlEncodeForm(payload);
    // Sends the payload through each parameter alone and then through several at once, because
    // combined values are repeated in the sort, filter and page links.
    for (const std::string& target :
         {"/?search=" + query, "/?filter=" + query, "/?sort=" + query, "/?del=" + query,
          "/?search=" + query + "&filter=" + query + "&sort=" + query + "&page=" + query}) {
      SCOPED_TRACE(target);
      const std::string body = page(target).body;
      EXPECT_FALSE(leaksPayload(body)) << body;
    }
  }
}

}  // namespace
}  // namespace ostrel::testing
