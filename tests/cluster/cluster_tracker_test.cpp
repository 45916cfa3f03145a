// What the cluster asks of the tracker: every accepted announce reaches the hook once, as the
// record other instances apply with the link's rules; refused and applied announces do not;
// and the cluster's completed count replaces the local one.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "bencode/bcodec.hpp"
#include "cluster/cluster_apply.hpp"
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

// The node applies a record through the request it makes of the record's fixed fields: the
// swarm must end as the record's dictionary, applied by the link's rules, leaves it.
TEST_F(ClusterTrackerTest, RecordsAppliedAsRequestsLeaveTheSwarmTheirDictionariesLeave) {
  const std::string peer1 = "2d58583030303130303030303030303030303031";  // -XX00010000000000001
  const std::string peer2 = "2d58583030303130303030303030303030303032";
  auto fields = [](const std::string& peer, StreamFields more) {
    StreamFields all = {{"ip", "10.0.0.9"},  {"port", "6881"},    {"uploaded", "0"},
                        {"downloaded", "0"}, {"left", "100"},     {"peer_id", peer},
                        {"instance", "b"},   {"event", "started"}};
    for (auto& [name, value] : more) {
      std::erase_if(all, [&name](const auto& field) { return field.first == name; });
      if (value != "-") all.emplace_back(name, value);
    }
    return all;
  };
  // In turn: two peers start, one re-announces as a seeder, the other's port is no number,
  // an unknown event is ignored, and a stop without "left" removes the first.
  const std::vector<StreamFields> steps = {
      fields(peer1, {}),
      fields(peer2, {}),
      fields(peer1, {{"left", "0"}, {"uploaded", "77"}, {"event", "completed"}}),
      fields(peer2, {{"port", "x1"}, {"event", "-"}}),
      fields(peer2, {{"event", "paused"}, {"left", "5"}}),
      fields(peer1, {{"left", "-"}, {"event", "stopped"}}),
  };
  const std::size_t peersAfter[] = {1, 2, 2, 2, 2, 1};
  const std::string byDictionary = hashOf('E');
  const std::string byRequest = hashOf('F');
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const StreamFields& step = steps[s];
    for (const std::string* hash : {&byDictionary, &byRequest}) {
      StreamFields entry = step;
      entry.emplace_back("info_hash", bytesToHex(*hash));
      ClusterRecordDecoder decoder;
      for (const auto& [name, value] : entry) decoder.field(name, value);
      ASSERT_TRUE(decoder.valid());
      if (hash == &byDictionary) {
        tracker().applyRemoteAnnounce(decoder.record().toAnnounce());
      } else {
        std::array<BValue, 4> texts;
        tracker().applyRemoteAnnounce(announceRequestOf(decoder.record(), texts));
      }
    }
    const BValue peers = tracker().peersOf(byRequest);
    ASSERT_TRUE(peers.isDict());
    EXPECT_EQ(peers.asDict()->size(), peersAfter[s]);
    EXPECT_EQ(encode(peers), encode(tracker().peersOf(byDictionary)));
  }
  EXPECT_EQ(completedOf(byRequest), completedOf(byDictionary));
  EXPECT_TRUE(published_.empty());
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
