// Addresses and CIDR ranges: what parses, how it is written back, and what a range holds.
#include "http/address_set.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostrel {
namespace {

// Checks reading and writing together: a row passes only if the text parses and comes back in
// canonical form, or is refused where no form is given. In IPv6 text the gap replaces the longest
// run of zero groups, and the first one on a tie. In 2001:0:0:1:0:0:0:1 the runs are two and three
// groups long, so the second becomes the gap: 2001:0:0:1::1.
TEST(ParseIpAddressTest, ReadsIpv4AndIpv6AndWritesTheCanonicalText) {
  struct Row {
    const char* name;
    const char* text;
    std::optional<std::string> canonical;  // none: not an address
  };
  const Row rows[] = {
      {"dotted", "192.0.2.1", "192.0.2.1"},
      {"dotted bounds", "0.0.0.0", "0.0.0.0"},
      {"dotted top", "255.255.255.255", "255.255.255.255"},
      {"dotted above 255", "256.1.1.1", std::nullopt},
      {"dotted leading zero", "010.0.0.1", std::nullopt},
      {"dotted three parts", "10.0.1", std::nullopt},
      {"dotted five parts", "10.0.0.1.5", std::nullopt},
      {"dotted trailing dot", "10.0.0.1.", std::nullopt},
      {"dotted with port", "10.0.0.1:80", std::nullopt},
      {"dotted with blank", " 10.0.0.1", std::nullopt},
      {"empty", "", std::nullopt},
      {"host name", "localhost", std::nullopt},
      {"loopback", "::1", "::1"},
      {"unspecified", "::", "::"},
      {"full form", "2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"longest zero run wins", "2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"first of equal runs", "2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"a single zero group is not shortened", "2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"trailing gap", "fe80::", "fe80::"},
      {"IPv4-mapped is IPv4", "::ffff:192.0.2.1", "192.0.2.1"},
      {"IPv4-mapped in hexadecimal", "::ffff:c000:0201", "192.0.2.1"},
      {"embedded IPv4 tail", "64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"two gaps", "1::2::3", std::nullopt},
      {"triple colon", "1:::2", std::nullopt},
      {"nine groups", "1:2:3:4:5:6:7:8:9", std::nullopt},
      {"seven groups without gap", "1:2:3:4:5:6:7", std::nullopt},
      {"eight groups and a gap", "1:2:3:4::5:6:7:8", std::nullopt},
      {"group of five digits", "12345::1", std::nullopt},
      {"leading single colon", ":1::2", std::nullopt},
      {"trailing single colon", "1::2:", std::nullopt},
      {"not hexadecimal", "12g::1", std::nullopt},
      {"zone index", "fe80::1%eth0", std::nullopt},
      {"brackets", "[::1]", std::nullopt},
      {"IPv4 tail not last", "::1.2.3.4:5", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<IpAddress> address = parseIpAddress(row.text);
    // ASSERT leaves the test on a mismatch, because the check below reads *row.canonical whenever
    // an address came back, and that needs both sides to agree.
    ASSERT_EQ(address.has_value(), row.canonical.has_value());
    if (address) {
      EXPECT_EQ(ipAddressText(*address), *row.canonical);
    }
  }
}

TEST(AddressRangeTest, HoldsTheAddressesOfItsPrefix) {
  struct Row {
    const char* range;
    const char* address;
    bool contained;
  };
  const Row rows[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits are dropped
      {"192.168.1.0/23", "192.168.0.7", true},
      {"192.168.1.0/23", "192.168.2.1", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1/32", "::ffff:127.0.0.1", true},  // an IPv4 address also written mapped
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // every IPv4 address, no IPv6 one
      {"::/0", "2001:db8::1", true},
      {"::/0", "1.2.3.4", true},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"fd00::/8", "fdab:1::1", true},
      {"fd00::/8", "fe80::1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.range) + " " + row.address);
    std::optional<AddressRange> range = parseAddressRange(row.range);
    std::optional<IpAddress> address = parseIpAddress(row.address);
    // Both must have parsed before they are dereferenced below; a mistyped row fails here with its
    // trace.
    ASSERT_TRUE(range && address);
    EXPECT_EQ(range->contains(*address), row.contained);
  }
  // The prefix must be plain digits within the width of the family, 32 or 128. ::1/0128 is refused
  // although its number is in range, so the spelling counts as well.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "10.0.0.0/-1", "/8",
                          "10.0.0.0/8/8", "::1/0128"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseAddressRange(bad));
  }
}

TEST(AddressSetTest, ParsesAListAndNamesWhatItLeftOut) {
  std::vector<std::string> rejected;
  const AddressSet set =
      AddressSet::parse(" 127.0.0.1, ::1 10.0.0.0/8,,bogus\t172.16.0.0/99 ", &rejected);
  // Entries are reported as written and in input order, and parsing goes on after a bad one: the
  // prefix 99 is still reached after bogus. Two commas in a row give no empty entry.
  EXPECT_EQ(rejected, (std::vector<std::string>{"bogus", "172.16.0.0/99"}));
  EXPECT_TRUE(set.contains("127.0.0.1"));
  EXPECT_TRUE(set.contains("::1"));
  EXPECT_TRUE(set.contains("10.2.3.4"));
  EXPECT_FALSE(set.contains("172.16.0.1"));
  EXPECT_FALSE(set.contains("not an address"));
  EXPECT_FALSE(set.empty());

  // Drops the two entries from above, since the check after the loop expects nothing rejected. The
  // word none gives an empty set and is not reported as a bad entry, as bogus was.
  rejected.clear();
  for (const char* nothing : {"", " , ", "none"}) {
    SCOPED_TRACE(nothing);
    const AddressSet empty = AddressSet::parse(nothing, &rejected);
    EXPECT_TRUE(empty.empty());
    EXPECT_FALSE(empty.contains("127.0.0.1"));
  }
  EXPECT_TRUE(rejected.empty());
}

}  // namespace
}  // namespace ostrel
