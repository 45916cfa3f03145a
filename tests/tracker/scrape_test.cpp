// "/scrape": counts per torrent, names from the allowed list, completed counts, the switch.
#include <gtest/gtest.h>

#include "tests/tracker/tracker_fixture.hpp"

namespace ostrel::testing {
namespace {

class ScrapeTest : public TrackerTest {};

const std::string kHash = hashOf('H');
const std::string kEmptyFlags = "5:flagsd20:min_request_intervali18000eee";

TEST_F(ScrapeTest, SwitchedOff) {
  start({{"vorn_allow_scrape", "0"}});
  HttpResponse response = get("/scrape");
  EXPECT_EQ(response.status, "403 Forbidden");
  EXPECT_TRUE(response.body.empty());
  EXPECT_TRUE(response.headers.isEmpty());
  EXPECT_EQ(tracker().counters().scrapes, 0u);
}

TEST_F(ScrapeTest, CountsNamesAndDownloads) {
  start({{"keep_dead", "1"}});
  get(announce(kHash, hashOf('a'), "", "0"), "10.0.0.1");
  get(announce(kHash, hashOf('b'), "", "0"), "10.0.0.2");
  get(announce(kHash, hashOf('c'), "&event=completed", "10"), "10.0.0.3");
  tracker().setTorrentValue(hashOf('D'), BDict());  // kept dead: no peers
  struct Row {
    const char* name;
    std::string target;
    std::string body;
  };
  const std::string entry = "20:" + kHash + "d8:completei2e10:downloadedi1e10:incompletei1ee";
  const std::vector<Row> rows = {
      {"all", "/scrape",
       "d5:filesd20:" + hashOf('D') + "d8:completei0e10:incompletei0ee" + entry + "e" +
           kEmptyFlags},
      {"one", "/scrape?info_hash=" + escaped(kHash), "d5:filesd" + entry + "e" + kEmptyFlags},
      {"unknown", "/scrape?info_hash=" + escaped(hashOf('Z')), "d5:filesde" + kEmptyFlags},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpResponse response = get(row.target);
    EXPECT_EQ(response.status, "200 OK");
    EXPECT_EQ(response.body, row.body);
  }
  EXPECT_EQ(tracker().counters().scrapes, 3u);
}

TEST_F(ScrapeTest, NameComesFromTheAllowedList) {
  start({{"allowed_dir", file("torrents")}, {"stats_file", ""}});
  BList torrent;
  for (const char* element : {"file.torrent", "Ubuntu ISO", "a", "b", "c", "d"}) {
    torrent.addItem(BString(element));
  }
  tracker().allowedTorrents()->setItem(kHash, std::move(torrent));
  get(announce(kHash, hashOf('a')));
  EXPECT_EQ(
      get("/scrape").body,
      "d5:filesd20:" + kHash + "d8:completei0e10:incompletei1e4:name10:Ubuntu ISOee" + kEmptyFlags);
}

}  // namespace
}  // namespace ostrel::testing
