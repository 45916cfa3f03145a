// Decoding and writing the packets of the UDP tracker protocol (udp/udp_packet.hpp).
#include "udp/udp_packet.hpp"

#include <algorithm>
#include <limits>

namespace ostrel::udp {

namespace {

// Converts between packets and structs by fixed offsets, with the integer helpers at the top doing
// the byte order for both directions. decodeRequest() checks a packet's length before it reads a
// field, because the read helpers check nothing themselves. What it yields for hashes and peer ids
// are views, so the packet's buffer must outlive the request. The writers append field by field in
// wire order and leave what `out` already holds, so the order of the calls in them is the packet's
// layout.
void putU16(std::uint16_t value, std::string& out) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

void putU32(std::uint32_t value, std::string& out) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 8), static_cast<char>(value)};
  out.append(bytes, 4);
}

// High half first, which makes the eight bytes big-endian as a whole: kProtocolId goes out as
// 0x00000417, then 0x27101980.
void putU64(std::uint64_t value, std::string& out) {
  putU32(static_cast<std::uint32_t>(value >> 32), out);
  putU32(static_cast<std::uint32_t>(value), out);
}

// A count for a 32-bit field: negative counts are 0, large ones the field's largest value.
std::uint32_t countField(std::int64_t value) {
  if (value < 0) return 0;
  // The limit is that of a signed 32-bit field, so 3,000,000,000 is written as 2,147,483,647
  // although 32 unsigned bits could hold it.
  const std::int64_t most = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::uint32_t>(std::min(value, most));
}

std::uint16_t readU16(std::string_view bytes, std::size_t at) {
  // Without the unsigned casts a byte of 0x80 or more could be sign-extended and overwrite the
  // high bits. The bytes 1A E1 give 0x1A00 | 0xE1 = 6881.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) << 8 |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

}  // namespace

std::uint32_t readU32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::uint64_t readU64(std::string_view bytes, std::size_t at) {
  // The first half is widened to 64 bits before the shift; shifting a 32-bit value by 32 would be
  // undefined.
  return std::uint64_t{readU32(bytes, at)} << 32 | readU32(bytes, at + 4);
}

// `request` is meaningful only on kOk: a refusal may come after the ids have been stored, and then
// leaves `action` as it was.
DecodeStatus decodeRequest(std::string_view packet, Request& request) {
  // Sixteen bytes cover the three fields common to all requests, so the reads up to offset 15
  // below need no further check.
  if (packet.size() < kConnectRequestSize) return DecodeStatus::kShort;
  if (packet.size() > kMaxRequestSize) return DecodeStatus::kTooLong;
  request.connectionId = readU64(packet, 0);
  const std::uint32_t action = readU32(packet, 8);
  request.transactionId = readU32(packet, 12);
  switch (action) {
    case static_cast<std::uint32_t>(Action::kConnect):
      if (request.connectionId != kProtocolId) return DecodeStatus::kBadProtocolId;
      request.action = Action::kConnect;
      return DecodeStatus::kOk;
    case static_cast<std::uint32_t>(Action::kAnnounce): {
      // The last field, the port, ends at byte 98, so this one check covers every read in this
      // case.
      if (packet.size() < kAnnounceRequestSize) return DecodeStatus::kShort;
      request.action = Action::kAnnounce;
      AnnounceRequest& announce = request.announce;
      announce.infoHash = packet.substr(16, 20);
      announce.peerId = packet.substr(36, 20);
      announce.downloaded = static_cast<std::int64_t>(readU64(packet, 56));
      announce.left = static_cast<std::int64_t>(readU64(packet, 64));
      announce.uploaded = static_cast<std::int64_t>(readU64(packet, 72));
      announce.event = readU32(packet, 80);
      announce.ip = readU32(packet, 84);
      announce.key = readU32(packet, 88);
      // The cast brings back the sign: FF FF FF FF on the wire becomes -1.
      announce.numWant = static_cast<std::int32_t>(readU32(packet, 92));
      announce.port = readU16(packet, 96);
      return DecodeStatus::kOk;
    }
    case static_cast<std::uint32_t>(Action::kScrape): {
      // Cannot wrap, as the packet has at least 16 bytes here. A packet of 56 leaves 40, two
      // hashes; one of 50 leaves 34 and is refused.
      const std::size_t body = packet.size() - kScrapeHeaderSize;
      if (body == 0 || body % 20 != 0) return DecodeStatus::kBadScrape;
      if (body / 20 > kMaxScrapeHashes) return DecodeStatus::kTooLong;
      request.action = Action::kScrape;
      request.scrape.hashes = packet.substr(kScrapeHeaderSize);
      return DecodeStatus::kOk;
    }
    // An error action (3) ends here too, since only a tracker sends it.
    default:
      return DecodeStatus::kUnknownAction;
  }
}

