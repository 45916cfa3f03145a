// UDP announces and scrapes served by a real tracker: the replies carry what the HTTP paths
// decide, failures come back as error replies with the HTTP failure texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tracker/tracker_fixture.hpp"
#include "udp/tracker_service.hpp"

namespace ostrel::testing {
namespace {

// Sends decoded UDP requests to a tracker service without a socket and reads the reply bytes back.
// The helpers fill in a request, pick a sender address from a host number, and end in serveFrom(),
// which makes a new service for each call. Whatever has to last between calls, such as the swarm,
// the bans and the counters, therefore lives in the fixture's tracker. Some tests then look at the
// same tracker through HTTP or its peer table to show that both protocols share one state.
const std::string kHash = hashOf('H');

class UdpTrackerServiceTest : public TrackerTest {
 protected:
  // The reply to an announce of `peer` from 10.0.0.<host>.
  std::string announceFrom(int host, char peer, std::int64_t left = 100, std::uint32_t event = 2,
                           std::int32_t numWant = -1, std::int64_t uploaded = 0,
                           const std::string& hash = kHash) {
    // Held in a local so that the bytes stay alive until serve() has returned.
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
    // Gives each host a port of its own: host 1 announces 6881, which is 1A E1 in the reply, and
    // host 2 announces 6882.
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
    // Adds the host number to 10.0.0.0. The sender's port is 1 throughout, so a peer entry with
    // the right port must have taken it from the announce and not from the packet's source.
    return serveFrom(platform::PeerAddress::ipv4(0x0A000000u + static_cast<std::uint32_t>(host), 1),
                     request);
  }

  std::string serveFrom(const platform::PeerAddress& peer, const udp::Request& request) {
    udp::TrackerService service(tracker());
    std::string out;
    service.serve(peer, request, out);
    return out;
  }

  // An announce of `peer` from `address` (2001:db8::<n>, or an IPv4-mapped one).
  std::string announceFrom6(const platform::PeerAddress& address, char peer,
                            std::int32_t numWant = -1) {
    const std::string peerId = hashOf(peer);
    udp::Request request;
    request.action = udp::Action::kAnnounce;
    request.transactionId = 79;
    request.announce.infoHash = kHash;
    request.announce.peerId = peerId;
    request.announce.left = 100;
    request.announce.event = 2;
    request.announce.numWant = numWant;
    request.announce.port = 7000;
    return serveFrom(address, request);
  }

  // Builds either 2001:db8::last or, when mapped, ::ffff:10.0.0.last. Bytes that are not set here
  // rely on a new PeerAddress being zeroed.
  static platform::PeerAddress ipv6Peer(std::uint8_t last, bool mapped = false) {
    platform::PeerAddress address;
    address.family = 6;
    if (mapped) {
      address.bytes[10] = 0xff;
      address.bytes[11] = 0xff;
      address.bytes[12] = 10;
      address.bytes[15] = last;
    } else {
      address.bytes[0] = 0x20;
      address.bytes[1] = 0x01;
      address.bytes[2] = 0x0d;
      address.bytes[3] = 0xb8;
      address.bytes[15] = last;
    }
    address.port = 1;
    return address;
  }

