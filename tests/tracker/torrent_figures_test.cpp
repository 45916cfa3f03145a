// The per-torrent peer figures: after every announce, event, expiry pass, removal, link
// announce and restart they equal a recount of the peer table.
#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <random>

#include "tests/tracker/tracker_fixture.hpp"

namespace ostrel {

// For the failure messages.
std::ostream& operator<<(std::ostream& out, const PeerFigures& f) {
  return out << "{records " << f.records << ", seeders " << f.seeders << ", leechers " << f.leechers
             << ", narrow " << f.narrowSeeders << "/" << f.narrowLeechers << ", left sum "
             << f.leftSum << "}";
}

namespace testing {
namespace {

// Both checks derive what they expect from the peer table itself, so the tests need no model of
// what each event ought to do to the counts. One compares the tracker's kept figures, the other
// the numbers a client sees in the scrape reply.
class TorrentFiguresTest : public TrackerTest {
 protected:
  // Every torrent's kept figures against a recount of its records; a torrent without kept
  // figures must have none to keep, and no figures are kept for a torrent that is gone.
  void expectInStep(const std::string& step) {
    const BDict torrents = tracker().peerTable();
    // Counts the torrents that have kept figures. If figures outlived a removed torrent, the loop
    // would not meet them, but size() would exceed this count at the end.
    std::size_t kept = 0;
    for (std::size_t t = 0; t < torrents.size(); ++t) {
      const PeerFigures expected = countPeerFigures(&torrents.valueAt(t));
      const PeerFigures* figures = tracker().figures().find(torrents.keyAt(t));
      if (figures == nullptr) {
        // Missing figures are accepted only where the recount equals a default PeerFigures. An
        // ASSERT here leaves just this helper, so the caller has to look for the failure itself.
        ASSERT_EQ(expected, PeerFigures()) << step;
        continue;
      }
      ++kept;
      ASSERT_EQ(*figures, expected) << step << ": torrent " << t;
      ASSERT_EQ(
          tracker().figures().of(torrents.keyAt(t), tracker().swarms().find(torrents.keyAt(t))),
          expected)
          << step;
    }
    ASSERT_EQ(tracker().figures().size(), kept) << step;
  }

