// The fast road of start-up against the general decoder: the same table from every canonical
// file, and a refusal of every file the general decoder must read.
#include "tracker/state_reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "bencode/bcodec.hpp"
#include "tracker/peer_snapshot.hpp"

namespace ostrel {
namespace {

// Each row's bytes go through readStateFile, which either splits them into a tree of leftover
// entries and a swarm table or refuses them. For an accepted row the two parts are encoded again
// through a peer snapshot and compared with what generalRoad makes of the same bytes, so no
// expected output is written by hand. For a refused row both outputs must still be empty.
const std::string kHash(20, 'H');

// The keys are laid out in sorted order, so `extra` must hold a key that sorts between
// "downloaded" and "ip", as "3:hopi0e" does. `connected` is pasted in as text, which lets a row
// pass a malformed number such as "07" or "-0".
std::string record(const std::string& ip, const std::string& connected = "7",
                   const std::string& extra = "") {
  return "d9:connectedi" + connected + "e10:downloadedi1e" + extra + "2:ip" +
         std::to_string(ip.size()) + ":" + ip + "4:lefti-9e4:porti65535e8:uploadedi0ee";
}

// What the general road gives: the decoded file with every peer record's "connected" set to 0.
std::string generalRoad(const std::string& bytes) {
  BDict file(decode(bytes));
  BValue peers = file.takeItem("peers");
  BDict* torrents = peers.asDict();
  // A missing "peers" and one of another type end alike, as an empty dictionary: both "de" and
  // "d5:peersi5ee" become "d5:peersdee".
  if (torrents == nullptr) {
    file.setItem("peers", BDict());
    return encode(file);
  }
  for (std::size_t t = 0; t < torrents->size(); ++t) {
    if (BDict* records = torrents->valueAt(t).asDict()) {
      for (std::size_t p = 0; p < records->size(); ++p) {
        // A record without "connected" gains it: "d2:ip1:xe" becomes "d9:connectedi0e2:ip1:xe".
        // Torrents and peers that are no dictionaries pass through unchanged.
        if (BDict* value = records->valueAt(p).asDict()) value->setItem("connected", BLong(0));
      }
    }
  }
  file.setItem("peers", std::move(peers));
  return encode(file);
}

struct Row {
  const char* name;
  std::string bytes;
  bool fast;
};

TEST(StateReaderTest, CanonicalFilesGiveWhatTheDecoderGivesAndOthersAreRefused) {
  // 'a' sorts before 'b', so naming `other` ahead of `peer` is all the PeersOutOfOrder row needs.
  const std::string peer(20, 'a');
  const std::string other(20, 'b');
  const Row rows[] = {
      {"Empty", "d5:peersdee", true},
      {"NoPeers", "de", true},
      {"PeersNotADictionary", "d5:peersi5ee", true},
      {"Records",
       "d5:peersd20:" + kHash + "d20:" + peer + record("10.0.0.1") + "20:" + other +
           record("peer.example", "-3", "3:hopi0e") + "eee",
       true},
      {"OddValues",
       "d9:completedd20:" + kHash + "i3ee5:extrali1e1:xe5:peersd20:" + kHash + "d20:" + peer +
           "d2:ip1:xe20:" + other + record("2001:db8::1", "0", "3:hopi1e") +
           "1:xi5ee20:" + std::string(20, 'I') + "l1:xee5:zlastdee",
       true},
      {"BytesOfEveryKindInAnAddress",
       "d5:peersd20:" + kHash + "d20:" + peer + record(std::string("\0\xff:e", 4)) + "eee", true},
      {"LeadingZeroInAnInteger",
       "d5:peersd20:" + kHash + "d20:" + peer + record("1.2.3.4", "07") + "eee", false},
      {"NegativeZero", "d5:peersd20:" + kHash + "d20:" + peer + record("1.2.3.4", "-0") + "eee",
       false},
      {"IntegerBeyond64Bits",
       "d5:peersd20:" + kHash + "d20:" + peer + record("1.2.3.4", "99999999999999999999") + "eee",
       false},
      {"LeadingZeroInALength", "d05:peersdee", false},
      {"KeysOutOfOrder", "d5:peersde5:extrai1ee", false},
      {"PeersOutOfOrder",
       "d5:peersd20:" + kHash + "d20:" + other + record("1.2.3.4") + "20:" + peer +
           record("1.2.3.4") + "eee",
       false},
      {"SomethingAfterTheEnd", "d5:peersdeex", false},
      {"Truncated", "d5:peersd20:" + kHash + "d20:" + peer + record("1.2.3.4").substr(0, 30),
       false},
      {"AList", "li1ee", false},
      {"Nothing", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BDict rest;
    swarm::SwarmTable swarms;
    ASSERT_EQ(readStateFile(row.bytes, rest, swarms), row.fast);
    if (row.fast) {
      PeerTableSnapshot snapshot = snapshotOf(swarms);
      EXPECT_EQ(encodeStateFile(rest, snapshot), generalRoad(row.bytes));
    } else {
      // A refusal can come after valid records were read, as in PeersOutOfOrder, where the first
      // peer is complete. Nothing of it may remain in either output.
      EXPECT_TRUE(rest.isEmpty());
      EXPECT_TRUE(swarms.isEmpty());
    }
  }
}

}  // namespace
}  // namespace ostrel
