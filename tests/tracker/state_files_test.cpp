// The state files: loading at construction, the legacy layout and its migration, saving.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/thread.hpp"
#include "tests/tracker/tracker_fixture.hpp"

namespace ostrel::testing {
namespace {

const std::string kHash = hashOf('H');
const std::string kPeer = hashOf('p');

std::string fixture(const std::string& name) {
  return readBytes(std::string(OSTREL_TEST_DATA_DIR) + "/tracker/state/" + name);
}

class StateFilesTest : public TrackerTest {};

TEST_F(StateFilesTest, NoFilesGiveEmptyTablesAndTheFirstSaveWritesThem) {
  start();
  tracker().saveState();
  EXPECT_EQ(readBytes(file("dstate.vorn")), "d5:peersdee");
  EXPECT_EQ(readBytes(file("stats.vorn")), "d9:completeddee");
}

TEST_F(StateFilesTest, PeerStateFiles) {
  struct Row {
    const char* name;
    std::string file;
    std::size_t torrents;
  };
  const std::vector<Row> rows = {
      {"valid", "valid.vorn", 1},
      {"list_instead_of_dictionary", "list.vorn", 0},
      {"truncated", "truncated.vorn", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tracker_.reset();  // it saves its state as it goes
    writeBytes(file("dstate.vorn"), fixture(row.file));
    std::filesystem::remove(file("stats.vorn"));
    start();
    EXPECT_EQ(tracker().swarms().size(), row.torrents);
    tracker().saveState();
    if (row.torrents == 0) {
      EXPECT_EQ(readBytes(file("dstate.vorn")), "d5:peersdee");
    }
  }
}

TEST_F(StateFilesTest, RestoredPeersCountAsNeverHeardFrom) {
  writeBytes(file("dstate.vorn"), fixture("valid.vorn"));
  start({{"downloader_timeout_interval", "60"}});
  BDict table = tracker().peerTable();
  const BDict* record = table.getDict(kHash)->getDict(kPeer);
  ASSERT_NE(record, nullptr);
  std::int64_t value = -1;
  EXPECT_TRUE(record->getInteger("connected", value));
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(tracker().lastAnnounce(kHash, kPeer, value));
  EXPECT_EQ(value, 0);

  // A restored peer that announces again keeps its record, "connected" 0 included.
  get(announce(kHash, kPeer, "&uploaded=9"), "10.0.0.1");
  table = tracker().peerTable();
  record = table.getDict(kHash)->getDict(kPeer);
  EXPECT_TRUE(record->getInteger("connected", value));
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(record->getInteger("uploaded", value));
  EXPECT_EQ(value, 9);
}

TEST_F(StateFilesTest, RestoredPeerThatStaysSilentIsGoneAfterTheFirstExpiry) {
  writeBytes(file("dstate.vorn"), fixture("valid.vorn"));
  start();
  tracker().expireDownloaders();
  EXPECT_EQ(tracker().peerTable().getDict(kHash), nullptr);
}

// The first pass drops the peers not heard from since start-up, and only those: a peer that
// announced in the tracker's first second (up time 0) stays, whether the tracker started with a
// state file or without one.
TEST_F(StateFilesTest, FirstExpiryKeepsPeersThatAnnouncedInTheFirstSecond) {
  for (const bool restored : {true, false}) {
    SCOPED_TRACE(restored ? "with a state file" : "without one");
    if (restored) writeBytes(file("dstate.vorn"), fixture("valid.vorn"));
    clock_ = 0;
    start();
    get(announce(hashOf('T'), hashOf('a'), "&compact=1"), "10.0.0.2");
    clock_ = 1;
    get(announce(hashOf('T'), hashOf('b'), "&compact=1"), "10.0.0.3");
    clock_ = 3;
    tracker().expireDownloaders();
    std::int64_t time = -1;
    EXPECT_TRUE(tracker().lastAnnounce(hashOf('T'), hashOf('a'), time));
    EXPECT_EQ(time, 0);
    EXPECT_TRUE(tracker().lastAnnounce(hashOf('T'), hashOf('b'), time));
    EXPECT_EQ(tracker().peerTable().getDict(kHash), nullptr);
    // The next pass drops both: neither announced since the first.
    clock_ = 5;
    tracker().expireDownloaders();
    EXPECT_FALSE(tracker().hasTorrent(hashOf('T')));
    tracker_.reset();  // which saves
    std::filesystem::remove(file("dstate.vorn"));
  }
}

TEST_F(StateFilesTest, LegacyCompletedMovesIntoTheStatisticsFile) {
  writeBytes(file("dstate.vorn"), fixture("legacy.vorn"));
  start();
  // Rewritten at once without the counts.
  EXPECT_EQ(readBytes(file("dstate.vorn")), "d5:peersd20:" + kHash + "deee");
  std::int64_t count = 0;
  ASSERT_TRUE(tracker().completed()->getInteger(kHash, count));
  EXPECT_EQ(count, 7);
  tracker().saveState();
  EXPECT_EQ(readBytes(file("stats.vorn")), "d9:completedd20:" + kHash + "i7eee");
}

TEST_F(StateFilesTest, LegacyCompletedStaysWithoutAStatisticsFile) {
  writeBytes(file("dstate.vorn"), fixture("legacy.vorn"));
  start({{"stats_file", ""}});
  get(announce(kHash, kPeer, "&event=completed"));
  tracker().saveState();
  EXPECT_EQ(decode(readBytes(file("dstate.vorn"))).asDict()->getDict("completed")->size(), 1u);
  std::int64_t count = 0;
  ASSERT_TRUE(tracker().completed()->getInteger(kHash, count));
  EXPECT_EQ(count, 8);
  EXPECT_FALSE(std::filesystem::exists(file("stats.vorn")));
}

TEST_F(StateFilesTest, AnOrderlyStopSavesTheState) {
  start();
  get(announce(kHash, kPeer, "&event=completed"));
  tracker_.reset();
  BValue state = decodeFile(file("dstate.vorn"));
  ASSERT_TRUE(state.isDict());
  EXPECT_NE(state.asDict()->getDict("peers")->getDict(kHash), nullptr);
  EXPECT_EQ(readBytes(file("stats.vorn")), "d9:completedd20:" + kHash + "i1eee");
}

TEST_F(StateFilesTest, UnwritableStateFileIsLoggedAndTheOthersAreStillWritten) {
  start({{"dfile", file("missing-dir/dstate.vorn")}});
  takeLog();
  tracker().saveState();
  EXPECT_EQ(takeLog(),
            std::vector<std::string>{"tracker error - unable to open " +
                                     file("missing-dir/dstate.vorn") + " for writing\n"});
  EXPECT_TRUE(std::filesystem::exists(file("stats.vorn")));
}

// A peer record as the state file holds it, with "connected" 0 as a restored record has it.
std::string recordBytes(const std::string& ip, const std::string& port = "80",
                        const std::string& hop = "") {
  return "d9:connectedi0e10:downloadedi1e" + hop + "2:ip" + std::to_string(ip.size()) + ":" + ip +
         "4:lefti9e4:porti" + port + "e8:uploadedi2ee";
}

// Every shape a state file may hold beside the records an announce writes: addresses that are
// no IPv4 text, a remote record, values the fixed records cannot hold, a short peer id, a
// torrent entry that is no dictionary, an empty torrent and an entry of the file's own.
std::string unusualStateFile() {
  return "d5:extrali1ee5:peersd20:" + hashOf('H') + "d20:" + hashOf('a') +
         recordBytes("peer.example") + "20:" + hashOf('b') +
         recordBytes("2001:db8::1", "80", "3:hopi0e") + "20:" + hashOf('c') +
         recordBytes("10.0.0.1", "99999") + "20:" + hashOf('d') + "d9:connectedi0e2:ip8:10.0.0.2e" +
         "20:" + hashOf('e') + recordBytes("10.0.0.3") + "20:" + hashOf('f') +
         recordBytes("010.0.0.4") + "1:xi5ee20:" + hashOf('I') + "i7e20:" + hashOf('J') + "deee";
}

TEST_F(StateFilesTest, AnUnusualStateFileIsSavedAgainByteForByte) {
  tracker_.reset();
  writeBytes(file("dstate.vorn"), unusualStateFile());
  start();
  EXPECT_EQ(tracker().swarms().size(), 3u);
  EXPECT_EQ(tracker().swarms().peerCount(), 7u);
  tracker().saveState();
  EXPECT_EQ(readBytes(file("dstate.vorn")), unusualStateFile());
  EXPECT_EQ(encode(tracker().peerTable()),
            encode(*decode(unusualStateFile()).asDict()->getDict("peers")));
}

TEST_F(StateFilesTest, ABackgroundSaveWritesTheTableAsItWasWhenItStarted) {
  start();
  for (char peer = 'a'; peer <= 'z'; ++peer) {
    get(announce(kHash, hashOf(peer), "&ip=10.0.0." + std::to_string(peer)), "10.0.0.1");
  }
  tracker().saveState();
  const std::string before = readBytes(file("dstate.vorn"));
  std::filesystem::remove(file("dstate.vorn"));
  tracker().saveStateInBackground();
  // Changes after the snapshot: new peers, changed counters, stops, a new torrent.
  for (char peer = 'a'; peer <= 'z'; ++peer) {
    get(announce(kHash, hashOf(peer), "&uploaded=5&event=stopped"), "10.0.0.9");
    get(announce(kHash, hashOf(peer), "&uploaded=7"), "10.0.0.1");
    get(announce(hashOf('N'), hashOf(peer)), "10.0.0.2");
    if (peer % 2 == 0) {
      get(announce(kHash, hashOf(peer), "&event=stopped&ip=10.0.0." + std::to_string(peer)));
    }
  }
  while (tracker().saving()) platform::sleepMilliseconds(1);
  EXPECT_EQ(readBytes(file("dstate.vorn")), before);
  // The next save sees what changed, and the live table kept every change.
  tracker().saveStateInBackground();
  while (tracker().saving()) platform::sleepMilliseconds(1);
  tracker_.reset();
  const std::string after = readBytes(file("dstate.vorn"));
  EXPECT_NE(after, before);
  start();
  EXPECT_EQ(tracker().swarms().peerCount(), 13u + 26u);
}

// The client table is written from the save's snapshot too, as it was when the save began.
TEST_F(StateFilesTest, ABackgroundSaveWritesTheClientTableAsItWasWhenItStarted) {
  start({{"clients_file", file("clients.vorn")}});
  for (char peer = 'a'; peer <= 'j'; ++peer) {
    get(announce(kHash, hashOf(peer)), "10.0.0." + std::to_string(peer));
  }
  tracker().clients()->ensureDict("10.0.0.200").setItem("Host", BString("named.example"));
  tracker().saveState();
  const std::string before = readBytes(file("clients.vorn"));
  ASSERT_EQ(before, encode(*tracker().clients()));
  std::filesystem::remove(file("clients.vorn"));
  tracker().saveStateInBackground();
  // Changes after the snapshot: counts up and new addresses.
  for (char peer = 'a'; peer <= 'j'; ++peer) {
    get(announce(hashOf('N'), hashOf(peer)), "10.0.0." + std::to_string(peer));
    get(announce(hashOf('N'), hashOf(peer + 16)), "10.0.1." + std::to_string(peer));
  }
  while (tracker().saving()) tracker().update();
  EXPECT_EQ(readBytes(file("clients.vorn")), before);
  tracker().saveStateInBackground();
  while (tracker().saving()) tracker().update();
  tracker().update();  // joins the writer
  EXPECT_EQ(readBytes(file("clients.vorn")), encode(*tracker().clients()));
}

// The save on the main thread writes the client table's file beside the state file: a failure
// of either is the save's outcome, and a clients file that could be written holds the table.
TEST_F(StateFilesTest, TheSaveOnTheMainThreadReportsAFailureOfEitherFile) {
  struct Case {
    const char* dfile;
    const char* clients;
    bool ok;
  };
  const Case cases[] = {{"dstate.vorn", "clients.vorn", true},
                        {"missing-dir/dstate.vorn", "clients.vorn", false},
                        {"dstate.vorn", "missing-dir/clients.vorn", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dfile) + " " + c.clients);
    start({{"dfile", file(c.dfile)}, {"clients_file", file(c.clients)}});
    get(announce(kHash, hashOf('a')), "10.0.0.1");
    takeLog();
    tracker().saveState();
    EXPECT_EQ(tracker().saveRecord().lastOk, c.ok);
    if (std::string_view(c.clients) == "clients.vorn") {
      EXPECT_EQ(readBytes(file("clients.vorn")), encode(*tracker().clients()));
    }
  }
}

// A state file's tree of 200 torrents of 100 peers each (20,000 records, enough for the
// background paths), the address of peer p of torrent t given by `address`.
template <typename Address>
BDict largeState(Address address) {
  BDict peers;
  for (int t = 0; t < 200; ++t) {
    BDict torrent;
    for (int p = 0; p < 100; ++p) {
      BDict record;
      record.setItem("connected", BInt(0));
      record.setItem("downloaded", BInt(0));
      record.setItem("ip", BString(address(t, p)));
      record.setItem("left", BInt(0));
      record.setItem("port", BInt(6881));
      record.setItem("uploaded", BInt(0));
      torrent.setItem(std::string(19, 'p') + static_cast<char>(p), std::move(record));
    }
    peers.setItem(std::string(19, 'h') + static_cast<char>(t), std::move(torrent));
  }
  BDict state;
  state.setItem("peers", std::move(peers));
  return state;
}

// A recount of a large peer table runs off the main thread and the client table takes its
// counts over several updates; the table and its file end as the recount on this thread
// leaves them, whether the table held every counted address or lacked some.
TEST_F(StateFilesTest, ARecountOfALargeTableGivesTheClientTableItsCounts) {
  // 20,000 records from 100 addresses: 200 records each.
  const BDict state = largeState([](int, int p) { return "10.0.0." + std::to_string(p); });
  for (const int lacking : {-1, 50}) {
    SCOPED_TRACE(lacking < 0 ? "every address in the table" : "an address not in the table");
    writeBytes(file("dstate.vorn"), encode(state));
    BDict clients;
    BDict expected;
    for (int p = 0; p < 100; ++p) {
      const std::string address = "10.0.0." + std::to_string(p);
      BDict entry;
      BDict counted;
      if (p == lacking) {
        counted.setItem("Count", BInt(200));
        counted.setItem("Up", BInt(0));
        counted.setItem("Down", BInt(0));
        counted.setItem("Ratio", BInt(0));
      } else {
        entry.setItem("Count", BLong(5));
        entry.setItem("Host", BString("host.example"));
        entry.setItem("Up", BLong(3));
        counted = BDict(entry.copy());
        counted.setItem("Count", BInt(200));
        clients.setItem(address, std::move(entry));
      }
      expected.setItem(address, std::move(counted));
    }
    BDict gone;
    gone.setItem("Count", BLong(7));
    clients.setItem("10.9.9.9", gone.copy());
    gone.setItem("Count", BInt(0));
    expected.setItem("10.9.9.9", std::move(gone));
    writeBytes(file("clients.vorn"), encode(clients));
    start({{"clients_file", file("clients.vorn")}, {"vorn_count_unique_peers", "1"}});
    ASSERT_GE(tracker().swarms().flatCount(), Tracker::kBackgroundRecords);
    while (tracker().recountingUniquePeers()) tracker().update();
    EXPECT_EQ(encode(*tracker().clients()), encode(expected));
    EXPECT_EQ(tracker().counters().activeClients, 20000u);
    EXPECT_EQ(tracker().uniquePeers().size(), 100u);
    // The writer replaces the file on a thread of its own. Its size is watched without opening
    // it: on Windows a rename over a file that a reader holds open fails. Once the size is
    // right the file is read, again until it opens: the move keeps a handle to the file for a
    // moment after the rename, and until it closes that handle Windows refuses an open that
    // does not share deletion (the runtime's never does).
    const std::string text = encode(expected);
    std::string written;
    std::error_code error;
    for (int wait = 0;
         wait < 5000 && (std::filesystem::file_size(file("clients.vorn"), error) != text.size() ||
                         (written = readBytes(file("clients.vorn"))).empty());
         ++wait) {
      platform::sleepMilliseconds(1);
    }
    EXPECT_EQ(written, text);
    tracker_.reset();
  }
}

// The system frees a replaced file's pages in the rename: a state file of a large table is
// replaced by the background writer even once the table is small (which thread writes is not
// seen from here; the benchmarks show it), and after that the small table is saved at once
// again. Either way the file is the table's.
TEST_F(StateFilesTest, PeriodicSavesAfterTheTableShrankWriteTheSmallTable) {
  const BDict state = largeState(
      [](int t, int p) { return "10.0." + std::to_string(t) + "." + std::to_string(p); });
  writeBytes(file("dstate.vorn"), encode(state));
  start({{"save_dfile_interval", "10"}});
  ASSERT_GE(tracker().swarms().flatCount(), Tracker::kBackgroundRecords);
  tracker().expireDownloaders();  // every restored peer goes
  get(announce(kHash, kPeer), "10.0.0.1");
  for (const bool background : {true, false}) {
    SCOPED_TRACE(background ? "after the large table" : "after the small one");
    clock_ = tracker().timers().nextSave + 1;
    tracker().update();
    while (tracker().saving()) tracker().update();
    tracker().update();  // joins the writer
    const BDict saved = loadDictFile(file("dstate.vorn"));
    ASSERT_NE(saved.getDict("peers"), nullptr);
    EXPECT_EQ(saved.getDict("peers")->size(), 1u);
    EXPECT_NE(saved.getDict("peers")->getDict(kHash), nullptr);
  }
}

TEST_F(StateFilesTest, AFailedBackgroundSaveIsLogged) {
  start({{"dfile", file("missing-dir/dstate.vorn")}});
  takeLog();
  tracker().saveStateInBackground();
  while (tracker().saving()) platform::sleepMilliseconds(1);
  EXPECT_EQ(takeLog(),
            std::vector<std::string>{"tracker error - unable to open " +
                                     file("missing-dir/dstate.vorn") + " for writing\n"});
  EXPECT_TRUE(std::filesystem::exists(file("stats.vorn")));
}

}  // namespace
}  // namespace ostrel::testing