  // The scrape's counts against records counted as the scrape counts them: any integer left.
  void expectScrapeInStep(const std::string& step) {
    const BValue reply = decode(get("/scrape").body);
    const BDict* files = reply.isDict() ? reply.asDict()->getDict("files") : nullptr;
    ASSERT_NE(files, nullptr) << step;
    const BDict torrents = tracker().peerTable();
    for (std::size_t t = 0; t < torrents.size(); ++t) {
      const BDict* records = torrents.valueAt(t).asDict();
      if (records == nullptr) continue;
      std::int64_t complete = 0;
      std::int64_t incomplete = 0;
      for (std::size_t p = 0; p < records->size(); ++p) {
        std::int64_t left = 0;
        const BDict* record = records->valueAt(p).asDict();
        // Only a left of exactly 0 is complete, so -1 counts as incomplete. A record with no
        // integer left is in neither count.
        if (record != nullptr && record->getInteger("left", left))
          ++(left == 0 ? complete : incomplete);
      }
      const BDict* entry = files->getDict(torrents.keyAt(t));
      // A torrent whose dictionary of records is empty must still have its entry in the scrape.
      ASSERT_NE(entry, nullptr) << step;
      std::int64_t replied = -1;
      EXPECT_TRUE(entry->getInteger("complete", replied) && replied == complete) << step;
      EXPECT_TRUE(entry->getInteger("incomplete", replied) && replied == incomplete) << step;
    }
  }
};

TEST_F(TorrentFiguresTest, StayEqualToARecountThroughARandomMix) {
  for (const char* keepDead : {"0", "1"}) {
    SCOPED_TRACE(std::string("keep_dead ") + keepDead);
    start({{"keep_dead", keepDead}});
    // The fixed seed gives the same steps in every run, and the standard defines this generator's
    // output exactly. Reducing it with % keeps that across libraries, which the standard
    // distributions do not promise. Both keep_dead settings therefore see the same sequence of
    // draws.
    std::mt19937 generator(5);
    const auto pick = [&generator](std::uint32_t n) { return generator() % n; };
    // "0" stands twice, so a quarter of the draws are seeders. The last two values lie at the ends
    // of the 64-bit range, where the sum of just two records no longer fits in 64 bits.
    const std::string lefts[] = {"0",
                                 "0",
                                 "1",
                                 "1000",
                                 "123456789",
                                 "-1",
                                 std::to_string(std::numeric_limits<std::int64_t>::max()),
                                 std::to_string(std::numeric_limits<std::int64_t>::min() + 1)};
    for (int step = 0; step < 1200; ++step) {
      // Six torrents and twelve peers make only 72 pairs for 1200 steps, so most steps meet a peer
      // or torrent that earlier steps have already changed.
      const std::string hash = hashOf(static_cast<char>('A' + pick(6)));
      const std::string peer = hashOf(static_cast<char>('a' + pick(12)));
      const std::string address = "10.0.0." + std::to_string(1 + pick(2));
      const std::string& left = lefts[pick(8)];
      // The bounds below are cumulative percentages: 55 announces, 10 completed, 15 stopped, 8
      // link announces, 7 expiries, 3 removals and 2 restarts. A roll of 60, for example, is a
      // completed event.
      const std::uint32_t roll = pick(100);
      std::string what;
      if (roll < 55) {
        what = "announce";
        get(announce(hash, peer, "", left), address);
      } else if (roll < 65) {
        what = "completed";
        get(announce(hash, peer, "&event=completed", left), address);
      } else if (roll < 80) {
        what = "stopped";  // from the other address half of the time: nothing changes then
        get(announce(hash, peer, "&event=stopped", left), address);
      } else if (roll < 88) {
        what = "link announce";
        BDict remote;
        remote.setItem("info_hash", BString(hash));
        remote.setItem("peer_id", BString(peer));
        remote.setItem("ip", BString(address));
        remote.setItem("port", BLong(6881));
        remote.setItem("uploaded", BLong(0));
        remote.setItem("downloaded", BLong(0));
        // A 32-bit left, which only the scrape counts, as well as the 64-bit one.
        if (pick(2) == 0) {
          remote.setItem("left", BInt(static_cast<std::int32_t>(pick(3))));
        } else {
          remote.setItem("left", BLong(static_cast<std::int64_t>(pick(3))));
        }
        if (pick(4) == 0) remote.setItem("event", BString("stopped"));
        tracker().applyRemoteAnnounce(remote);
      } else if (roll < 95) {
        what = "expiry";
        clock_ += 1 + pick(40);
        tracker().expireDownloaders();
      } else if (roll < 98) {
        what = "removal";
        tracker().removeTorrent(hash);
      } else {
        what = "restart";
        // Saved first, so that the table has to come back from the file and its figures from the
        // records read there.
        tracker().saveState();
        restart();
      }
      ++clock_;
      expectInStep("step " + std::to_string(step) + " (" + what + ")");
      if (step % 50 == 0) expectScrapeInStep("step " + std::to_string(step));
      // Stops at the first step out of line, whose number and kind the message names; later steps
      // would only repeat the mismatch.
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(TorrentFiguresTest, ReadersRecountATorrentChangedBehindTheTrackersBack) {
  start();
  const std::string hash = hashOf('H');
  get(announce(hash, hashOf('a'), "", "0"));
  get(announce(hash, hashOf('b'), "", "300"));
  get(announce(hash, hashOf('c'), "", "100"));
  PeerFigures figures = tracker().figures().of(hash, tracker().swarms().find(hash));
  EXPECT_EQ(figures.seeders, 1);
  EXPECT_EQ(figures.leechers, 2);
  // The mean is over the leechers alone: (300 + 100) / 2 = 200. Counting the seeder as a third
  // record would give 133.
  EXPECT_EQ(figures.averageLeft(), 200);

  BDict record;
  record.setItem("left", BLong(0));
  // This puts a record into the table without an announce. The figures read next must include it:
  // the seeders are then 'a' and 'd'.
  tracker().setPeerValue(hash, hashOf('d'), std::move(record));
  figures = tracker().figures().of(hash, tracker().swarms().find(hash));
  EXPECT_EQ(figures, countPeerFigures(tracker().peerTable().getItem(hash)));
  EXPECT_EQ(figures.seeders, 2);
  // A torrent nobody told the figures about.
  tracker().setPeerValue(hashOf('N'), hashOf('a'), BDict());
  // The record is empty and has no left, yet it still counts as a record.
  EXPECT_EQ(tracker().figures().of(hashOf('N'), tracker().swarms().find(hashOf('N'))).records, 1u);
}

}  // namespace
}  // namespace testing
}  // namespace ostrel
