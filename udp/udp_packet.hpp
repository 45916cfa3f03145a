// The UDP tracker protocol's packets: decoding a client's request and writing the tracker's
// replies. Pure functions over bytes; every integer on the wire is big-endian.
//
//   connect   request  0 protocol id (8, 0x41727101980) | 8 action 0 | 12 transaction (4)  = 16
//             reply    0 action 0 | 4 transaction | 8 connection id (8)                   = 16
//   announce  request  0 connection id (8) | 8 action 1 | 12 transaction | 16 info hash (20) |
//                      36 peer id (20) | 56 downloaded (8) | 64 left (8) | 72 uploaded (8) |
//                      80 event (4: 0 none, 1 completed, 2 started, 3 stopped) | 84 ip (4) |
//                      88 key (4) | 92 num want (4, -1 = the tracker's choice) | 96 port (2) = 98
//                      (extension bytes may follow and are ignored)
//             reply    0 action 1 | 4 transaction | 8 interval | 12 leechers | 16 seeders |
//                      20 peers: 6 bytes each to an IPv4 client (address, port), 18 bytes each
//                      to an IPv6 one (address, port)
//   scrape    request  0 connection id | 8 action 2 | 12 transaction | 16 info hashes (20 each)
//             reply    0 action 2 | 4 transaction | then per hash: seeders, completed,
//                      leechers (4 each)
//   error     reply    0 action 3 | 4 transaction | 8 message text (no terminator)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::udp {

inline constexpr std::uint64_t kProtocolId = 0x41727101980ULL;

enum class Action : std::uint32_t { kConnect = 0, kAnnounce = 1, kScrape = 2, kError = 3 };

// Sizes in bytes.
inline constexpr std::size_t kConnectRequestSize = 16;
inline constexpr std::size_t kAnnounceRequestSize = 98;
inline constexpr std::size_t kScrapeHeaderSize = 16;
inline constexpr std::size_t kAnnounceReplyHeaderSize = 20;
inline constexpr std::size_t kScrapeReplyHeaderSize = 8;
inline constexpr std::size_t kScrapeEntrySize = 12;
inline constexpr std::size_t kIpv4PeerSize = 6;
inline constexpr std::size_t kIpv6PeerSize = 18;
// The most info hashes one scrape request may carry: what fits a 1,500-byte packet.
inline constexpr std::size_t kMaxScrapeHashes = 74;
// The longest request accepted, in bytes: a full scrape, which is longer than an announce with
// room for its extension options. Longer datagrams are no request of this protocol.
inline constexpr std::size_t kMaxRequestSize = kScrapeHeaderSize + kMaxScrapeHashes * 20;
// The longest error message text written into a reply, in bytes.
inline constexpr std::size_t kMaxErrorText = 100;

enum class AnnounceEvent : std::uint32_t { kNone = 0, kCompleted = 1, kStarted = 2, kStopped = 3 };

struct AnnounceRequest {
  std::string_view infoHash;  // 20 bytes, a view into the packet
  std::string_view peerId;    // 20 bytes, a view into the packet
  std::int64_t downloaded = 0;
  std::int64_t left = 0;
  std::int64_t uploaded = 0;
  std::uint32_t event = 0;  // as sent; values above 3 are refused later as an invalid event
  std::uint32_t ip = 0;     // as sent; not used for the peer's address
  std::uint32_t key = 0;
  std::int32_t numWant = -1;
  std::uint16_t port = 0;
};

struct ScrapeRequest {
  std::string_view hashes;  // count * 20 bytes, a view into the packet
  std::size_t count() const { return hashes.size() / 20; }
  std::string_view hash(std::size_t i) const { return hashes.substr(i * 20, 20); }
};

// One decoded request. `connectionId` is the id an announce or scrape carries (a connect
// carries the protocol id there, which the decoder checks).
struct Request {
  Action action = Action::kConnect;
  std::uint64_t connectionId = 0;
  std::uint32_t transactionId = 0;
  AnnounceRequest announce;
  ScrapeRequest scrape;
};

enum class DecodeStatus {
  kOk,
  kShort,          // fewer bytes than the action needs (or than any request)
  kTooLong,        // longer than kMaxRequestSize, or a scrape of more than kMaxScrapeHashes
  kBadProtocolId,  // a connect without the protocol's magic number
  kUnknownAction,  // an action a client does not send (error replies, unknown numbers)
  kBadScrape,      // a scrape without a hash, or with a partial one
};

// Decodes one datagram. The request's views point into `packet`.
DecodeStatus decodeRequest(std::string_view packet, Request& request);

// Short names of the statuses, for logs and test names.
const char* decodeStatusName(DecodeStatus status);

// The replies, appended to `out` (which a caller may reuse between packets).
void writeConnectReply(std::uint32_t transactionId, std::uint64_t connectionId, std::string& out);
// `peers` holds whole entries of `entrySize` bytes (kIpv4PeerSize or kIpv6PeerSize); counts
// above the 32-bit range are written as its largest value.
void writeAnnounceReply(std::uint32_t transactionId, std::int64_t interval, std::int64_t leechers,
                        std::int64_t seeders, std::string_view peers, std::string& out);
struct ScrapeFigures {
  std::int64_t seeders = 0;
  std::int64_t completed = 0;
  std::int64_t leechers = 0;
};
void writeScrapeReply(std::uint32_t transactionId, const ScrapeFigures* figures, std::size_t count,
                      std::string& out);
// The text is cut to kMaxErrorText bytes.
void writeErrorReply(std::uint32_t transactionId, std::string_view text, std::string& out);

// The requests, as a client writes them (the load generator and the tests use these).
void writeConnectRequest(std::uint32_t transactionId, std::string& out);
void writeAnnounceRequest(std::uint64_t connectionId, std::uint32_t transactionId,
                          const AnnounceRequest& announce, std::string& out);
void writeScrapeRequest(std::uint64_t connectionId, std::uint32_t transactionId,
                        std::string_view hashes, std::string& out);

// Big-endian integers at `at` (which must have the bytes).
std::uint32_t readU32(std::string_view bytes, std::size_t at);
std::uint64_t readU64(std::string_view bytes, std::size_t at);

}  // namespace ostrel::udp
