// What the cluster asks of the tracker: every accepted announce reaches the hook once, as the
// record other instances apply with the link's rules; refused and applied announces do not;
// and the cluster's completed count replaces the local one.
#include <gtest/gtest.h>

#include <vector>

#include "bencode/bcodec.hpp"
#include "cluster/cluster_record.hpp"
#include "tests/tracker/tracker_fixture.hpp"

namespace ostrel::testing {
namespace {

class ClusterTrackerTest : public TrackerTest {
 protected:
  void SetUp() override {
    TrackerTest::SetUp();
    start();
    tracker().setAcceptedAnnounceHook([this](BDict&& announce) {
      published_.push_back(encodeClusterRecord(announce, "a", "run-a"));
    });
  }

  std::int64_t completedOf(const std::string& hash) {
    std::int64_t count = -1;
    if (BDict* counts = tracker().completed()) counts->getInteger(hash, count);
    return count;
  }

  std::vector<StreamFields> published_;
};

TEST_F(ClusterTrackerTest, AcceptedAnnouncesAreHandedOnOnce) {
  get(announce(hashOf('A'), "-XX0001-000000000001", "&event=started"), "10.0.0.7");
  get(announce(hashOf('A'), "-XX0001-000000000001"), "10.0.0.7");
  ASSERT_EQ(published_.size(), 2u);
  const std::optional<ClusterRecord> record = decodeClusterRecord(published_[0]);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->announce.getItem("info_hash")->toString(), hashOf('A'));
  EXPECT_EQ(record->announce.getItem("ip")->toString(), "10.0.0.7");
  EXPECT_EQ(record->announce.getItem("event")->toString(), "started");
  EXPECT_EQ(decodeClusterRecord(published_[1])->announce.getItem("event"), nullptr);
}

TEST_F(ClusterTrackerTest, RefusedAnnouncesAreNotHandedOn) {
  get("/announce?info_hash=" + escaped(hashOf('A')) + "&peer_id=" +
      escaped("-XX0001-000000000001") + "&uploaded=0&downloaded=0&left=1");  // no port
  get(announce(hashOf('A'), "-XX0001-000000000001", "&event=paused"));
  get(announce(hashOf('A'), "short"));
  EXPECT_TRUE(published_.empty());
}

TEST_F(ClusterTrackerTest, AppliedRecordsJoinTheSwarmWithoutBeingHandedOnAgain) {
  get(announce(hashOf('B'), "-XX0001-000000000002", "", "0"), "10.0.0.8");
  ASSERT_EQ(published_.size(), 1u);
  std::optional<ClusterRecord> record = decodeClusterRecord(published_[0]);
  ASSERT_TRUE(record);
  // The record applied as another instance applies it (here under another torrent, so that it
  // is new to this tracker): a seeder of the swarm, and nothing handed on again.
  published_.clear();
  record->announce.setItem("info_hash", BString(hashOf('D')));
  tracker().applyRemoteAnnounce(record->announce);
  EXPECT_TRUE(published_.empty());
  const BDict reply =
      std::move(*decode(get("/scrape?info_hash=" + escaped(hashOf('D'))).body).asDict());
  const BDict* entry = reply.getDict("files")->getDict(hashOf('D'));
  ASSERT_NE(entry, nullptr);
  std::int64_t seeders = 0;
  EXPECT_TRUE(entry->getInteger("complete", seeders));
  EXPECT_EQ(seeders, 1);
}

TEST_F(ClusterTrackerTest, TheClustersCompletedCountReplacesTheLocalOne) {
  get(announce(hashOf('C'), "-XX0001-000000000003", "&event=completed", "0"));
  EXPECT_EQ(completedOf(hashOf('C')), 1);
  tracker().setCompletedCount(hashOf('C'), 7);
  EXPECT_EQ(completedOf(hashOf('C')), 7);
  const BDict reply =
      std::move(*decode(get("/scrape?info_hash=" + escaped(hashOf('C'))).body).asDict());
  std::int64_t downloaded = 0;
  ASSERT_TRUE(reply.getDict("files")->getDict(hashOf('C'))->getInteger("downloaded", downloaded));
  EXPECT_EQ(downloaded, 7);
}

}  // namespace
}  // namespace ostrel::testing
