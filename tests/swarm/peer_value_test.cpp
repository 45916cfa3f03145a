// The fixed layout against the value tree: what fits, and that it comes back byte for byte.
#include "swarm/peer_value.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "bencode/bcodec.hpp"

namespace ostrel::swarm {
namespace {

// Twenty bytes, 8 up to the second dash and 12 letters; the `ShortId` row shows that a shorter id
// is refused.
const std::string kId = "-XX1000-abcdefghijkl";

// The plain record that the tests start from. `left` is 2 to the power of 40, so a counter cut to
// 32 bits would come back as 0, and `uploaded` is negative so that the sign is tested too.
BDict announced(bool hop = false) {
  BDict record;
  record.setItem("connected", BLong(100));
  record.setItem("downloaded", BLong(2));
  if (hop) record.setItem("hop", BLong(0));
  record.setItem("ip", BString("10.0.0.7"));
  record.setItem("left", BLong(1LL << 40));
  record.setItem("port", BLong(6881));
  record.setItem("uploaded", BLong(-3));
  return record;
}

// Each row applies `edit` to a fresh plain record; `fits` says whether the fixed layout must
// accept the result.
struct FitRow {
  const char* name;
  std::string peerId;
  std::function<void(BDict&)> edit;
  bool fits;
};

TEST(PeerValueTest, RecordsThatFitComeBackByteForByte) {
  const FitRow rows[] = {
      {"Announced", kId, [](BDict&) {}, true},
      {"HostName", kId, [](BDict& r) { r.setItem("ip", BString("peer.example")); }, true},
      {"Ipv6", kId, [](BDict& r) { r.setItem("ip", BString("2001:db8::7")); }, true},
      {"NonCanonicalAddress", kId, [](BDict& r) { r.setItem("ip", BString("010.0.0.7")); }, true},
      {"NarrowCounters", kId,
       [](BDict& r) {
         r.setItem("left", BInt(0));
         r.setItem("port", BInt(1));
         r.setItem("connected", BInt(-5));
       },
       true},
      {"Remote", kId, [](BDict& r) { r.setItem("hop", BLong(0)); }, true},
      {"RemoteNarrowHop", kId, [](BDict& r) { r.setItem("hop", BInt(0)); }, true},
      {"HopNotZero", kId, [](BDict& r) { r.setItem("hop", BLong(2)); }, false},
      {"ShortId", "short", [](BDict&) {}, false},
      {"PortTooLarge", kId, [](BDict& r) { r.setItem("port", BLong(65536)); }, false},
      {"PortNegative", kId, [](BDict& r) { r.setItem("port", BLong(-1)); }, false},
      {"TextCounter", kId, [](BDict& r) { r.setItem("uploaded", BString("7")); }, false},
      {"NumericIp", kId, [](BDict& r) { r.setItem("ip", BLong(7)); }, false},
      {"NoLeft", kId, [](BDict& r) { r.delItem("left"); }, false},
      {"ExtraKey", kId, [](BDict& r) { r.setItem("key", BString("x")); }, false},
  };
  for (const FitRow& row : rows) {
    SCOPED_TRACE(row.name);
    BDict value = announced();
    row.edit(value);
    PeerRecord record;
    std::string address;
    // The address comes out beside the record, not inside it, so both conversions back need the
    // pair.
    ASSERT_EQ(recordOf(row.peerId, value, record, address), row.fits);
    if (!row.fits) continue;
    EXPECT_EQ(encode(valueOf(record, address)), encode(value));
    std::string direct;
    appendEncoded(record, address, direct);
    EXPECT_EQ(direct, encode(value));
    // The widths survive, for the readers that tell them apart.
    const BDict back = valueOf(record, address);
    // Bencoding writes an integer without its width, so equal bytes would not reveal a BInt that
    // came back as a BLong.
    for (const char* key : {"left", "port", "connected", "hop"}) {
      const BValue* was = value.getItem(key);
      const BValue* is = back.getItem(key);
      // `hop` is absent from many rows and must then be absent from the rebuilt value as well.
      ASSERT_EQ(was == nullptr, is == nullptr) << key;
      if (was != nullptr) {
        EXPECT_EQ(was->isInt(), is->isInt()) << key;
      }
    }
  }
}

TEST(PeerValueTest, EncodedPeersAreTheEncodingOfTheirDictionary) {
  Swarm swarm;
  // Ids in no order, with high bytes, beside odd ones that sort between and around them.
  const std::string ids[] = {"zzzzzzzzzzzzzzzzzzzz", std::string(20, '\xf0'), kId,
                             "aaaaaaaaaaaaaaaaaaab"};
  for (const std::string& id : ids) {
    PeerRecord record;
    std::string address;
    // Only one peer carries `hop`, so both shapes of record are encoded in one swarm.
    BDict value = announced(id == kId);
    ASSERT_TRUE(recordOf(id, value, record, address));
    swarm.add(record, address);
  }
  // In byte order the keys run: the id starting with a dash, `a`, the run of a's, the id ending in
  // `b`, `m`, the z's, the 0xf0 bytes, the 0xff bytes. Odd and fixed records therefore alternate
  // in the merged output, and comparing bytes as signed would put the high ones first.
  swarm.odd()["a"].value = BLong(1);
  swarm.odd()["aaaaaaaaaaaaaaaaaaaa"].value = BDict();
  swarm.odd()[std::string(21, '\xff')].value = BString("x");
  swarm.odd()["m"].value = announced();
  std::vector<std::pair<std::string, std::string>> odd;
  // Odd peers are handed over already encoded, in the order in which the swarm's own container
  // yields them.
  for (const auto& [peerId, peer] : swarm.odd()) odd.emplace_back(peerId, encode(peer.value));
  std::string out;
  appendEncodedPeers(*swarm.share(), odd, out);
  EXPECT_EQ(out, encode(valueOf(swarm)));
  Swarm empty;
  out.clear();
  appendEncodedPeers(*empty.share(), {}, out);
  // An empty dictionary still needs its opening `d` and closing `e`.
  EXPECT_EQ(out, "de");
}

}  // namespace
}  // namespace ostrel::swarm
