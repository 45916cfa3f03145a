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

// A scrape of one info hash looks the torrent up instead of walking the table and writes its
// reply without building it; that reply must be exactly the torrent's part of the scrape of
// all, wherever the torrent sits among the keys and whatever its entry holds.
TEST_F(ScrapeTest, OneHashReplyIsItsEntryOfTheFullScrape) {
  start({{"keep_dead", "1"}, {"allowed_dir", file("torrents")}});
  // Every torrent is allowed; only 'M' has a full entry, and with it a name.
  for (char torrent : {'A', 'H', 'M', 'z'}) {
    BList allowed;
    for (const char* element : {"m.torrent", "Named", "a", "b", "c", "d"}) {
      allowed.addItem(BString(element));
      if (torrent != 'M' && allowed.size() == 2) break;
    }
    tracker().allowedTorrents()->setItem(hashOf(torrent), std::move(allowed));
    for (char peer : {'a', 'b', 'c'}) {
      const bool seeder = peer <= torrent % 3 + 'a';
      get(announce(hashOf(torrent), hashOf(peer), "", seeder ? "0" : "10"), "10.0.0.1");
    }
  }
  get(announce(hashOf('H'), hashOf('d'), "&event=completed", "0"));
  get(announce(hashOf('M'), hashOf('d'), "&event=completed", "0"));
  // Entries added behind the tracker's back move the torrents after them: where an announce
  // last found 'H', 'M' and 'z' in the table is now another torrent's place.
  tracker().setTorrentValue(hashOf('D'), BDict());           // kept dead: no peers
  tracker().setTorrentValue(hashOf('S'), BString("junk"));   // no torrent dictionary
  tracker().setTorrentValue(std::string(19, 'H'), BDict());  // a key one byte short of 'H'

  const BValue all = decode(get("/scrape").body);
  const BDict* allFiles = all.asDict()->getDict("files");
  ASSERT_NE(allFiles, nullptr);
  ASSERT_EQ(allFiles->size(), 6u);
  ASSERT_NE(allFiles->getDict(hashOf('H'))->getItem("downloaded"), nullptr);
  ASSERT_NE(allFiles->getDict(hashOf('M'))->getItem("name"), nullptr);
  ASSERT_NE(allFiles->getDict(hashOf('M'))->getItem("downloaded"), nullptr);
  struct Row {
    const char* name;
    std::string hash;
    bool listed;  // the scrape of all has an entry for it
  };
  const std::vector<Row> rows = {
      {"first key", hashOf('A'), true},
      {"with downloads", hashOf('H'), true},
      {"with a name and downloads", hashOf('M'), true},
      {"last key", hashOf('z'), true},
      {"dead torrent", hashOf('D'), true},
      {"short key", std::string(19, 'H'), true},
      {"no dictionary", hashOf('S'), false},
      {"prefix of a key", std::string(10, 'H'), false},
      {"longer than a key", hashOf('H') + "H", false},
      {"empty", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const BValue* entry = allFiles->getItem(row.hash);
    ASSERT_EQ(entry != nullptr, row.listed);
    BDict expected;
    BDict& files = *expected.setItem("files", BDict()).asDict();
    if (entry != nullptr) files.setItem(row.hash, entry->copy());
    expected.setItem("flags", all.asDict()->getItem("flags")->copy());
    HttpResponse response = get("/scrape?info_hash=" + escaped(row.hash));
    EXPECT_EQ(response.status, "200 OK");
    EXPECT_EQ(response.body, encode(expected));
  }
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
