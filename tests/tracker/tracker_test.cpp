// The tracker object: dispatch of requests, the periodic tasks, settings, unique peers.
#include <gtest/gtest.h>

#include "config/config_defaults.hpp"
#include "tests/tracker/tracker_fixture.hpp"

namespace ostrel::testing {
namespace {

// Drives a whole tracker object through the fixture and reads back what each request or timer tick
// left behind. Requests go in through get() or straight through serveGet() and servePost(), and
// the results are read from the response, the counters and the unique-peer map. Periodic work runs
// when a test calls update() or expireDownloaders(), and the time it sees is the fixture's clock_,
// which the tests move by hand. Page handlers have no state of their own, so the dispatch tests
// pass their findings through two file-level variables that must be reset before each check.
class DispatchTest : public TrackerTest {};

TEST_F(DispatchTest, PathsAreComparedExactly) {
  start();
  struct Row {
    const char* target;
    const char* status;
  };
  const std::vector<Row> rows = {
      {"/announce", "200 OK"},          {"/scrape", "200 OK"},
      {"/INDEX.HTML", "404 Not Found"}, {"/index.htm", "404 Not Found"},
      {"/filesx", "404 Not Found"},     {"/announcex", "404 Not Found"},
      {"/Announce", "404 Not Found"},   {"/nothing", "404 Not Found"},
  };
  // Running total that the tracker's own counter must match after each request, so a 404 has to
  // count as a GET just as a 200 does.
  std::uint32_t gets = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    HttpResponse response = get(row.target);
    EXPECT_EQ(response.status, row.status);
    if (std::string_view(row.status) != "200 OK") {
      EXPECT_TRUE(response.body.empty());
    }
    EXPECT_EQ(tracker().counters().gets, ++gets);
  }
}

TEST_F(DispatchTest, UnparsedParametersAndPosts) {
  start();
  HttpResponse response;
  // The null pointer stands for a query that could not be parsed. The request is answered with a
  // 500 and, unlike the 404s above, does not raise the GET counter.
  tracker().serveGet(response, "10.0.0.1", "/announce", nullptr, UserRecord{});
  EXPECT_EQ(response.status, "500 Server Error");
  EXPECT_EQ(tracker().counters().gets, 0u);

  BDict params;
  BList parts;
  HttpResponse post;
  // The query is present but the body parts are null, which is enough to fail the upload with a
  // 500.
  tracker().servePost(post, "10.0.0.1", "/upload.html", &params, nullptr, UserRecord{});
  EXPECT_EQ(post.status, "500 Server Error");
  HttpResponse elsewhere;
  // With both arguments present the path decides: "/announce" exists for GET only, so the POST
  // gets a 404.
  tracker().servePost(elsewhere, "10.0.0.1", "/announce", &params, &parts, UserRecord{});
  EXPECT_EQ(elsewhere.status, "404 Not Found");
}

// Which page the last dispatched request reached, and with which path.
Page lastPage = Page::kCount;
std::string lastPath;

// One instantiation per page gives each registration its own function, so the value left in
// lastPage shows which handler was picked and not merely that some handler ran.
template <Page page>
void recordPage(Tracker&, HttpResponse& response, const PageRequest& request) {
  lastPage = page;
  // Copied into an owned string because the test reads it after the request has gone.
  lastPath = std::string(request.path);
  response.body = "page";
}

TEST_F(DispatchTest, RegisteredPagesGetTheirPaths) {
  start();
  tracker().setPage(Page::kIndex, recordPage<Page::kIndex>);
  tracker().setPage(Page::kStats, recordPage<Page::kStats>);
  tracker().setPage(Page::kComments, recordPage<Page::kComments>);
  tracker().setPage(Page::kAdmin, recordPage<Page::kAdmin>);
  tracker().setPage(Page::kTorrent, recordPage<Page::kTorrent>);
  tracker().setPage(Page::kUpload, recordPage<Page::kUpload>);
  tracker().setPage(Page::kUsers, recordPage<Page::kUsers>);
  tracker().setPage(Page::kLogin, recordPage<Page::kLogin>);
  tracker().setPage(Page::kInfo, recordPage<Page::kInfo>);
  tracker().setPage(Page::kUploadPost, recordPage<Page::kUploadPost>);
  // "/signup.html" stays without a handler.
  const std::vector<std::pair<std::string, Page>> rows = {
      {"/", Page::kIndex},
      {"/index.html", Page::kIndex},
      {"/stats.html", Page::kStats},
      {"/comments.html", Page::kComments},
      {"/admin.html", Page::kAdmin},
      {"/torrent.html", Page::kTorrent},
      {"/upload.html", Page::kUpload},
      {"/users.html", Page::kUsers},
      {"/login.html", Page::kLogin},
      {"/info.html?x=1", Page::kInfo},
  };
  for (const auto& [target, page] : rows) {
    SCOPED_TRACE(target);
    // Back to a value that no handler records, so a request that reaches no page cannot pass on
    // the result of the row before.
    lastPage = Page::kCount;
    HttpResponse response = get(target);
    EXPECT_EQ(lastPage, page);
    EXPECT_EQ(response.body, "page");
  }
  // The last row asked for "/info.html?x=1"; the handler must see the path with the query cut off.
  EXPECT_EQ(lastPath, "/info.html");
  lastPage = Page::kCount;
  EXPECT_EQ(get("/signup.html").status, "404 Not Found");
  EXPECT_EQ(get("/index.html/").status, "404 Not Found");
  // Still the reset value, so neither of the two 404s above ran a handler.
  EXPECT_EQ(lastPage, Page::kCount);

  BDict params;
  BList parts;
  HttpResponse post;
  // The same path as the GET row for "/upload.html", but a POST goes to the separate kUploadPost
  // entry.
  tracker().servePost(post, "10.0.0.1", "/upload.html", &params, &parts, UserRecord{});
  EXPECT_EQ(lastPage, Page::kUploadPost);
  // A POST with an unparsable query still reaches the upload with no parameters.
  lastPage = Page::kCount;
  tracker().servePost(post, "10.0.0.1", "/upload.html", nullptr, &parts, UserRecord{});
  EXPECT_EQ(lastPage, Page::kUploadPost);
}

class PeriodicTest : public TrackerTest {};

TEST_F(PeriodicTest, TimersFollowTheirSettings) {
  // Set before start(), because the first deadlines are counted from the clock at that moment:
  // 1000 + 300 for the save and 1000 + 50 for the expiry.
  clock_ = 1000;
  start({{"save_dfile_interval", "300"}, {"downloader_timeout_interval", "50"}});
  // A reference, so the later checks see what update() changed without fetching the timers again.
  const TrackerTimers& timers = tracker().timers();
  EXPECT_EQ(timers.nextSave, 1300);
  EXPECT_EQ(timers.nextExpiry, 1050);
  EXPECT_EQ(timers.lastExpiry, 1);

  get(announce(hashOf('H'), hashOf('p')));
  // One second past the expiry deadline of 1050 but well before the save at 1300, so only the
  // expiry runs. The next deadline counts from the time of the run, 1051 + 50 = 1101, and not from
  // the missed 1050.
  clock_ = 1051;
  tracker().update();
  EXPECT_EQ(timers.nextExpiry, 1101);
  EXPECT_EQ(timers.lastExpiry, 1051);
  EXPECT_FALSE(std::filesystem::exists(file("dstate.vorn")));
  // Now the save is due as well, and its next deadline becomes 1301 + 300 = 1601.
  clock_ = 1301;
  tracker().update();
  EXPECT_EQ(timers.nextSave, 1601);
  // The nine bytes are the start of a bencoded dictionary whose first key is "peers" and whose
  // value is again a dictionary.
  EXPECT_EQ(readBytes(file("dstate.vorn")).substr(0, 9), "d5:peersd");
}

TEST_F(PeriodicTest, StaticTextsAndBansAreRefreshed) {
  writeBytes(file("header.html"), "<p>head</p>");
  // The line ends in CR LF, so the ban matches below only if both characters are dropped from the
  // address.
  writeBytes(file("bans.vorn"), "10.0.0.9\r\n");
  start({{"vorn_static_header", file("header.html")}, {"vorn_refresh_static_interval", "1"}});
  // The first refresh happens here. The interval of 1 is in minutes, so the next one is due about
  // 60 seconds later: 150 is too early and 162 is late enough.
  clock_ = 101;
  tracker().update();
  EXPECT_EQ(tracker().headerText(), "<p>head</p>");
  HttpResponse response;
  EXPECT_TRUE(tracker().isBanned(response, "10.0.0.9"));
  writeBytes(file("header.html"), "<p>new</p>");
  clock_ = 150;
  tracker().update();
  EXPECT_EQ(tracker().headerText(), "<p>head</p>");  // not due before a minute has passed
  clock_ = 162;
  tracker().update();
  EXPECT_EQ(tracker().headerText(), "<p>new</p>");
}

TEST_F(PeriodicTest, SaveSettingsWritesTheLiveValuesInOrder) {
  const std::string previous = std::filesystem::current_path().string();
  // The settings are written to "vorn.cfg" in the working directory, so the test moves into its
  // scratch directory first and moves back before any check can end it early.
  std::filesystem::current_path(scratch_.path());
  start({{"max_give", "33"}, {"keep_dead", "1"}});
  // With the loaded configuration emptied, the saved values can only come from the settings in
  // use.
  config().clear();
  tracker().saveSettings();
  std::filesystem::current_path(previous);
  Config saved;
  saved.load(file("vorn.cfg"));
  // Must stop the test on a mismatch, since the loop below indexes both lists with the same i.
  ASSERT_EQ(saved.entries().size(), kSavedSettingKeys.size());
  for (std::size_t i = 0; i < kSavedSettingKeys.size(); ++i) {
    EXPECT_EQ(saved.entries()[i].first, kSavedSettingKeys[i]);
  }
  EXPECT_EQ(saved.getString("max_give", ""), "33");
  EXPECT_EQ(saved.getString("keep_dead", ""), "1");
  EXPECT_EQ(saved.getString("vorn_realm", ""), globals().realm);
}

class UniquePeersTest : public TrackerTest {};

// The map counts peers per address over all torrents. Two announces give 2, each stop takes one
// off, and an address that falls to zero is removed instead of staying with a count of 0.
TEST_F(UniquePeersTest, OneAddressInTwoTorrents) {
  start();
  get(announce(hashOf('A'), hashOf('p')), "10.0.0.1");
  get(announce(hashOf('B'), hashOf('q')), "10.0.0.1");
  EXPECT_EQ(tracker().uniquePeers().at("10.0.0.1"), 2);
  get(announce(hashOf('A'), hashOf('p'), "&event=stopped"), "10.0.0.1");
  EXPECT_EQ(tracker().uniquePeers().at("10.0.0.1"), 1);
  get(announce(hashOf('B'), hashOf('q'), "&event=stopped"), "10.0.0.1");
  EXPECT_TRUE(tracker().uniquePeers().empty());
}

// Switching the counting off stops announces from touching the map, but the expiry pass builds it
// afresh from the peer table regardless.
TEST_F(UniquePeersTest, WithoutCountingTheExpiryPassStillRebuilds) {
  start({{"vorn_count_unique_peers", "0"}});
  get(announce(hashOf('A'), hashOf('p')), "10.0.0.1");
  EXPECT_TRUE(tracker().uniquePeers().empty());
  tracker().setPeerValue(hashOf('A'), hashOf('r'), BDict());  // a record without "ip"
  tracker().expireDownloaders();
  // The table holds two peer records, one of them without an address. That record must neither
  // break the rebuild nor add an entry.
  EXPECT_EQ(tracker().uniquePeers().size(), 1u);
}

}  // namespace
}  // namespace ostrel::testing
