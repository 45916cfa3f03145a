// Connection ids: accepted from the sender they were issued to in the window of issue and the
// next one only.
#include <gtest/gtest.h>

#include <vector>

#include "udp/connection_ids.hpp"

namespace ostrel::udp {
namespace {

// Issues ids under a fixed key and checks them against altered senders, times and values. Each
// table row changes one thing from the accepted case, so a failing row points at the property that
// is not bound into the id. Time is passed in as a number, so no test has to wait.
constexpr unsigned char kKey[ConnectionIds::kKeySize] = {1, 2,  3,  4,  5,  6,  7,  8,
                                                         9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::int64_t kWindow = ConnectionIds::kWindowSeconds;

TEST(ConnectionIdsTest, AcceptedOnlyFromItsSenderWithinTwoWindows) {
  const ConnectionIds ids(kKey);
  ASSERT_TRUE(ids.valid());
  const platform::PeerAddress client = platform::PeerAddress::ipv4(0x7F000001, 6881);
  // Thirty seconds into window 10. That window ends at 11 * kWindow - 1 and the id stays good
  // through window 11, so 12 * kWindow is the first moment it is refused.
  const std::int64_t issuedAt = 10 * kWindow + 30;
  const std::uint64_t id = ids.issue(client, issuedAt);
  platform::PeerAddress otherPort = client;
  otherPort.port = 6882;
  const platform::PeerAddress otherAddress = platform::PeerAddress::ipv4(0x7F000002, 6881);
  // Same address bytes and port under another family number, so only the family can cause the
  // refusal.
  platform::PeerAddress otherFamily = client;
  otherFamily.family = 6;
  struct Row {
    const char* name;
    std::uint64_t id;
    platform::PeerAddress peer;
    std::int64_t now;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"same_moment", id, client, issuedAt, true},
      {"end_of_its_window", id, client, 11 * kWindow - 1, true},
      {"next_window", id, client, 11 * kWindow + 119, true},
      {"old_window", id, client, 12 * kWindow, false},
      {"window_from_the_future", ids.issue(client, 11 * kWindow), client, issuedAt, false},
      {"other_port", id, otherPort, issuedAt, false},
      {"other_address", id, otherAddress, issuedAt, false},
      {"other_family", id, otherFamily, issuedAt, false},
      {"one_bit_flipped", id ^ 1, client, issuedAt, false},
      {"zero", 0, client, issuedAt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ids.check(row.id, row.peer, row.now), row.accepted);
  }
}

TEST(ConnectionIdsTest, KeysDiffer) {
  // Built without a key, so it makes its own. Client and time are the same for both objects below,
  // which leaves the key as the only reason for the ids to differ.
  const ConnectionIds drawn;
  const ConnectionIds fixed(kKey);
  ASSERT_TRUE(drawn.valid());
  const platform::PeerAddress client = platform::PeerAddress::ipv4(0x0A000001, 1);
  EXPECT_NE(drawn.issue(client, 0), fixed.issue(client, 0));
  EXPECT_FALSE(fixed.check(drawn.issue(client, 0), client, 0));
}

}  // namespace
}  // namespace ostrel::udp
