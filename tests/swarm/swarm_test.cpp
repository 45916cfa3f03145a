// The swarm's flat records, index and compact entries against a plain ordered map.
#include "swarm/swarm.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>

#include "swarm/peer_address.hpp"
#include "swarm/swarm_table.hpp"

namespace ostrel::swarm {
namespace {

// One peer as the random test expects it. The address stays text, so the expected compact entries
// are worked out from it and not read from the swarm's own storage.
struct Expected {
  std::string address;
  std::uint16_t port = 0;
  std::int64_t uploaded = 0;
};

// Equal counts together with a hit for each key of the reference show that both sides hold the
// same peers, as a map's keys are distinct. An ASSERT that fails in here ends this function only;
// the calling test goes on.
void expectAgrees(const Swarm& swarm, const std::map<std::string, Expected>& reference) {
  ASSERT_EQ(swarm.flatCount(), reference.size());
  for (const auto& [peerId, expected] : reference) {
    const std::ptrdiff_t at = swarm.find(peerId);
    ASSERT_GE(at, 0);
    const PeerRecord& record = swarm.record(static_cast<std::size_t>(at));
    ASSERT_EQ(record.id(), peerId);
    AddressText buffer;
    EXPECT_EQ(swarm.addressOf(record, buffer), expected.address);
    EXPECT_EQ(record.port, expected.port);
    EXPECT_EQ(record.uploaded, expected.uploaded);
    EXPECT_EQ(swarm.compactEntry(record), compactEntryOf(expected.address, expected.port));
  }
  // The entries a reply cache is refilled with: those of every record but the IPv6 ones (a
  // non-canonical IPv6 text is kept as text, with its empty entry).
  std::multiset<std::string> wanted;
  // parseIpv6 takes canonical texts only: "2001:db8::5" is skipped here, while "2001:db8::0",
  // whose canonical form is "2001:db8::", counts with the entry compactEntryOf gives it.
  for (const auto& [peerId, expected] : reference) {
    Ipv6Bytes ipv6;
    if (parseIpv6(expected.address, ipv6)) continue;
    wanted.emplace(compactEntryOf(expected.address, expected.port).view());
  }
  std::vector<CompactEntry> entries;
  swarm.appendCompactEntries(entries);
  std::multiset<std::string> got;
  for (const CompactEntry& entry : entries) got.emplace(entry.view());
  // Compared as multisets because the order of the records depends on earlier removals, and
  // because several peers may have equal entries, which have to be counted and not merged.
  EXPECT_EQ(got, wanted);
}

TEST(SwarmTest, AgreesWithAnOrderedMapThroughGrowthRemovalAndShrinking) {
  // Ids that share their first bytes, as those of one client do; addresses of every family.
  std::mt19937 generator(7);
  auto randomId = [&generator] {
    std::string id = "-XX1000-";
    while (id.size() < kPeerIdLength) id.push_back(static_cast<char>('a' + generator() % 3));
    return id;
  };
  // Cases 2 and 3 both reach the default, so about half of the addresses are IPv4, a quarter IPv6
  // and a quarter host names.
  auto randomAddress = [&generator]() -> std::string {
    switch (generator() % 4) {
      case 0:
        return "2001:db8::" + std::to_string(generator() % 100);
      case 1:
        return "host" + std::to_string(generator() % 10) + ".example";
      default:
        return "10.0." + std::to_string(generator() % 256) + "." +
               std::to_string(generator() % 256);
    }
  };
  Swarm swarm;
  std::map<std::string, Expected> reference;
  for (int step = 0; step < 20000; ++step) {
    const std::string id = randomId();
    // True for about two draws in three in the first half and one in three after it. A known peer
    // is changed when this is true and removed when it is false; an unknown one is added when it
    // is true, and otherwise the step leaves the swarm as it is.
    const bool grow = step < 10000 ? generator() % 3 != 0 : generator() % 3 == 0;
    const std::ptrdiff_t at = swarm.find(id);
    ASSERT_EQ(at >= 0, reference.count(id) == 1) << step;
    if (at >= 0 && !grow) {
      swarm.remove(static_cast<std::size_t>(at));
      reference.erase(id);
    } else if (at >= 0) {
      const std::int64_t uploaded = generator() % 1000;
      swarm.change(static_cast<std::size_t>(at)).uploaded = uploaded;
      reference[id].uploaded = uploaded;
    } else if (grow) {
      PeerRecord record;
      std::memcpy(record.peerId.data(), id.data(), kPeerIdLength);
      record.port = static_cast<std::uint16_t>(generator());
      const Expected expected{randomAddress(), record.port, 0};
      swarm.add(record, expected.address);
      reference[id] = expected;
    }
    // 997 and 1000 have no common factor, so after step 0 no step of this loop both shrinks and
    // checks: the check at 1000 sees a swarm that went through further steps since the shrink at
    // 997.
    if (step % 997 == 0) swarm.shrink();
    if (step % 1000 == 0) expectAgrees(swarm, reference);
  }
  expectAgrees(swarm, reference);
  for (const auto& entry : reference)
    swarm.remove(static_cast<std::size_t>(swarm.find(entry.first)));
  swarm.shrink();
  EXPECT_EQ(swarm.find(randomId()), -1);
  EXPECT_LT(swarm.heapBytes(), 256u) << "an empty swarm gives its memory back";
}

// The index holds 16-bit entries up to 49,152 records and 32-bit ones beyond: a swarm that
// grows past that and shrinks back finds every peer in each form, through removals (which
// move the last record and shift probe runs back) on both sides of the change.
TEST(SwarmTest, FindsEveryPeerAcrossTheIndexWidthsGrowingAndShrinking) {
  // Adding n to a 13-digit number and dropping its leading 1 pads n with zeros to 12 digits: 42
  // gives "000000000042". With the 8-byte prefix that makes the 20 bytes the memcpy below reads.
  auto idOf = [](int n) {
    std::string id = "-XX1000-" + std::to_string(1000000000000ll + n).substr(1);
    return id;
  };
  struct Phase {
    int peers;    // the swarm's size after the phase
    bool shrink;  // Swarm::shrink() after it
  };
  // The sizes stop exactly at the limit, go one record past it and then well beyond, without a
  // shrink. After that the swarm shrinks back to the limit and below, crosses it once more at
  // 60000 and ends empty, so the change of width is met repeatedly in both directions.
  const Phase phases[] = {
      {49152, false}, {49153, false}, {70000, false}, {49152, true},
      {30000, true},  {60000, true},  {100, true},    {0, true},
  };
  std::mt19937 generator(11);
  Swarm swarm;
  std::vector<int> present;
  int nextId = 0;
  for (const Phase& phase : phases) {
    while (static_cast<int>(present.size()) < phase.peers) {
      PeerRecord record;
      const std::string id = idOf(nextId);
      std::memcpy(record.peerId.data(), id.data(), kPeerIdLength);
      // The port ties a record to its peer's number, so the check below notices an index entry
      // that leads to the wrong record. Only the low 16 bits remain: peer 70000 gets port 4464,
      // and two peers share a port only if their numbers differ by a multiple of 65536.
      record.port = static_cast<std::uint16_t>(nextId);
      swarm.add(record, "10.0.0.1");
      present.push_back(nextId++);
    }
    while (static_cast<int>(present.size()) > phase.peers) {
      const std::size_t pick = generator() % present.size();
      const std::ptrdiff_t at = swarm.find(idOf(present[pick]));
      ASSERT_GE(at, 0) << present[pick];
      swarm.remove(static_cast<std::size_t>(at));
      present[pick] = present.back();
      present.pop_back();
    }
    if (phase.shrink) swarm.shrink();
    ASSERT_EQ(swarm.flatCount(), present.size());
    for (int n : present) {
      const std::ptrdiff_t at = swarm.find(idOf(n));
      ASSERT_GE(at, 0) << phase.peers << " " << n;
      EXPECT_EQ(swarm.record(static_cast<std::size_t>(at)).port, static_cast<std::uint16_t>(n));
    }
    // nextId has not been handed out yet, so this lookup has to miss at each size, the empty swarm
    // included.
    EXPECT_EQ(swarm.find(idOf(nextId)), -1) << phase.peers;
  }
  EXPECT_LT(swarm.heapBytes(), 256u);
}

TEST(SwarmTest, ASaveKeepsWhatItSharedWhileTheSwarmChanges) {
  Swarm swarm;
  PeerRecord record;
  std::memcpy(record.peerId.data(), "aaaaaaaaaaaaaaaaaaaa", kPeerIdLength);
  record.uploaded = 1;
  swarm.add(record, "peer.example");
  const std::shared_ptr<const SwarmRecords> saved = swarm.share();
  // The first write after share(). The swarm has to part from the records it shares before it
  // writes; if it changed them in place, the save would show 2 and lose its only record to the
  // removal below.
  swarm.change(0).uploaded = 2;
  std::memcpy(record.peerId.data(), "bbbbbbbbbbbbbbbbbbbb", kPeerIdLength);
  swarm.add(record, "10.0.0.1");
  swarm.remove(0);
  ASSERT_EQ(saved->records.size(), 1u);
  EXPECT_EQ(saved->records[0].uploaded, 1);
  AddressText buffer;
  // The host name is read through the save alone: its peer has left the swarm by now, so the text
  // has to live as long as the save does.
  EXPECT_EQ(addressOf(*saved, saved->records[0], buffer), "peer.example");
  EXPECT_EQ(swarm.flatCount(), 1u);
  EXPECT_EQ(swarm.record(0).id(), "bbbbbbbbbbbbbbbbbbbb");
}

TEST(SwarmTest, OnlyTwentyByteIdsAreFlat) {
  Swarm swarm;
  EXPECT_EQ(swarm.find("short"), -1);
  EXPECT_EQ(swarm.find(std::string(21, 'a')), -1);
}

TEST(SwarmTest, CompactEntriesByFamilyWithSecondAddresses) {
  // Records of both families and a host name; second addresses of each family on some; each
  // entry appears in its family's list only, and a second address goes with its record.
  Swarm swarm;
  auto id = [](char c) { return std::string(kPeerIdLength, c); };
  auto add = [&](char c, std::string_view address, std::uint16_t port) {
    PeerRecord record;
    std::memcpy(record.peerId.data(), id(c).data(), kPeerIdLength);
    record.port = port;
    return swarm.add(record, address);
  };
  // Builds the 16-byte form of either family. An IPv4 address goes in as an IPv4-mapped one: ten
  // zero bytes, which a new SecondAddress has to start with, two of 0xff, then the four bytes in
  // the order parseIpv4 left them. A host name fails the expectation in the other branch.
  auto second = [](std::string_view text, std::uint16_t port) {
    SecondAddress address;
    std::uint32_t ipv4 = 0;
    if (parseIpv4(text, ipv4)) {
      address.bytes[10] = 0xff;
      address.bytes[11] = 0xff;
      std::memcpy(address.bytes.data() + 12, &ipv4, 4);
    } else {
      EXPECT_TRUE(parseIpv6(text, address.bytes));
    }
    address.port = port;
    return address;
  };
  auto entries4 = [&] {
    std::vector<CompactEntry> out;
    swarm.appendCompactEntries(out);
    std::multiset<std::string> views;
    for (const CompactEntry& entry : out) views.emplace(entry.view());
    return views;
  };
  auto entries6 = [&] {
    std::vector<CompactEntry6> out;
    swarm.appendCompactEntries6(out);
    std::multiset<std::string> views;
    for (const CompactEntry6& entry : out) views.emplace(entry.view());
    return views;
  };
  auto v4 = [](std::string_view text, std::uint16_t port) {
    return std::string(compactEntryOf(text, port).view());
  };
  auto v6 = [&](std::string_view text, std::uint16_t port) {
    return std::string(compactEntry6Of(second(text, port).bytes, port).view());
  };
  add('a', "10.0.0.1", 1);
  const std::size_t b = add('b', "2001:db8::2", 2);
  add('c', "host.example", 3);
  EXPECT_EQ(entries4(), (std::multiset<std::string>{v4("10.0.0.1", 1), v4("host.example", 3)}));
  EXPECT_EQ(entries6(), (std::multiset<std::string>{v6("2001:db8::2", 2)}));

  // The families are crossed on purpose of the lists: the IPv6 record gets an IPv4 second address
  // and the IPv4 record an IPv6 one, so each of the two peers has to show up once in each list.
  const SecondAddress ipv4Second = second("10.0.0.2", 7002);
  swarm.setSecond(b, &ipv4Second);
  const SecondAddress ipv6Second = second("2001:db8::1", 7001);
  swarm.setSecond(static_cast<std::size_t>(swarm.find(id('a'))), &ipv6Second);
  EXPECT_TRUE(ipv4Second.isIpv4());
  EXPECT_FALSE(ipv6Second.isIpv4());
  EXPECT_EQ(entries4(), (std::multiset<std::string>{v4("10.0.0.1", 1), v4("host.example", 3),
                                                    v4("10.0.0.2", 7002)}));
  EXPECT_EQ(entries6(),
            (std::multiset<std::string>{v6("2001:db8::2", 2), v6("2001:db8::1", 7001)}));

  // A save shares the records: what it holds keeps the second address set at its time.
  const std::shared_ptr<const SwarmRecords> saved = swarm.share();
  // Removing 'a' moves 'c' into its place; 'c' keeps having none, 'b' keeps its own.
  swarm.remove(static_cast<std::size_t>(swarm.find(id('a'))));
  // A second address that stuck to the position instead of the record would turn up here, since
  // 'c' now sits where 'a' was.
  EXPECT_EQ(swarm.secondOf(swarm.record(static_cast<std::size_t>(swarm.find(id('c'))))), nullptr);
  EXPECT_EQ(entries6(), (std::multiset<std::string>{v6("2001:db8::2", 2)}));
  EXPECT_EQ(saved->seconds.size(), 2u);
  // A null pointer takes the second address away. The peer's own IPv6 address stays, so 'b' leaves
  // the IPv4 list only.
  swarm.setSecond(static_cast<std::size_t>(swarm.find(id('b'))), nullptr);
  EXPECT_EQ(entries4(), (std::multiset<std::string>{v4("host.example", 3)}));
  // A slot freed is taken again.
  const std::size_t d = add('d', "10.0.0.4", 4);
  swarm.setSecond(d, &ipv6Second);
  EXPECT_EQ(entries6(),
            (std::multiset<std::string>{v6("2001:db8::2", 2), v6("2001:db8::1", 7001)}));
}

TEST(SwarmTableTest, SortedListFollowsTheTorrents) {
  SwarmTable table;
  // The byte 0xff has to sort after the letters, which holds only if keys compare as unsigned
  // bytes; as a signed char it would be -1 and come first. The keys are added out of order so that
  // insertion order cannot pass for sorted order.
  for (const char* key : {"c", "a", "\xff", "b"}) table.ensure(key);
  table.erase("b");
  std::string order;
  for (const auto& entry : table.sorted()) order += entry.infoHash;
  EXPECT_EQ(order, "ac\xff");
  EXPECT_EQ(table.find("b"), nullptr);
  ASSERT_NE(table.find("a"), nullptr);
}

struct AddressRow {
  const char* name;
  std::string text;
  bool ipv4;
  bool ipv6;
};

TEST(PeerAddressTest, OnlyCanonicalTextsAreReadAndTheyComeBackAsTheyWere) {
  const AddressRow rows[] = {
      {"Ipv4", "192.168.1.2", true, false},
      {"Ipv4Zeros", "0.0.0.0", true, false},
      {"Ipv4Highest", "255.255.255.255", true, false},
      {"Ipv4LeadingZero", "010.0.0.1", false, false},
      {"Ipv4PartTooLarge", "256.0.0.1", false, false},
      {"Ipv4ThreeParts", "1.2.3", false, false},
      {"Ipv4TrailingDot", "1.2.3.4.", false, false},
      {"Ipv4Empty", "", false, false},
      {"Ipv6Loopback", "::1", false, true},
      {"Ipv6Any", "::", false, true},
      {"Ipv6Documentation", "2001:db8::1", false, true},
      {"Ipv6Full", "2001:db8:1:2:3:4:5:6", false, true},
      {"Ipv6TrailingGap", "fe80::", false, true},
      {"Ipv6FirstOfEqualRuns", "1:0:0:2:0:0:3:4", false, false},
      {"Ipv6FirstOfEqualRunsShort", "1::2:0:0:3:4", false, true},
      {"Ipv6UpperCase", "2001:DB8::1", false, false},
      {"Ipv6LeadingZeros", "2001:0db8::1", false, false},
      {"Ipv6SingleZeroShortened", "1::2:3:4:5:6:7", false, false},
      {"Ipv6Dotted", "::ffff:1.2.3.4", false, false},
      {"Ipv6TwoGaps", "1::2::3", false, false},
      {"Ipv6TooManyGroups", "1:2:3:4:5:6:7:8:9", false, false},
      {"HostName", "peer.example", false, false},
  };
  for (const AddressRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::uint32_t ipv4 = 0;
    Ipv6Bytes ipv6{};
    AddressText buffer;
    EXPECT_EQ(parseIpv4(row.text, ipv4), row.ipv4);
    if (row.ipv4) {
      EXPECT_EQ(formatIpv4(ipv4, buffer), row.text);
    }
    EXPECT_EQ(parseIpv6(row.text, ipv6), row.ipv6);
    if (row.ipv6) {
      EXPECT_EQ(formatIpv6(ipv6, buffer), row.text);
    }
  }
}

}  // namespace
}  // namespace ostrel::swarm
