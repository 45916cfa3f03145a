// The UDP packet codec: every action decoded from its wire form, short, long and malformed
// packets refused, and the replies byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "udp/udp_packet.hpp"

namespace ostrel::udp {
namespace {

// Checks the packet codec in both directions without a socket or a tracker. Requests are made by
// the client-side writers, then shortened, lengthened or changed in single bytes before
// decodeRequest() sees them. Replies are compared with byte lists written out by hand, so an error
// made the same way in a writer and the decoder does not go unnoticed there. Integers travel high
// byte first.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int value : values) out.push_back(static_cast<char>(value));
  return out;
}

const std::string kHash(20, 'H');
const std::string kPeer(20, 'P');

std::string connectPacket() {
  std::string packet;
  writeConnectRequest(0x01020304, packet);
  return packet;
}

// Nearly every field gets a value of its own, so two fields swapped in the layout show up in the
// offsets test.
std::string announcePacket(std::uint32_t event = 2) {
  AnnounceRequest announce;
  announce.infoHash = kHash;
  announce.peerId = kPeer;
  announce.downloaded = 5;
  announce.left = 1000;
  announce.uploaded = 7;
  announce.event = event;
  announce.ip = 0x0A000001;
  announce.key = 42;
  announce.numWant = -1;
  announce.port = 6881;
  std::string packet;
  writeAnnounceRequest(0x1122334455667788ULL, 9, announce, packet);
  return packet;
}

// Adds 20 bytes per hash to a 16-byte header. With 0 it gives a bare header, which is a case of
// its own and not a short packet.
std::string scrapePacket(std::size_t hashes) {
  std::string packet;
  writeScrapeRequest(0x1122334455667788ULL, 9, std::string(hashes * 20, 'S'), packet);
  return packet;
}

struct DecodeRow {
  const char* name;
  std::string packet;
  DecodeStatus status;
};

TEST(UdpPacketTest, DecodeStatusOfEveryShape) {
  std::string badMagic = connectPacket();
  // Byte 0 is the top byte of the 8-byte protocol id, which is zero in a good packet.
  badMagic[0] = 1;
  std::string unknown = connectPacket();
  // The action takes bytes 8 to 11, so byte 11 is its low byte and changing it alone gives the
  // action its new number.
  unknown[11] = 7;  // action 7
  std::string errorAction = announcePacket();
  errorAction[11] = 3;  // clients never send an error
  // The boundaries lie next to each other: 15 bytes are short where 16 make a connect, 97 are
  // short where 98 make an announce. Extra bytes after a connect or an announce are accepted, but
  // a scrape must be a whole number of hashes and not more than the limit.
  const std::vector<DecodeRow> rows = {
      {"connect", connectPacket(), DecodeStatus::kOk},
      {"connect_with_extra_bytes", connectPacket() + "xy", DecodeStatus::kOk},
      {"connect_bad_protocol_id", badMagic, DecodeStatus::kBadProtocolId},
      {"empty", "", DecodeStatus::kShort},
      {"fifteen_bytes", connectPacket().substr(0, 15), DecodeStatus::kShort},
      {"announce", announcePacket(), DecodeStatus::kOk},
      {"announce_with_options", announcePacket() + bytes({2, 3, 'a', 'b', 'c', 0}),
       DecodeStatus::kOk},
      {"announce_one_byte_short", announcePacket().substr(0, 97), DecodeStatus::kShort},
      {"announce_header_only", announcePacket().substr(0, 16), DecodeStatus::kShort},
      {"scrape_one", scrapePacket(1), DecodeStatus::kOk},
      {"scrape_most", scrapePacket(kMaxScrapeHashes), DecodeStatus::kOk},
      {"scrape_one_too_many", scrapePacket(kMaxScrapeHashes + 1), DecodeStatus::kTooLong},
      {"scrape_no_hash", scrapePacket(0), DecodeStatus::kBadScrape},
      {"scrape_partial_hash", scrapePacket(1) + "abc", DecodeStatus::kBadScrape},
      {"oversized", announcePacket() + std::string(kMaxRequestSize, 'x'), DecodeStatus::kTooLong},
      {"unknown_action", unknown, DecodeStatus::kUnknownAction},
      {"error_action", errorAction, DecodeStatus::kUnknownAction},
  };
  for (const DecodeRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A new request for each row, so nothing decoded earlier can influence the next result.
    Request request;
    // Compares the names and not the values, so that a failure prints a readable status.
    EXPECT_STREQ(decodeStatusName(decodeRequest(row.packet, request)),
                 decodeStatusName(row.status));
  }
}

TEST(UdpPacketTest, AnnounceFieldsComeFromTheirOffsets) {
  // Uses event 3 where the helper's default is 2, so the value read back must come from this
  // packet.
  const std::string packet = announcePacket(3);
  ASSERT_EQ(packet.size(), kAnnounceRequestSize);
  Request request;
  ASSERT_EQ(decodeRequest(packet, request), DecodeStatus::kOk);
  EXPECT_EQ(request.action, Action::kAnnounce);
  EXPECT_EQ(request.connectionId, 0x1122334455667788ULL);
  EXPECT_EQ(request.transactionId, 9u);
  const AnnounceRequest& a = request.announce;
  EXPECT_EQ(a.infoHash, kHash);
  EXPECT_EQ(a.peerId, kPeer);
  EXPECT_EQ(a.downloaded, 5);
  EXPECT_EQ(a.left, 1000);
  EXPECT_EQ(a.uploaded, 7);
  EXPECT_EQ(a.event, 3u);
  EXPECT_EQ(a.ip, 0x0A000001u);
  EXPECT_EQ(a.key, 42u);
  // Negative numbers must survive the trip, since -1 is how a client leaves the number of peers to
  // the tracker.
  EXPECT_EQ(a.numWant, -1);
  EXPECT_EQ(a.port, 6881);
  // The port is the last two bytes, high byte first.
  EXPECT_EQ(packet.substr(96), bytes({0x1A, 0xE1}));
}

TEST(UdpPacketTest, ConnectAndScrapeFields) {
  // Used for both packets, so the second decode must replace the connect's action with its own.
  Request request;
  ASSERT_EQ(decodeRequest(connectPacket(), request), DecodeStatus::kOk);
  EXPECT_EQ(request.action, Action::kConnect);
  EXPECT_EQ(request.transactionId, 0x01020304u);
  // The fixed protocol id that opens each connect request, as it appears on the wire.
  EXPECT_EQ(connectPacket().substr(0, 8), bytes({0, 0, 4, 0x17, 0x27, 0x10, 0x19, 0x80}));

  std::string packet;
  writeScrapeRequest(5, 6, kHash + std::string(20, 'I'), packet);
  ASSERT_EQ(decodeRequest(packet, request), DecodeStatus::kOk);
  EXPECT_EQ(request.action, Action::kScrape);
  // Stops the test if there are fewer than two hashes, before hash(1) is read.
  ASSERT_EQ(request.scrape.count(), 2u);
  EXPECT_EQ(request.scrape.hash(0), kHash);
  EXPECT_EQ(request.scrape.hash(1), std::string(20, 'I'));
}

TEST(UdpPacketTest, Replies) {
  struct Row {
    const char* name;
    std::string written;
    std::string expected;
  };
  // Each block below writes one reply and stores it beside the expected bytes; the loop at the end
  // compares them all.
  std::vector<Row> rows;
  {
    std::string out;
    writeConnectReply(0xA1B2C3D4, 0x0102030405060708ULL, out);
    rows.push_back(
        {"connect", out, bytes({0, 0, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4, 1, 2, 3, 4, 5, 6, 7, 8})});
  }
  {
    std::string out;
    // The interval 1800 is 7 * 256 + 8, hence the bytes 7 and 8. The leechers, 3, come before the
    // seeders, 2, and the peer bytes follow unchanged after the 20-byte header.
    writeAnnounceReply(7, 1800, 3, 2, bytes({10, 0, 0, 1, 0x1A, 0xE1}), out);
    rows.push_back({"announce", out, bytes({0, 0, 0, 1, 0, 0, 0, 7,  0, 0, 7, 8,    0,
                                            0, 0, 3, 0, 0, 0, 2, 10, 0, 0, 1, 0x1A, 0xE1})});
  }
  {
    // An IPv6 peer's 18-byte entry goes into the same reply unchanged.
    std::string out;
    const std::string six = std::string(16, '\x20') + bytes({0x1A, 0xE1});
    writeAnnounceReply(7, 60, 0, 1, six, out);
    rows.push_back({"announce_ipv6_entry", out.substr(20), six});
  }
  {
    std::string out;
    // Values that do not fit are brought to the nearest allowed one instead of wrapping: -5 and -1
    // become 0, and five billion becomes 0x7FFFFFFF.
    writeAnnounceReply(1, -5, 5'000'000'000LL, -1, "", out);
    rows.push_back(
        {"announce_counts_clamped", out,
         bytes({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0})});
  }
  {
    std::string out;
    // Two entries with six different numbers, so a mix-up within an entry or between entries would
    // be visible.
    const ScrapeFigures figures[] = {{1, 2, 3}, {4, 5, 6}};
    writeScrapeReply(9, figures, 2, out);
    rows.push_back({"scrape", out, bytes({0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 2,
                                          0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6})});
  }
  {
    std::string out;
    writeErrorReply(4, "invalid event", out);
    rows.push_back({"error", out, bytes({0, 0, 0, 3, 0, 0, 0, 4}) + "invalid event"});
  }
  {
    std::string out;
    // A text longer than the limit is cut to kMaxErrorText bytes and still sent, with the header
    // intact.
    writeErrorReply(4, std::string(500, 'e'), out);
    rows.push_back(
        {"error_text_cut", out, bytes({0, 0, 0, 3, 0, 0, 0, 4}) + std::string(kMaxErrorText, 'e')});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.written, row.expected);
  }
}

}  // namespace
}  // namespace ostrel::udp
