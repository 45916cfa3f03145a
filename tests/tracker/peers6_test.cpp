// Compact replies per address family: IPv4 peers in "peers", IPv6 peers in "peers6", the second
// addresses that ipv4= and ipv6= give, and what a state file keeps of them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bencode/bcodec.hpp"
#include "swarm/peer_address.hpp"
#include "tests/tracker/tracker_fixture.hpp"

namespace ostrel::testing {
namespace {

// Announces peers over IPv4 and IPv6 to a real tracker and compares the compact entries a last
// client receives with entries built here from address text. replyTo runs one such exchange on a
// fresh torrent, entryOf builds an expected entry, and entriesOf cuts a reply string into entries
// that compare without regard to order. The client is part of its own swarm, so its address is
// expected in the reply too. The last test goes through saveState and a restart to see which
// addresses survive.
const std::string kHash = hashOf('H');

// High byte first, as compact entries have it: 6881 is 0x1AE1 and gives the bytes 1A E1.
std::string portBytes(int port) {
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

// The compact entry of an address text and port, of the address's own family.
std::string entryOf(const std::string& address, int port) {
  // The four bytes are copied as they lie in memory, so the entry is right only if parseIpv4
  // stores the address in network byte order. With the port this makes 6 bytes, against 18 for
  // IPv6.
  std::uint32_t ipv4 = 0;
  if (swarm::parseIpv4(address, ipv4)) {
    return std::string(reinterpret_cast<const char*>(&ipv4), 4) + portBytes(port);
  }
  swarm::Ipv6Bytes ipv6;
  // Not fatal: text of neither family fails the test, yet an entry is still returned.
  EXPECT_TRUE(swarm::parseIpv6(address, ipv6)) << address;
  return std::string(reinterpret_cast<const char*>(ipv6.data()), 16) + portBytes(port);
}

// A multiset ignores the order of the peers but still notices one that is given twice. A length
// that is no multiple of the entry size is reported, and the incomplete rest is left out.
std::multiset<std::string> entriesOf(std::string_view bytes, std::size_t size) {
  std::multiset<std::string> entries;
  EXPECT_EQ(bytes.size() % size, 0u);
  for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
    entries.emplace(bytes.substr(at, size));
  }
  return entries;
}

// The extra text is appended to the announce as it stands, so it starts with "&" and its values
// are already escaped.
struct Peer {
  std::string address;  // the connection's
  std::string extra;    // more query parameters
};

class Peers6Test : public TrackerTest {
 protected:
  // Announces each peer (ids 'a', 'b', ...) on port 6881 to a torrent of its own (a tracker
  // started again keeps what its state file holds), then `client` as peer 'z'; gives the reply
  // to the client.
  std::string replyTo(const std::vector<Peer>& peers, const Peer& client) {
    start();
    const std::string hash = hashOf(static_cast<char>('A' + torrents_++));
    // The peers announce before the client, otherwise its reply could not hold them. Ids count up
    // from 'a', so fewer than 26 peers keep clear of the client's 'z'.
    for (std::size_t i = 0; i < peers.size(); ++i) {
      get(announce(hash, hashOf(static_cast<char>('a' + i)), peers[i].extra), peers[i].address);
    }
    return get(announce(hash, hashOf('z'), "&compact=1" + client.extra), client.address).body;
  }

