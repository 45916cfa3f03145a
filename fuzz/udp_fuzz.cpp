// Fuzz target of the UDP packet decoder: any datagram decodes to a status without reading past
// its end; a decoded announce or scrape writes back to the same bytes, and what the tracker
// would send for it keeps the reply sizes of the protocol.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "udp/connection_ids.hpp"
#include "udp/udp_packet.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::udp;
  // A copy of exactly `size` bytes, so that a read past the end is caught by the sanitizer.
  const std::string copy(reinterpret_cast<const char*>(data), size);
  const std::string_view packet(copy);
  Request request;
  const DecodeStatus status = decodeRequest(packet, request);
  check(decodeStatusName(status) != nullptr);
  if (status != DecodeStatus::kOk) return 0;
  check(packet.size() >= kConnectRequestSize && packet.size() <= kMaxRequestSize);
  std::string again;
  switch (request.action) {
    case Action::kConnect:
      check(request.connectionId == kProtocolId);
      writeConnectRequest(request.transactionId, again);
      check(packet.substr(0, again.size()) == again);
      writeConnectReply(request.transactionId, 1, again);
      break;
    case Action::kAnnounce: {
      check(inside(request.announce.infoHash, packet) && request.announce.infoHash.size() == 20);
      check(inside(request.announce.peerId, packet) && request.announce.peerId.size() == 20);
      writeAnnounceRequest(request.connectionId, request.transactionId, request.announce, again);
      check(again == packet.substr(0, kAnnounceRequestSize));
      std::string reply;
      writeErrorReply(request.transactionId, packet, reply);
      check(reply.size() <= 8 + kMaxErrorText);
      break;
    }
    case Action::kScrape: {
      const std::size_t count = request.scrape.count();
      check(count >= 1 && count <= kMaxScrapeHashes && inside(request.scrape.hashes, packet));
      writeScrapeRequest(request.connectionId, request.transactionId, request.scrape.hashes, again);
      check(again == packet);
      std::string reply;
      const ScrapeFigures figures[kMaxScrapeHashes] = {};
      writeScrapeReply(request.transactionId, figures, count, reply);
      // No amplification: the reply is shorter than the request.
      check(reply.size() == kScrapeReplyHeaderSize + kScrapeEntrySize * count);
      check(reply.size() < packet.size());
      break;
    }
    case Action::kError:
      check(false);  // never decoded from a client
      break;
  }
  return 0;
}