  static std::string errorOf(const std::string& reply) {
    // The length is tested first, because an error reply has 8 bytes before its text: the action,
    // which is 3, and the transaction id. Other replies give a fixed text, so a comparison fails
    // with a readable message.
    if (reply.size() < 8 || udp::readU32(reply, 0) != 3) return "(no error reply)";
    return reply.substr(8);
  }
};

TEST_F(UdpTrackerServiceTest, AnnounceReplyCarriesIntervalCountsAndPeers) {
  start();
  announceFrom(1, 'a', 0);  // a seeder
  const std::string reply = announceFrom(2, 'b', 100);
  // Two entries, because the asking client is itself in the swarm and is listed too.
  ASSERT_EQ(reply.size(), udp::kAnnounceReplyHeaderSize + 2 * udp::kIpv4PeerSize);
  EXPECT_EQ(udp::readU32(reply, 0), 1u);
  EXPECT_EQ(udp::readU32(reply, 4), 77u);
  EXPECT_EQ(udp::readU32(reply, 8),
            static_cast<std::uint32_t>(tracker().settings().announceInterval));
  EXPECT_EQ(udp::readU32(reply, 12), 1u);  // leechers
  EXPECT_EQ(udp::readU32(reply, 16), 1u);  // seeders
  const std::string peers = reply.substr(20);
  // The length is given because the address contains zero bytes, which would end a plain C string
  // early.
  const std::string first("\x0A\x00\x00\x01\x1A\xE1", 6);
  const std::string second("\x0A\x00\x00\x02\x1A\xE2", 6);
  // Either order is accepted, since the order of the peers is not part of what is tested.
  EXPECT_TRUE(peers == first + second || peers == second + first);
  // The same peer table as HTTP's: an HTTP scrape sees both.
  EXPECT_NE(get("/scrape?info_hash=" + escaped(kHash)).body.find("8:completei1e"),
            std::string::npos);
  // The HTTP scrape just made does not count as an announce.
  EXPECT_EQ(tracker().counters().announces, 2u);
}

TEST_F(UdpTrackerServiceTest, FailuresAreErrorRepliesWithTheHttpTexts) {
  start();
  struct Row {
    const char* name;
    std::string reply;
    std::string text;
  };
  // The announces run while the table is being built, so both have reached the tracker before the
  // first check.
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
  // A refused announce must not leave an empty swarm behind.
  EXPECT_TRUE(tracker().swarms().isEmpty());
}

TEST_F(UdpTrackerServiceTest, AllowedListAndBans) {
  start({{"allowed_dir", file("torrents")}});
  // The allowed directory holds no torrent for this hash, so the announce is refused before any
  // peer is stored.
  EXPECT_EQ(errorOf(announceFrom(1, 'a')),
            "requested download is not authorized for use with this tracker");
  // Starts again without the allowed directory; otherwise the last announce of this test would be
  // refused for its hash.
  start({{"vorn_ban_file", file("bans.txt")}});
  {
    std::FILE* bans = std::fopen(file("bans.txt").c_str(), "wb");
    ASSERT_NE(bans, nullptr);
    std::fputs("10.0.0.5\n", bans);
    std::fclose(bans);
  }
  // The list is written after start(), so it has to be loaded explicitly. The file is closed by
  // then, which makes sure its contents are on disk.
  tracker().loadBans();
  EXPECT_EQ(errorOf(announceFrom(5, 'a')), udp::kBannedText);
  // Action 1 is a normal announce reply: the neighbouring address is not caught by the ban.
  EXPECT_EQ(udp::readU32(announceFrom(6, 'b'), 0), 1u);
}

TEST_F(UdpTrackerServiceTest, NeverMorePeersThanAsked) {
  start();
  for (int host = 1; host <= 5; ++host) announceFrom(host, static_cast<char>('a' + host));
  // Zero means no peers at all and is not treated like -1, which leaves the number to the tracker.
  EXPECT_EQ(announceFrom(9, 'z', 100, 0, 0).size(), udp::kAnnounceReplyHeaderSize);
  // Two IPv4 entries of 6 bytes each, although at least five other peers are available.
  EXPECT_EQ(announceFrom(9, 'z', 100, 0, 2).size(), udp::kAnnounceReplyHeaderSize + 12);
}

TEST_F(UdpTrackerServiceTest, EachClientGetsPeersOfItsOwnFamily) {
  // A mixed swarm: two IPv4 peers, two IPv6 peers; a client of each family asks.
  start();
  announceFrom(1, 'a');
  announceFrom(2, 'b');
  announceFrom6(ipv6Peer(1), 'c');
  announceFrom6(ipv6Peer(2), 'd');
  // An entry is 16 address bytes and 2 port bytes, high byte first: 1B 58 is 7000. It is put
  // together in pieces because of the zero bytes in the middle.
  const std::string v6Entry1 =
      std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01" + "\x1b\x58";
  const std::string v6Entry2 =
      std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x02" + "\x1b\x58";
  struct Row {
    const char* name;
    platform::PeerAddress client;
    char peer;
    std::int32_t numWant;
    std::size_t entrySize;
    std::size_t entries;
    std::string prefix;  // of every entry
  };
  const std::vector<Row> rows = {
      {"ipv4_client", platform::PeerAddress::ipv4(0x0A000009u, 1), 'y', -1, udp::kIpv4PeerSize, 3,
       std::string("\x0A\x00\x00", 3)},
      {"ipv6_client", ipv6Peer(9), 'z', -1, udp::kIpv6PeerSize, 3, std::string("\x20\x01", 2)},
      {"ipv6_client_numwant", ipv6Peer(8), 'x', 1, udp::kIpv6PeerSize, 1,
       std::string("\x20\x01", 2)},
      {"ipv6_client_numwant_zero", ipv6Peer(7), 'w', 0, udp::kIpv6PeerSize, 0, ""},
      // An IPv4-mapped address is an IPv4 client: recorded as 10.0.0.6.
      {"mapped_client", ipv6Peer(6, true), 'v', -1, udp::kIpv4PeerSize, 4,
       std::string("\x0A\x00\x00", 3)},
  };
  // The rows depend on their order, because each client joins the swarm and stays in it. The first
  // IPv4 client sees a, b and itself, which is 3; the mapped client comes last and sees a, b, y
  // and itself, which is 4.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string reply = announceFrom6(row.client, row.peer, row.numWant);
    ASSERT_GE(reply.size(), udp::kAnnounceReplyHeaderSize);
    EXPECT_EQ(udp::readU32(reply, 0), 1u);
    const std::string peers = reply.substr(udp::kAnnounceReplyHeaderSize);
    ASSERT_EQ(peers.size(), row.entries * row.entrySize);
    for (std::size_t at = 0; at < peers.size(); at += row.entrySize) {
      EXPECT_EQ(peers.substr(at, row.prefix.size()), row.prefix);
    }
    // Only the row without a limit must contain both known peers. With a limit of 1 the tracker
    // may choose any IPv6 peer.
    if (row.entrySize == udp::kIpv6PeerSize && row.entries == 3) {
      // Both IPv6 peers and the client itself, each with its port.
      EXPECT_NE(peers.find(v6Entry1), std::string::npos);
      EXPECT_NE(peers.find(v6Entry2), std::string::npos);
    }
  }
  // The peers are the HTTP peer table's, kept under their address texts.
  const BDict table = tracker().peerTable();
  // The UDP peer is stored with its address as shortened text, and the mapped one as plain dotted
  // IPv4.
  EXPECT_EQ(table.getDict(kHash)->getDict(hashOf('c'))->getString("ip")->view(), "2001:db8::1");
  EXPECT_EQ(table.getDict(kHash)->getDict(hashOf('v'))->getString("ip")->view(), "10.0.0.6");
}

// The setting concerns the HTTP answer. A UDP reply has no other form for peers, so the 6-byte
// entry must still be there.
TEST_F(UdpTrackerServiceTest, EntriesEvenWhenCompactModeIsOff) {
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
  // Five hashes against a limit of 2: the same one three times, then one with a single leecher,
  // then an unknown one.
  std::string hashes;
  for (int i = 0; i < 3; ++i) hashes += kHash;
  hashes += hashOf('I') + hashOf('Z');
  const std::string reply = scrape(hashes);
  // The client gets one reply with an entry for each hash, repeated and unknown ones included,
  // even though the tracker handles them in several scrapes.
  ASSERT_EQ(reply.size(), udp::kScrapeReplyHeaderSize + 5 * udp::kScrapeEntrySize);
  EXPECT_EQ(udp::readU32(reply, 0), 2u);
  EXPECT_EQ(udp::readU32(reply, 4), 78u);
  // Three numbers per hash: seeders, completed, leechers. The first torrent gives 1, 1, 0 each
  // time, the second 0, 0, 1, and the unknown hash three zeros instead of being left out.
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

}  // namespace
}  // namespace ostrel::testing