  // Goes up with each replyTo call, so the rows of one test use 'A', 'B' and so on and never see
  // the peers of an earlier row.
  int torrents_ = 0;
};

TEST_F(Peers6Test, CompactRepliesCarryEachFamilyInItsOwnKey) {
  struct Row {
    const char* name;
    std::vector<Peer> peers;
    Peer client;
    std::vector<std::string> peers4;  // "address" or "address port"-less entries on 6881
    // Kept apart from the list because a missing "peers6" and an empty one are different replies.
    bool hasPeers6;
    std::vector<std::string> peers6;
  };
  const std::vector<Row> rows = {
      {"ipv4_swarm_ipv4_client",
       {{"10.0.0.1", ""}, {"10.0.0.2", ""}},
       {"10.0.0.9", ""},
       {"10.0.0.1", "10.0.0.2", "10.0.0.9"},
       false,
       {}},
      // A client gets the peers of the families it has.
      {"ipv4_swarm_ipv6_client",
       {{"10.0.0.1", ""}},
       {"2001:db8::9", ""},
       {},
       true,
       {"2001:db8::9"}},
      {"ipv6_swarm_ipv6_client",
       {{"2001:db8::1", ""}, {"2001:db8::2", ""}},
       {"2001:db8::9", ""},
       {},
       true,
       {"2001:db8::1", "2001:db8::2", "2001:db8::9"}},
      {"ipv6_swarm_ipv4_client", {{"2001:db8::1", ""}}, {"10.0.0.9", ""}, {"10.0.0.9"}, false, {}},
      {"mixed_ipv4_client",
       {{"10.0.0.1", ""}, {"2001:db8::1", ""}},
       {"10.0.0.9", ""},
       {"10.0.0.1", "10.0.0.9"},
       false,
       {}},
      {"mixed_ipv6_client",
       {{"10.0.0.1", ""}, {"2001:db8::1", ""}},
       {"2001:db8::9", ""},
       {},
       true,
       {"2001:db8::1", "2001:db8::9"}},
      {"mixed_ipv6_client_with_ipv4_param",
       {{"10.0.0.1", ""}, {"2001:db8::1", ""}},
       {"2001:db8::9", "&ipv4=10.0.0.9"},
       {"10.0.0.1", "10.0.0.9"},
       true,
       {"2001:db8::1", "2001:db8::9"}},
      {"mixed_ipv6_client_naming_an_ipv4_ip",
       {{"10.0.0.1", ""}, {"2001:db8::1", ""}},
       {"2001:db8::9", "&ip=10.0.0.9"},
       {"10.0.0.1", "10.0.0.9"},
       true,
       {"2001:db8::1"}},
      // BEP 7's second addresses, of the other family than the connection's.
      {"ipv6_param_from_ipv4",
       {{"10.0.0.1", "&ipv6=2001%3Adb8%3A%3A1"}},
       {"2001:db8::9", ""},
       {},
       true,
       {"2001:db8::1", "2001:db8::9"}},
      {"ipv4_param_from_ipv6",
       {{"2001:db8::1", "&ipv4=10.0.0.1"}},
       {"10.0.0.9", ""},
       {"10.0.0.1", "10.0.0.9"},
       false,
       {}},
      {"same_family_ipv4_ignored",
       {{"10.0.0.1", "&ipv4=10.0.0.7"}},
       {"10.0.0.9", ""},
       {"10.0.0.1", "10.0.0.9"},
       false,
       {}},
      {"same_family_ipv6_ignored",
       {{"2001:db8::1", "&ipv6=2001%3Adb8%3A%3A7"}},
       {"2001:db8::9", ""},
       {},
       true,
       {"2001:db8::1", "2001:db8::9"}},
      {"wrong_family_ipv6_ignored",
       {{"10.0.0.1", "&ipv6=10.0.0.7"}},
       {"10.0.0.9", ""},
       {"10.0.0.1", "10.0.0.9"},
       false,
       {}},
      {"mapped_ipv6_ignored",
       {{"10.0.0.1", "&ipv6=%3A%3Affff%3A10.0.0.7"}},
       {"10.0.0.9", ""},
       {"10.0.0.1", "10.0.0.9"},
       false,
       {}},
      {"wrong_family_ipv4_ignored",
       {{"2001:db8::1", "&ipv4=2001%3Adb8%3A%3A7"}},
       {"2001:db8::9", ""},
       {},
       true,
       {"2001:db8::1", "2001:db8::9"}},
      {"name_ignored",
       {{"10.0.0.1", "&ipv6=host.example"}},
       {"10.0.0.9", ""},
       {"10.0.0.1", "10.0.0.9"},
       false,
       {}},
      // A second address does not name the client for anyone else: only its own record has it.
      {"second_of_the_client_itself",
       {{"10.0.0.1", ""}},
       {"10.0.0.9", "&ipv6=2001%3Adb8%3A%3A9"},
       {"10.0.0.1", "10.0.0.9"},
       true,
       {"2001:db8::9"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string body = replyTo(row.peers, row.client);
    // The decoded value has to stay in scope, since the reply pointer and the string views below
    // refer into it.
    const BValue decoded = decode(body);
    const BDict* reply = decoded.asDict();
    ASSERT_NE(reply, nullptr) << body;
    // "peers" must be there even for a client that gets no IPv4 peers; its string is then empty.
    ASSERT_NE(reply->getString("peers"), nullptr);
    std::multiset<std::string> expected4;
    for (const std::string& address : row.peers4) expected4.insert(entryOf(address, 6881));
    EXPECT_EQ(entriesOf(reply->getString("peers")->view(), 6), expected4);
    const BString* peers6 = reply->getString("peers6");
    // Fatal on a mismatch, so below this a null pointer means that the row expects no "peers6".
    ASSERT_EQ(peers6 != nullptr, row.hasPeers6);
    if (peers6 == nullptr) {
      // The reply an IPv4 swarm always had, byte for byte: interval and peers only.
      const std::string_view peers = reply->getString("peers")->view();
      // The peer bytes are taken from the reply because their order is not fixed; what this checks
      // is that no other key is present. Three peers, for example, give "5:peers18:" and 18 bytes.
      EXPECT_EQ(body, "d8:intervali" + std::to_string(tracker().settings().announceInterval) +
                          "e5:peers" + std::to_string(peers.size()) + ":" + std::string(peers) +
                          "e");
      continue;
    }
    std::multiset<std::string> expected6;
    for (const std::string& address : row.peers6) expected6.insert(entryOf(address, 6881));
    EXPECT_EQ(entriesOf(peers6->view(), 18), expected6);
  }
}

TEST_F(Peers6Test, SecondAddressesTakeTheirOwnPortAndGoWithTheirPeer) {
  struct Row {
    const char* name;
    std::string extra;
    bool kept;
    int port;
  };
  // Without a port the second address takes the announced 6881. A port that is empty or above
  // 65535, or a missing bracket, drops the whole address instead of falling back to 6881; the port
  // of 0 in those rows is not used.
  const std::vector<Row> rows = {
      {"endpoint", "&ipv6=%5B2001%3Adb8%3A%3A1%5D%3A7000", true, 7000},
      {"bracketed_address", "&ipv6=%5B2001%3Adb8%3A%3A1%5D", true, 6881},
      {"port_out_of_range", "&ipv6=%5B2001%3Adb8%3A%3A1%5D%3A70000", false, 0},
      {"empty_port", "&ipv6=%5B2001%3Adb8%3A%3A1%5D%3A", false, 0},
      {"unclosed", "&ipv6=%5B2001%3Adb8%3A%3A1", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The peer connects over IPv4, so only its ipv6= can bring it into "peers6". The client's own
    // entry is there in either case, which keeps the key present when the address is dropped.
    const std::string body = replyTo({{"10.0.0.1", row.extra}}, {"2001:db8::9", ""});
    const BValue decoded = decode(body);
    const BString* peers6 = decoded.asDict()->getString("peers6");
    ASSERT_NE(peers6, nullptr);
    std::multiset<std::string> expected = {entryOf("2001:db8::9", 6881)};
    if (row.kept) expected.insert(entryOf("2001:db8::1", row.port));
    EXPECT_EQ(entriesOf(peers6->view(), 18), expected);
  }
  // An IPv4 endpoint from an IPv6 client.
  {
    const std::string body = replyTo({{"2001:db8::1", "&ipv4=10.0.0.1%3A7001"}}, {"10.0.0.9", ""});
    // The decoded reply is a temporary; entriesOf copies the entries out before it is gone.
    EXPECT_EQ(entriesOf(decode(body).asDict()->getString("peers")->view(), 6),
              (std::multiset<std::string>{entryOf("10.0.0.1", 7001), entryOf("10.0.0.9", 6881)}));
  }
  // A re-announce without the parameter keeps the second address.
  start();
  // Hides the file's kHash. The digit keeps this torrent apart from the letters replyTo has used
  // by now.
  const std::string kHash = hashOf('0');
  get(announce(kHash, hashOf('a'), "&ipv6=2001%3Adb8%3A%3A1"), "10.0.0.1");
  get(announce(kHash, hashOf('a')), "10.0.0.1");
  // numwant is well above the two peers of this torrent, so the count cannot be why one is
  // missing.
  const std::string body =
      get(announce(kHash, hashOf('z'), "&compact=1&numwant=50"), "2001:db8::9").body;
  const BValue decoded = decode(body);
  const BString* peers6 = decoded.asDict()->getString("peers6");
  ASSERT_NE(peers6, nullptr);
  EXPECT_EQ(
      entriesOf(peers6->view(), 18),
      (std::multiset<std::string>{entryOf("2001:db8::1", 6881), entryOf("2001:db8::9", 6881)}));
}

TEST_F(Peers6Test, TheStateFileKeepsOnlyTheAddressText) {
  start();
  get(announce(kHash, hashOf('a'), "&ipv6=2001%3Adb8%3A%3A1"), "10.0.0.1");
  get(announce(kHash, hashOf('b')), "2001:db8::2");
  const BDict table = tracker().peerTable();
  const BDict* peers = table.getDict(kHash);
  ASSERT_NE(peers, nullptr);
  const BDict* first = peers->getDict(hashOf('a'));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->getString("ip")->view(), "10.0.0.1");
  // The second address is not in the table, so a restart is expected to lose it.
  EXPECT_EQ(first->getItem("ipv6"), nullptr);
  EXPECT_EQ(peers->getDict(hashOf('b'))->getString("ip")->view(), "2001:db8::2");
  // Saved and read back: the IPv6 peer is given out again in "peers6".
  tracker().saveState();
  restart();
  const std::string body =
      get(announce(kHash, hashOf('z'), "&compact=1&numwant=50"), "2001:db8::9").body;
  const BValue decoded = decode(body);
  const BString* peers6 = decoded.asDict()->getString("peers6");
  ASSERT_NE(peers6, nullptr);
  EXPECT_EQ(
      entriesOf(peers6->view(), 18),
      (std::multiset<std::string>{entryOf("2001:db8::2", 6881), entryOf("2001:db8::9", 6881)}));
}

}  // namespace
}  // namespace ostrel::testing
