// Version 1, version 2 and hybrid torrents: the info dictionary's reading, the entries and
// hashes of fixtures made by libtorrent, and a hybrid's two hashes at the tracker.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "tests/tracker/tracker_fixture.hpp"
#include "tracker/torrent_info.hpp"
#include "tracker/tracker_link.hpp"
#include "util/text_codec.hpp"

namespace ostrel::testing {
namespace {

const std::string kKinds = std::string(OSTREL_TEST_DATA_DIR) + "/tracker/torrent-kinds/";

// What libtorrent says of each fixture (make_torrents.py prints it): the v1 and v2 hashes in
// hexadecimal ("" when the torrent has none), the name, the size and the number of files
// without padding files.
struct KindRow {
  const char* file;
  TorrentKind kind;
  const char* v1;
  const char* v2;
  const char* name;
  std::int64_t size;
  std::int32_t files;
};

const std::vector<KindRow> kKindRows = {
    {"v1-single.torrent", TorrentKind::kV1, "e85bad537cd5f2216b5bd710edcdfe9f67fde5bf", "",
     "single.bin", 40000, 1},
    {"v1-multi.torrent", TorrentKind::kV1, "bfe0c57c18b99aca849fb2e4842ea3b017d1e58e", "", "set",
     55000, 3},
    {"hybrid-single.torrent", TorrentKind::kHybrid, "655648f921b21f02f47f6f2bdf0c0578cbcc4d65",
     "564ff42324e5e5eef1e004c436d6b3a40fef26d880434ed3b3c9482ef006eb0d", "single.bin", 40000, 1},
    {"hybrid-multi.torrent", TorrentKind::kHybrid, "1c519967ddc2ed3e877031cb66ea24d067651d43",
     "172f755867abbca84de0942072dd7e8044a45ee0e3a70fa7b431d1d30f94fefb", "set", 55000, 3},
    {"v2-single.torrent", TorrentKind::kV2, "",
     "692f2297443f3eedf51ac36ef6db58b0418d9d359180122971ed1f92bcf66ffb", "single.bin", 40000, 1},
    {"v2-multi.torrent", TorrentKind::kV2, "",
     "d56f79d776e8fa3914fe4366f4100fa55120dc7c8f02eeba9b0c153bdbf906b5", "set", 55000, 3},
};

// Lower-case hexadecimal of any number of bytes.
std::string hexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string rowName(const KindRow& row) {
  return std::string(row.file).substr(0, std::string(row.file).find('.'));
}

// The key of a fixture's entry: its v1 hash, or its v2 hash cut to 20 bytes.
std::string primaryOf(const KindRow& row) {
  return hexToHash(*row.v1 != '\0' ? std::string(row.v1) : std::string(row.v2).substr(0, 40));
}

// The hybrid's second hash, or "".
std::string secondOf(const KindRow& row) {
  return row.kind == TorrentKind::kHybrid ? hexToHash(std::string(row.v2).substr(0, 40)) : "";
}

TEST(TorrentInfoTest, FixturesOfEveryKind) {
  for (const KindRow& row : kKindRows) {
    SCOPED_TRACE(row.file);
    const BValue torrent = decode(readBytes(kKinds + row.file));
    ASSERT_NE(torrent.asDict(), nullptr);
    const BDict* info = torrent.asDict()->getDict("info");
    ASSERT_NE(info, nullptr);
    TorrentInfo read;
    ASSERT_TRUE(readTorrentInfo(*info, read));
    EXPECT_EQ(read.kind, row.kind);
    EXPECT_EQ(read.v1Hash, hexToHash(row.v1));
    EXPECT_EQ(hexOf(read.v2Hash), row.v2);
    EXPECT_EQ(read.primaryHash(), primaryOf(row));
    EXPECT_EQ(read.secondHash(), secondOf(row));
    EXPECT_EQ(read.name, row.name);
    EXPECT_EQ(read.size, row.size);
    EXPECT_EQ(read.files, row.files);
  }
}

// A v2 info dictionary with the file tree `tree` and the further keys `extra` (encoded, in
// key order after "piece length").
std::string v2Info(const std::string& tree, const std::string& extra = "") {
  return "d9:file tree" + tree + "12:meta versioni2e4:name1:x12:piece lengthi16384e" + extra + "e";
}

const std::string kRoot = "11:pieces root32:" + std::string(32, 'r');

TEST(TorrentInfoTest, BrokenVersionTwoDictionaries) {
  struct Row {
    const char* name;
    std::string info;
    bool valid;
  };
  const std::string file = "d1:xd0:d6:lengthi5e" + kRoot + "eee";
  const std::vector<Row> rows = {
      {"one_file", v2Info(file), true},
      {"nested_directories", v2Info("d1:ad1:bd1:xd0:d6:lengthi5e" + kRoot + "eeeee"), true},
      {"empty_file_without_root", v2Info("d1:xd0:d6:lengthi0eeee"), true},
      {"no_pieces_root", v2Info("d1:xd0:d6:lengthi5eeee"), false},
      {"short_pieces_root", v2Info("d1:xd0:d6:lengthi5e11:pieces root3:abceee"), false},
      {"negative_length", v2Info("d1:xd0:d6:lengthi-5e" + kRoot + "eee"), false},
      {"empty_file_tree", v2Info("de"), false},
      {"empty_directory", v2Info("d1:adee"), false},
      {"file_key_at_the_top", v2Info("d0:d6:lengthi5e" + kRoot + "ee"), false},
      {"node_not_a_dictionary", v2Info("d1:xi5ee"), false},
      {"no_piece_length", "d9:file tree" + file + "12:meta versioni2e4:name1:xe", false},
      {"no_name", "d9:file tree" + file + "12:meta versioni2e12:piece lengthi16384ee", false},
      {"other_meta_version", "d9:file tree" + file + "12:meta versioni3e4:name1:xe", false},
      // A hybrid whose v2 part is broken is not taken for a v1 torrent.
      {"hybrid_with_broken_tree", v2Info("d1:xd0:d6:lengthi5eeee", "6:lengthi5e"), false},
      {"hybrid", v2Info(file, "6:lengthi5e"), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const BValue info = decode(row.info);
    ASSERT_NE(info.asDict(), nullptr);
    TorrentInfo read;
    EXPECT_EQ(readTorrentInfo(*info.asDict(), read), row.valid);
  }
}

TEST(TorrentInfoTest, SizesBeyondTheIntegerRangeStayAtItsEnd) {
  const std::string big = "9223372036854775807";
  const std::string bigFile = "d6:lengthi" + big + "e" + kRoot + "e";
  struct Row {
    const char* name;
    std::string info;
    std::int64_t size;
  };
  const std::vector<Row> rows = {
      {"v1_files", "d5:filesld6:lengthi" + big + "eed6:lengthi50000eee4:name1:xe",
       std::numeric_limits<std::int64_t>::max()},
      {"v1_negative_files", "d5:filesld6:lengthi-" + big + "eed6:lengthi-50000eee4:name1:xe",
       std::numeric_limits<std::int64_t>::min()},
      {"v2_tree", v2Info("d1:ad0:" + bigFile + "e1:bd0:" + bigFile + "ee"),
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const BValue info = decode(row.info);
    ASSERT_NE(info.asDict(), nullptr);
    TorrentInfo read;
    ASSERT_TRUE(readTorrentInfo(*info.asDict(), read));
    EXPECT_EQ(read.size, row.size);
  }
}

TEST(TorrentInfoTest, FileTreeDeeperThanTheLimitIsRefused) {
  for (const int depth : {kMaxFileTreeDepth, kMaxFileTreeDepth + 1}) {
    SCOPED_TRACE(depth);
    std::string tree = "d0:d6:lengthi5e" + kRoot + "ee";
    for (int d = 0; d < depth; ++d) tree = "d1:a" + tree + "e";
    const BValue info = decode(v2Info(tree));
    ASSERT_NE(info.asDict(), nullptr);
    TorrentInfo read;
    EXPECT_EQ(readTorrentInfo(*info.asDict(), read), depth <= kMaxFileTreeDepth);
  }
}

class TorrentKindsTest : public TrackerTest {
 protected:
  std::string allowedDir(const std::vector<std::string>& names) {
    const std::string dir = file("torrents");
    std::filesystem::create_directories(dir);
    for (const std::string& name : names) {
      std::filesystem::copy_file(kKinds + name, dir + "/" + name,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    return dir;
  }

  bool refused(const std::string& hash, const std::string& peer) {
    return get(announce(hash, peer)).body.find("not authorized") != std::string::npos;
  }
};

TEST_F(TorrentKindsTest, EveryKindIsListedUnderItsHashes) {
  std::vector<std::string> names;
  for (const KindRow& row : kKindRows) names.push_back(row.file);
  start({{"allowed_dir", allowedDir(names)}});
  // One entry per torrent: the hybrids' second hashes have none of their own.
  EXPECT_EQ(tracker().allowedTorrents()->size(), kKindRows.size());
  for (const KindRow& row : kKindRows) {
    SCOPED_TRACE(rowName(row));
    const std::string primary = primaryOf(row);
    const BList* entry = tracker().allowedTorrents()->getList(primary);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ((*entry)[0].toString(), row.file);
    EXPECT_EQ((*entry)[1].toString(), row.name);
    EXPECT_EQ((*entry)[3].toString(), std::to_string(row.size));
    EXPECT_EQ((*entry)[4].toString(), std::to_string(row.files));
    EXPECT_EQ((*entry)[5].toString(), "made by make_torrents.py");
    EXPECT_FALSE(refused(primary, hashOf('p')));
    const std::string second = secondOf(row);
    EXPECT_EQ(tracker().secondHashOf(primary), second);
    if (!second.empty()) {
      EXPECT_EQ(tracker().primaryHashOf(second), primary);
      EXPECT_FALSE(refused(second, hashOf('q')));
    }
  }
  // A v2 torrent's full hash is no info hash of the protocol; a v1 hash cut from a v2 one
  // neither.
  EXPECT_TRUE(refused(hexToHash(std::string(kKindRows[4].v2).substr(24, 40)), hashOf('p')));
}

TEST_F(TorrentKindsTest, HybridSwarmsAreScrapedApartAndRemovedTogether) {
  const KindRow& hybrid = kKindRows[3];
  const std::string dir = allowedDir({hybrid.file, "v1-single.torrent"});
  start({{"allowed_dir", dir}, {"keep_dead", "1"}, {"vorn_count_unique_peers", "1"}});
  const std::string primary = primaryOf(hybrid);
  const std::string second = secondOf(hybrid);
  // Kept dead: both swarms are in the scrape before anybody announced.
  EXPECT_TRUE(tracker().hasTorrent(primary));
  EXPECT_TRUE(tracker().hasTorrent(second));
  get(announce(primary, hashOf('a'), "", "0"), "10.0.0.1");
  get(announce(second, hashOf('b'), "", "10"), "10.0.0.2");
  get(announce(second, hashOf('c'), "", "0"), "10.0.0.3");
  const BValue scrape = decode(get("/scrape").body);
  const BDict* files = scrape.asDict()->getDict("files");
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(encode(*files->getItem(primary)), "d8:completei1e10:incompletei0e4:name3:sete");
  EXPECT_EQ(encode(*files->getItem(second)), "d8:completei1e10:incompletei1e4:name3:sete");
  const PeerFigures sum = tracker().torrentFigures(primary);
  EXPECT_EQ(sum.seeders, 2);
  EXPECT_EQ(sum.leechers, 1);

  // Either hash removes the whole torrent: the entry, the file and both swarms.
  tracker().removeTorrent(second);
  EXPECT_EQ(tracker().allowedTorrents()->getItem(primary), nullptr);
  EXPECT_FALSE(tracker().hasTorrent(primary));
  EXPECT_FALSE(tracker().hasTorrent(second));
  EXPECT_EQ(tracker().uniquePeers().size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/" + hybrid.file));
  EXPECT_TRUE(refused(primary, hashOf('a')));
  EXPECT_TRUE(refused(second, hashOf('b')));
  EXPECT_FALSE(refused(primaryOf(kKindRows[0]), hashOf('a')));
}

TEST_F(TorrentKindsTest, StateFilesKeepTheSecondHashApartAndBringItBack) {
  const KindRow& hybrid = kKindRows[3];
  const KindRow& v2 = kKindRows[5];
  start({{"allowed_dir", allowedDir({hybrid.file, v2.file, "v1-single.torrent"})}});
  const std::string primary = primaryOf(hybrid);
  const std::string second = secondOf(hybrid);
  const std::string v2Only = primaryOf(v2);
  get(announce(primary, hashOf('a'), "&event=completed", "0"));
  get(announce(second, hashOf('b'), "&event=completed", "0"));
  get(announce(second, hashOf('c')));
  get(announce(v2Only, hashOf('d')));
  tracker().saveState();

  // The v1 layout for the hybrid's primary hash and the v2 torrent's own; the second hash
  // under the new keys.
  const BDict state = loadDictFile(file("dstate.vorn"));
  const BDict stats = loadDictFile(file("stats.vorn"));
  EXPECT_EQ(state.getDict("peers")->size(), 2u);
  EXPECT_NE(state.getDict("peers")->getItem(primary), nullptr);
  EXPECT_NE(state.getDict("peers")->getItem(v2Only), nullptr);
  ASSERT_NE(state.getDict("peers2"), nullptr);
  EXPECT_EQ(state.getDict("peers2")->size(), 1u);
  EXPECT_EQ(state.getDict("peers2")->getDict(second)->size(), 2u);
  EXPECT_EQ(encode(*stats.getDict("completed")), "d20:" + primary + "i1ee");
  ASSERT_NE(stats.getDict("completed2"), nullptr);
  EXPECT_EQ(encode(*stats.getDict("completed2")), "d20:" + second + "i1ee");
  // The live tables are whole again after the write.
  EXPECT_TRUE(tracker().hasTorrent(second));
  EXPECT_EQ(tracker().completed()->getItem("completed2"), nullptr);

  // The XML dump: one element for the hybrid, its second swarm in "peers2".
  const std::string xml = tracker().xmlDump();
  EXPECT_EQ(xml.find("<torrent hash=\"" + hexOf(second)), std::string::npos);
  EXPECT_NE(xml.find("<torrent hash=\"" + hexOf(primary) +
                     "\" filename=\"hybrid-multi.torrent\" name=\"set\""),
            std::string::npos);
  EXPECT_NE(xml.find("files=\"3\" completed=\"1\" hash2=\"" + hexOf(second) +
                     "\" completed2=\"1\">\n<peers>\n<peer id=\"" + hexOf(hashOf('a'))),
            std::string::npos);
  EXPECT_NE(xml.find("</peers>\n<peers2>\n<peer id=\"" + hexOf(hashOf('b'))), std::string::npos);
  EXPECT_NE(xml.find("<torrent hash=\"" + hexOf(v2Only) + "\" filename=\"v2-multi.torrent\""),
            std::string::npos);
  EXPECT_EQ(backgroundDump(), xml);

  // A restart reads the swarms back under both hashes.
  restart();
  EXPECT_EQ(tracker().peerTable().getDict(second)->size(), 2u);
  EXPECT_FALSE(tracker().hasTorrent("peers2"));
  std::int64_t count = 0;
  EXPECT_TRUE(tracker().completed()->getInteger(second, count));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(tracker().torrentFigures(primary).seeders, 2);
  tracker().saveState();
  const BDict again = loadDictFile(file("dstate.vorn"));
  EXPECT_EQ(again.getDict("peers")->size(), 2u);
  EXPECT_EQ(again.getDict("peers2")->getDict(second)->size(), 2u);
}

TEST_F(TorrentKindsTest, SecondHashesOfAStateFileAreKeptUntilTheScanListsThem) {
  // A state file of the new layout read by a tracker whose allowed directory lacks the
  // torrent: the swarm is an ordinary one from then on, back in "peers".
  const std::string second = secondOf(kKindRows[3]);
  BDict state;
  state.setItem("peers", BDict());
  state.ensureDict("peers2").ensureDict(second);
  ASSERT_TRUE(encodeToFile(state, file("dstate.vorn")));
  start();
  EXPECT_TRUE(tracker().hasTorrent(second));
  tracker().saveState();
  const BDict saved = loadDictFile(file("dstate.vorn"));
  EXPECT_NE(saved.getDict("peers")->getItem(second), nullptr);
  EXPECT_EQ(saved.getItem("peers2"), nullptr);
}

// Keeps the announces the tracker hands to its link.
class RecordingLink final : public TrackerLink {
 public:
  explicit RecordingLink(std::vector<std::string>& sent) : sent_(sent) {}
  void sendAnnounce(const std::string& encodedAnnounce) override {
    sent_.push_back(encodedAnnounce);
  }
  void update() override {}

 private:
  std::vector<std::string>& sent_;
};

TEST_F(TorrentKindsTest, GlobalHybridSharesBothSwarmsOverTheLink) {
  const KindRow& hybrid = kKindRows[3];
  start({{"allowed_dir", allowedDir({hybrid.file, "v1-single.torrent"})}});
  std::vector<std::string> sent;
  tracker().setLink(std::make_unique<RecordingLink>(sent));
  // The global flag (2) is set under the primary hash, as the statistics page's edit does.
  ASSERT_TRUE(tracker().accounts().setTagInfo(primaryOf(hybrid), "", "", "", "", 2,
                                              tracker().globalTorrents()));
  get(announce(primaryOf(hybrid), hashOf('a')));
  get(announce(secondOf(hybrid), hashOf('b')));
  get(announce(primaryOf(kKindRows[0]), hashOf('c')));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find(primaryOf(hybrid)), std::string::npos);
  EXPECT_NE(sent[1].find(secondOf(hybrid)), std::string::npos);
}

}  // namespace
}  // namespace ostrel::testing
