// UDP announces and scrapes served by a real tracker: the replies carry what the HTTP paths
// decide, failures come back as error replies with the HTTP failure texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tracker/tracker_fixture.hpp"
#include "udp/tracker_service.hpp"

namespace ostrel::testing {
namespace {

const std::string kHash = hashOf('H');

class UdpTrackerServiceTest : public TrackerTest {
 protected:
  // The reply to an announce of `peer` from 10.0.0.<host>.
  std::string announceFrom(int host, char peer, std::int64_t left = 100, std::uint32_t event = 2,
                           std::int32_t numWant = -1, std::int64_t uploaded = 0,
                           const std::string& hash = kHash) {
    const std::string peerId = hashOf(peer);
    udp::Request request;
    request.action = udp::Action::kAnnounce;
    request.transactionId = 77;
    request.announce.infoHash = hash;
    request.announce.peerId = peerId;
    request.announce.left = left;
    request.announce.event = event;
    request.announce.numWant = numWant;
    request.announce.uploaded = uploaded;
    request.announce.port = static_cast<std::uint16_t>(6880 + host);
    return serve(host, request);
  }

  std::string scrape(const std::string& hashes) {
    udp::Request request;
    request.action = udp::Action::kScrape;
    request.transactionId = 78;
    request.scrape.hashes = hashes;
    return serve(1, request);
  }

  std::string serve(int host, const udp::Request& request) {
    udp::TrackerService service(tracker());
    std::string out;
    service.serve(platform::PeerAddress::ipv4(0x0A000000u + static_cast<std::uint32_t>(host), 1),
                  request, out);
    return out;
  }

