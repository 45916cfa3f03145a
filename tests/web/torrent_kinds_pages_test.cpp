// The pages of a hybrid torrent: one row on the index with both swarms counted, one statistics
// page and one download reachable by either hash, and an upload listed once.
#include <gtest/gtest.h>

#include "bencode/bcodec.hpp"
#include "tests/web/page_request_support.hpp"
#include "tests/web/page_test_support.hpp"
#include "util/file_util.hpp"

namespace ostrel::testing {
namespace {

const std::string kKinds = std::string(OSTREL_TEST_DATA_DIR) + "/tracker/torrent-kinds/";
const std::string kHybrid = hexToHash("1c519967ddc2ed3e877031cb66ea24d067651d43");
// The hybrid's v2 hash cut to 20 bytes.
const std::string kHybridV2 = hexToHash("172f755867abbca84de0942072dd7e8044a45ee0");
const std::string kV2 = hexToHash("d56f79d776e8fa3914fe4366f4100fa55120dc7c");

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++n;
  }
  return n;
}

class TorrentKindsPagesTest : public PageTest {
 protected:
  // A directory `name` of the scratch directory holding the named fixtures; its path.
  std::string directory(const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& files = {}) {
    const std::string path = file(name);
    std::filesystem::create_directories(path);
    for (const auto& [fileName, fixture] : files) {
      std::filesystem::copy_file(kKinds + fixture, path + "/" + fileName,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    return path;
  }

  // The hybrid and the v2 multi-file fixtures in the allowed directory, and peers in each of
  // the hybrid's swarms: a v1 seeder, a v2 seeder and a v2 leecher; completed 1 and 2.
  void startWithSwarms(const Settings& extra = {}) {
    const std::string dir = directory("torrents", {{"hybrid.torrent", "hybrid-multi.torrent"},
                                                   {"v2.torrent", "v2-multi.torrent"}});
    Settings settings = {{"allowed_dir", dir}, {"vorn_show_completed", "1"}, {"keep_dead", "1"}};
    settings.insert(settings.end(), extra.begin(), extra.end());
    startSite(settings);
    addPeer(kHybrid, hashOf('a'), "10.0.0.1", 0);
    addPeer(kHybridV2, hashOf('b'), "10.0.0.2", 0);
    addPeer(kHybridV2, hashOf('c'), "10.0.0.3", 27500);
    tracker().completed()->setItem(kHybrid, BLong(1));
    tracker().completed()->setItem(kHybridV2, BLong(2));
  }
};

TEST_F(TorrentKindsPagesTest, HybridIsOneRowWithBothSwarmsSummed) {
  startWithSwarms();
  const std::string body = page("/index.html").body;
  // Two torrents, two rows, each linked by its primary hash.
  EXPECT_EQ(count(body, "/stats.html?info_hash="), 2u);
  EXPECT_EQ(count(body, "info_hash=" + hexOf(kHybridV2)), 0u);
  const std::string row = rowWith(body, "info_hash=" + hexOf(kHybrid));
  EXPECT_NE(row.find(">set<"), std::string::npos) << row;
  // Size and files without the padding files; seeders 2, leechers 1; completed 3.
  EXPECT_NE(row.find("<td class=\"bytes\">53.71 KB</td><td class=\"number\">3</td>"),
            std::string::npos)
      << row;
  EXPECT_NE(row.find("<td class=\"number_yellow\">2</td><td class=\"number_yellow\">1</td>"),
            std::string::npos)
      << row;
  EXPECT_NE(row.find("<td class=\"number\">3</td>"), std::string::npos) << row;
  EXPECT_NE(rowWith(body, "info_hash=" + hexOf(kV2)), "<none>");
  // Sorted by seeders, the hybrid (2) comes before the v2 torrent (0).
  const std::string sorted = page("/index.html?sort=12").body;
  EXPECT_LT(sorted.find(hexOf(kHybrid)), sorted.find(hexOf(kV2)));
}

TEST_F(TorrentKindsPagesTest, HybridRowStandsAtItsSecondHashAlone) {
  // Without keep_dead and without v1 peers, only the v2 swarm is in the peer table: the row is
  // still the torrent's own.
  const std::string dir = directory("torrents", {{"hybrid.torrent", "hybrid-multi.torrent"}});
  startSite({{"allowed_dir", dir}});
  addPeer(kHybridV2, hashOf('b'), "10.0.0.2", 0);
  const std::string body = page("/index.html").body;
  EXPECT_EQ(count(body, "/stats.html?info_hash="), 1u);
  EXPECT_NE(rowWith(body, "info_hash=" + hexOf(kHybrid)).find(">set<"), std::string::npos);
}

TEST_F(TorrentKindsPagesTest, StatisticsPageByEitherHashShowsBothSwarms) {
  startWithSwarms({{"vorn_show_file_contents", "1"}});
  for (const std::string& hash : {kHybrid, kHybridV2}) {
    SCOPED_TRACE(hexOf(hash));
    const std::string body = page("/stats.html?info_hash=" + hexOf(hash)).body;
    EXPECT_NE(body.find("<li><strong>Name:</strong> set</li>"), std::string::npos);
    EXPECT_NE(body.find("Seeders (2)"), std::string::npos);
    EXPECT_NE(body.find("Leechers (1)"), std::string::npos);
    // The contents without the hybrid's padding files.
    EXPECT_EQ(count(body, "<td class=\"path\">"), 3u);
    EXPECT_NE(body.find("<td class=\"path\">docs/beta.txt</td>"), std::string::npos);
    EXPECT_EQ(body.find(".pad"), std::string::npos);
  }
  // A v2 torrent's contents come from its file tree.
  const std::string v2 = page("/stats.html?info_hash=" + hexOf(kV2)).body;
  EXPECT_EQ(count(v2, "<td class=\"path\">"), 3u);
  EXPECT_NE(v2.find("<td class=\"path\">docs/beta.txt</td>"), std::string::npos);
}

TEST_F(TorrentKindsPagesTest, DownloadByEitherHashAndDeletionOfBoth) {
  startWithSwarms();
  const std::string bytes = readFile(kKinds + "hybrid-multi.torrent");
  for (const std::string& hash : {kHybrid, kHybridV2}) {
    SCOPED_TRACE(hexOf(hash));
    const HttpResponse response = page("/torrent.html?info_hash=" + hexOf(hash));
    EXPECT_EQ(response.status, "200 OK");
    EXPECT_EQ(response.body, bytes);
  }
  // Deleting by the second hash deletes the torrent: its row, its file and both swarms.
  page("/index.html?del=" + hexOf(kHybridV2) + "&ok=1");
  EXPECT_FALSE(tracker().hasTorrent(kHybrid));
  EXPECT_FALSE(tracker().hasTorrent(kHybridV2));
  EXPECT_EQ(count(page("/index.html").body, "/stats.html?info_hash="), 1u);
  EXPECT_EQ(page("/torrent.html?info_hash=" + hexOf(kHybrid)).status, "404 Not Found");
}

using TorrentKindsUploadTest = PageRequestTest;

TEST_F(TorrentKindsUploadTest, HybridUploadIsListedOnceAndKnownByEitherHash) {
  const std::string dir = directory("uploads");
  startSite({{"allowed_dir", dir}, {"vorn_upload_dir", dir}, {"vorn_show_gen_time", "0"}});
  const std::string bytes = readFile(kKinds + "hybrid-multi.torrent");
  const UserRecord bob = member("bob", access::kAll);
  const HttpResponse first = postAs({{"torrent", "hybrid.torrent", bytes}}, bob);
  EXPECT_NE(first.body.find("Upload Successful"), std::string::npos);
  EXPECT_EQ(tracker().allowedTorrents()->size(), 1u);
  EXPECT_EQ(tracker().primaryHashOf(kHybridV2), kHybrid);
  EXPECT_EQ(tracker().accounts().tags().getDict(kHybrid)->getString("uploader")->view(), "bob");
  // The same torrent under another name is refused.
  const HttpResponse again = postAs({{"torrent", "again.torrent", bytes}}, bob);
  EXPECT_NE(again.body.find("info hash already exists"), std::string::npos);
  // Without an allowed list, a torrent whose v2 swarm alone is known is refused too.
  const std::string other = directory("other");
  startSite({{"vorn_upload_dir", other}, {"vorn_show_gen_time", "0"}});
  if (!tracker().hasTorrent(kHybridV2)) tracker().setTorrentValue(kHybridV2, BDict());
  const HttpResponse known = postAs({{"torrent", "hybrid.torrent", bytes}}, bob);
  EXPECT_NE(known.body.find("info hash already exists"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::testing
