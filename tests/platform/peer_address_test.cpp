// Addresses of both families: what is read, the one form each address is held in, and the
// texts written for pages, logs and URLs.
#include <gtest/gtest.h>

#include <string>

#include "platform/host_lookup.hpp"
#include "platform/socket.hpp"

namespace ostrel::platform {
namespace {

TEST(PeerAddressTest, TextsAreReadIntoOneFormAndWrittenCanonically) {
  struct Row {
    std::string text;
    bool valid;
    int family;
    const char* canonical;  // addressText of what was read
  };
  const Row rows[] = {
      {"192.0.2.1", true, 4, "192.0.2.1"},
      {"0.0.0.0", true, 4, "0.0.0.0"},
      {"::", true, 6, "::"},
      {"::1", true, 6, "::1"},
      {"2001:DB8:0:0:0:0:0:1", true, 6, "2001:db8::1"},
      {"2001:0db8:0000:0001:0000:0000:0000:0001", true, 6, "2001:db8:0:1::1"},
      // One zero group is "0"; of two runs of equal length the first is "::".
      {"2001:db8:0:1:1:1:1:1", true, 6, "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:1:1", true, 6, "2001::1:0:0:1:1"},
      {"1:0:0:1:0:0:0:1", true, 6, "1:0:0:1::1"},
      {"::ffff:192.0.2.1", true, 4, "192.0.2.1"},
      {"::ffff:c000:0201", true, 4, "192.0.2.1"},
      {"::192.0.2.1", true, 6, "::c000:201"},
      {"[::1]", false, 0, ""},
      {"::1%lo", false, 0, ""},
      {"1::2::3", false, 0, ""},
      {"192.0.2.256", false, 0, ""},
      {"example.org", false, 0, ""},
      {"", false, 0, ""},
      {std::string("10.0.0.1\0junk", 13), false, 0, ""},
      {std::string("::1\0", 4), false, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    PeerAddress address;
    address.port = 6881;
    ASSERT_EQ(parseAddress(row.text, address), row.valid);
    EXPECT_EQ(isIpAddress(row.text), row.valid);
    if (!row.valid) continue;
    EXPECT_EQ(address.family, row.family);
    EXPECT_EQ(address.port, 6881);
    EXPECT_EQ(addressText(address), row.canonical);
  }
}

TEST(PeerAddressTest, EndpointsAreWrittenAsUrlsWriteThem) {
  PeerAddress v6;
  ASSERT_TRUE(parseAddress("2001:db8::7", v6));
  v6.port = 6969;
  EXPECT_EQ(endpointText(v6), "[2001:db8::7]:6969");
  EXPECT_EQ(endpointText(PeerAddress::ipv4(0x7F000001, 80)), "127.0.0.1:80");
  PeerAddress any;
  any.family = 6;
  EXPECT_TRUE(any.isAny());
  EXPECT_FALSE(v6.isAny());
  EXPECT_TRUE(PeerAddress::ipv4(0, 1).isAny());
}

}  // namespace
}  // namespace ostrel::platform