  static std::string errorOf(const std::string& reply) {
    if (reply.size() < 8 || udp::readU32(reply, 0) != 3) return "(no error reply)";
    return reply.substr(8);
  }
};

TEST_F(UdpTrackerServiceTest, AnnounceReplyCarriesIntervalCountsAndPeers) {
  start();
  announceFrom(1, 'a', 0);  // a seeder
  const std::string reply = announceFrom(2, 'b', 100);
  ASSERT_EQ(reply.size(), udp::kAnnounceReplyHeaderSize + 2 * udp::kIpv4PeerSize);
  EXPECT_EQ(udp::readU32(reply, 0), 1u);
  EXPECT_EQ(udp::readU32(reply, 4), 77u);
  EXPECT_EQ(udp::readU32(reply, 8),
            static_cast<std::uint32_t>(tracker().settings().announceInterval));
  EXPECT_EQ(udp::readU32(reply, 12), 1u);  // leechers
  EXPECT_EQ(udp::readU32(reply, 16), 1u);  // seeders
  const std::string peers = reply.substr(20);
  const std::string first("\x0A\x00\x00\x01\x1A\xE1", 6);
  const std::string second("\x0A\x00\x00\x02\x1A\xE2", 6);
  EXPECT_TRUE(peers == first + second || peers == second + first);
  // The same peer table as HTTP's: an HTTP scrape sees both.
  EXPECT_NE(get("/scrape?info_hash=" + escaped(kHash)).body.find("8:completei1e"),
            std::string::npos);
  EXPECT_EQ(tracker().counters().announces, 2u);
}

TEST_F(UdpTrackerServiceTest, FailuresAreErrorRepliesWithTheHttpTexts) {
  start();
  struct Row {
    const char* name;
    std::string reply;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"event_out_of_range", announceFrom(1, 'a', 100, 9), "invalid event"},
      {"uploaded_negative", announceFrom(1, 'a', 100, 2, -1, -1),
       "Amount reported uploaded is invaild"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(udp::readU32(row.reply, 4), 77u);
    EXPECT_EQ(errorOf(row.reply), row.text);
  }
  EXPECT_TRUE(tracker().swarms().isEmpty());
}

TEST_F(UdpTrackerServiceTest, AllowedListAndBans) {
  start({{"allowed_dir", file("torrents")}});
  EXPECT_EQ(errorOf(announceFrom(1, 'a')),
            "requested download is not authorized for use with this tracker");
  start({{"vorn_ban_file", file("bans.txt")}});
  {
    std::FILE* bans = std::fopen(file("bans.txt").c_str(), "wb");
    ASSERT_NE(bans, nullptr);
    std::fputs("10.0.0.5\n", bans);
    std::fclose(bans);
  }
  tracker().loadBans();
  EXPECT_EQ(errorOf(announceFrom(5, 'a')), udp::kBannedText);
  EXPECT_EQ(udp::readU32(announceFrom(6, 'b'), 0), 1u);
}

TEST_F(UdpTrackerServiceTest, NeverMorePeersThanAsked) {
  start();
  for (int host = 1; host <= 5; ++host) announceFrom(host, static_cast<char>('a' + host));
  EXPECT_EQ(announceFrom(9, 'z', 100, 0, 0).size(), udp::kAnnounceReplyHeaderSize);
  EXPECT_EQ(announceFrom(9, 'z', 100, 0, 2).size(), udp::kAnnounceReplyHeaderSize + 12);
}

TEST_F(UdpTrackerServiceTest, ListRepliesAreConvertedWhenCompactModeIsOff) {
  start({{"enable_compact_mode", "0"}});
  announceFrom(1, 'a');
  const std::string reply = announceFrom(2, 'b', 100, 2, 1);
  ASSERT_EQ(reply.size(), udp::kAnnounceReplyHeaderSize + udp::kIpv4PeerSize);
  EXPECT_EQ(reply.substr(20, 3), std::string("\x0A\x00\x00", 3));
}

TEST_F(UdpTrackerServiceTest, ScrapeOfManyHashesInRequestsOfTheLimit) {
  start({{"scrape_max_hashes", "2"}});
  announceFrom(1, 'a', 0, 1);  // a seeder that completed
  announceFrom(2, 'b', 50, 2, -1, 0, hashOf('I'));
  std::string hashes;
  for (int i = 0; i < 3; ++i) hashes += kHash;
  hashes += hashOf('I') + hashOf('Z');
  const std::string reply = scrape(hashes);
  ASSERT_EQ(reply.size(), udp::kScrapeReplyHeaderSize + 5 * udp::kScrapeEntrySize);
  EXPECT_EQ(udp::readU32(reply, 0), 2u);
  EXPECT_EQ(udp::readU32(reply, 4), 78u);
  const std::vector<std::uint32_t> expected = {1, 1, 0, 1, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(udp::readU32(reply, 8 + 4 * i), expected[i]);
  }
  EXPECT_EQ(tracker().counters().scrapes, 3u);  // 2 + 2 + 1 hashes
}

TEST_F(UdpTrackerServiceTest, ScrapeSwitchedOff) {
  start({{"vorn_allow_scrape", "0"}});
  EXPECT_EQ(errorOf(scrape(kHash)), udp::kScrapeRefusedText);
}

TEST(UdpAnnounceBodyTest, ReadsEveryShapeTheTrackerWrites) {
  struct Row {
    const char* name;
    std::string body;
    bool read;
    bool failed;
    std::int64_t interval;
    std::string peers;
  };
  const std::string peer("\x0A\x00\x00\x01\x1A\xE1", 6);
  const std::vector<Row> rows = {
      {"compact", "d8:intervali1800e5:peers6:" + peer + "e", true, false, 1800, peer},
      {"compact_partial_entry_cut", "d8:intervali60e5:peers7:" + peer + "xe", true, false, 60,
       peer},
      {"compact_none", "d8:intervali60e5:peers0:e", true, false, 60, ""},
      {"list",
       "d8:intervali60e5:peersld2:ip8:10.0.0.17:peer id20:" + std::string(20, 'p') +
           "4:porti6881eed2:ip4:host4:porti1eeee",
       true, false, 60, peer},
      {"failure", "d14:failure reason13:invalid evente", true, true, 0, ""},
      {"garbage", "not bencode", false, false, 0, ""},
      {"no_interval", "d5:peers0:e", false, false, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    udp::AnnounceBody body;
    EXPECT_EQ(udp::readAnnounceBody(row.body, body), row.read);
    if (!row.read) continue;
    EXPECT_EQ(body.failed, row.failed);
    EXPECT_EQ(body.interval, row.interval);
    EXPECT_EQ(body.peers, row.peers);
  }
}

}  // namespace
}  // namespace ostrel::testing