const char* decodeStatusName(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::kOk:
      return "ok";
    case DecodeStatus::kShort:
      return "short";
    case DecodeStatus::kTooLong:
      return "too_long";
    case DecodeStatus::kBadProtocolId:
      return "bad_protocol_id";
    case DecodeStatus::kUnknownAction:
      return "unknown_action";
    case DecodeStatus::kBadScrape:
      return "bad_scrape";
  }
  // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
  // when a new status lacks a name.
  return "unknown";
}

void writeConnectReply(std::uint32_t transactionId, std::uint64_t connectionId, std::string& out) {
  putU32(static_cast<std::uint32_t>(Action::kConnect), out);
  putU32(transactionId, out);
  putU64(connectionId, out);
}

void writeAnnounceReply(std::uint32_t transactionId, std::int64_t interval, std::int64_t leechers,
                        std::int64_t seeders, std::string_view peers, std::string& out) {
  // One reservation for header and peers, so that the appends below do not grow the string step by
  // step.
  out.reserve(out.size() + kAnnounceReplyHeaderSize + peers.size());
  putU32(static_cast<std::uint32_t>(Action::kAnnounce), out);
  putU32(transactionId, out);
  putU32(countField(interval), out);
  putU32(countField(leechers), out);
  putU32(countField(seeders), out);
  out.append(peers);
}

void writeScrapeReply(std::uint32_t transactionId, const ScrapeFigures* figures, std::size_t count,
                      std::string& out) {
  out.reserve(out.size() + kScrapeReplyHeaderSize + count * kScrapeEntrySize);
  putU32(static_cast<std::uint32_t>(Action::kScrape), out);
  putU32(transactionId, out);
  // The entries carry no hash, so the client matches them by position: `figures` must be in the
  // order of the request's hashes. A count of 0 leaves just the header.
  for (std::size_t i = 0; i < count; ++i) {
    putU32(countField(figures[i].seeders), out);
    putU32(countField(figures[i].completed), out);
    putU32(countField(figures[i].leechers), out);
  }
}

void writeErrorReply(std::uint32_t transactionId, std::string_view text, std::string& out) {
  putU32(static_cast<std::uint32_t>(Action::kError), out);
  putU32(transactionId, out);
  out.append(text.substr(0, kMaxErrorText));
}

void writeConnectRequest(std::uint32_t transactionId, std::string& out) {
  // The protocol id stands where the other requests carry their connection id, and decodeRequest()
  // compares it there.
  putU64(kProtocolId, out);
  putU32(static_cast<std::uint32_t>(Action::kConnect), out);
  putU32(transactionId, out);
}

void writeAnnounceRequest(std::uint64_t connectionId, std::uint32_t transactionId,
                          const AnnounceRequest& announce, std::string& out) {
  putU64(connectionId, out);
  putU32(static_cast<std::uint32_t>(Action::kAnnounce), out);
  putU32(transactionId, out);
  out.append(announce.infoHash.substr(0, 20));
  // A short hash is filled up with zero bytes, as every later field has a fixed offset: 15 bytes
  // get 5 more. The min() keeps the subtraction from wrapping when more than 20 bytes are given.
  // The peer id below is treated the same way.
  out.append(20 - std::min<std::size_t>(20, announce.infoHash.size()), '\0');
  out.append(announce.peerId.substr(0, 20));
  out.append(20 - std::min<std::size_t>(20, announce.peerId.size()), '\0');
  putU64(static_cast<std::uint64_t>(announce.downloaded), out);
  putU64(static_cast<std::uint64_t>(announce.left), out);
  putU64(static_cast<std::uint64_t>(announce.uploaded), out);
  putU32(announce.event, out);
  putU32(announce.ip, out);
  putU32(announce.key, out);
  putU32(static_cast<std::uint32_t>(announce.numWant), out);
  putU16(announce.port, out);
}

void writeScrapeRequest(std::uint64_t connectionId, std::uint32_t transactionId,
                        std::string_view hashes, std::string& out) {
  putU64(connectionId, out);
  putU32(static_cast<std::uint32_t>(Action::kScrape), out);
  putU32(transactionId, out);
  // Appended unchecked: decodeRequest() accepts the packet only if this is 1 to kMaxScrapeHashes
  // whole hashes of 20 bytes.
  out.append(hashes);
}

}  // namespace ostrel::udp
