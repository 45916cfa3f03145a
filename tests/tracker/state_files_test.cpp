// The state files: loading at construction, the legacy layout and its migration, saving.
#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace ostrel::testing
