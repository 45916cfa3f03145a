// UDP requests served by the tracker (udp/tracker_service.hpp).
#include "udp/tracker_service.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "bencode/bcodec.hpp"
#include "http/http_response.hpp"
#include "http/request_parser.hpp"
#include "swarm/peer_address.hpp"
#include "tracker/tracker.hpp"

namespace ostrel::udp {

namespace {

// Percent-encodes every byte, for the query of a request built here.
void appendEscaped(std::string_view bytes, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    out.push_back('%');
    out.push_back(kHex[value >> 4]);
    out.push_back(kHex[value & 15]);
  }
}

std::int64_t integerIn(const BDict* entry, std::string_view key) {
  std::int64_t number = 0;
  if (entry != nullptr) entry->getInteger(key, number);
  return number;
}

}  // namespace

void TrackerService::serve(const platform::PeerAddress& peer, const Request& request,
                           std::string& out) {
  // An IPv4-mapped IPv6 address (a dual-stack socket's form of an IPv4 client) is an IPv4 one.
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  bool ipv6 = peer.family == 6;
  swarm::AddressText buffer;
  std::string_view address;
  if (ipv6 && std::memcmp(peer.bytes, kMapped, sizeof kMapped) == 0) {
    std::uint32_t bytes;
    std::memcpy(&bytes, peer.bytes + 12, 4);
    address = swarm::formatIpv4(bytes, buffer);
    ipv6 = false;
  } else if (ipv6) {
    swarm::Ipv6Bytes bytes;
    std::memcpy(bytes.data(), peer.bytes, bytes.size());
    address = swarm::formatIpv6(bytes, buffer);
  } else if (peer.family == 4) {
    std::uint32_t bytes;
    std::memcpy(&bytes, peer.bytes, 4);
    address = swarm::formatIpv4(bytes, buffer);
  } else {
    return;
  }
  HttpResponse banned;
  if (tracker_.isBanned(banned, address)) {
    return writeErrorReply(request.transactionId, kBannedText, out);
  }
  if (request.action == Action::kAnnounce) return announce(address, ipv6, request, out);
  if (request.action == Action::kScrape) return scrape(std::string(address), request, out);
}

void TrackerService::announce(std::string_view address, bool ipv6, const Request& request,
                              std::string& out) {
  const AnnounceRequest& sent = request.announce;
  // The announce an HTTP client sends, with its numbers as the query parser types them. The
  // "ip" field of the packet is not used: the peer's address is the sender's.
  ostrel::AnnounceRequest announce;
  announce.hasInfoHash = true;
  announce.infoHash = sent.infoHash;
  announce.hasPeerId = true;
  announce.peerId = sent.peerId;
  announce.clientAddress = address;
  announce.clientIpv6 = ipv6;
  switch (sent.event) {
    case 0:
      break;
    case 1:
      announce.event = ostrel::AnnounceEvent::kCompleted;
      break;
    case 2:
      announce.event = ostrel::AnnounceEvent::kStarted;
      break;
    case 3:
      announce.event = ostrel::AnnounceEvent::kStopped;
      break;
    default:
      announce.event = ostrel::AnnounceEvent::kInvalid;
  }
  announce.port = AnnounceNumber::wide(sent.port);
  announce.uploaded = AnnounceNumber::wide(sent.uploaded);
  announce.downloaded = AnnounceNumber::wide(sent.downloaded);
  announce.left = AnnounceNumber::wide(sent.left);
  if (sent.numWant >= 0) announce.numWant = sent.numWant;
  announce.compact = true;
  announce.key = sent.key;
  // Counted as a GET, as the HTTP announce it stands for is.
  ++tracker_.counters().gets;
  const AnnounceOutcome outcome = tracker_.announce(announce);
  if (outcome.failed()) return writeErrorReply(request.transactionId, outcome.failure, out);
  // Never more peers than the client asked for, whatever the tracker's settings say; peers of
  // the client's own family only.
  std::int64_t wanted = outcome.wanted;
  if (sent.numWant >= 0) wanted = std::min<std::int64_t>(wanted, sent.numWant);
  peers_.clear();
  tracker_.takePeerEntries(*outcome.swarm, wanted, ipv6, peers_);
  const ScrapeCounts counts = tracker_.swarmCounts(sent.infoHash, *outcome.swarm);
  writeAnnounceReply(request.transactionId, tracker_.settings().announceInterval, counts.leechers,
                     counts.seeders, peers_, out);
}

void TrackerService::scrape(const std::string& address, const Request& request, std::string& out) {
  const ScrapeRequest& sent = request.scrape;
  std::vector<ScrapeFigures> figures(sent.count());
  // The hashes go in requests of at most scrape_max_hashes each, as an HTTP client would send.
  const std::size_t perRequest =
      static_cast<std::size_t>(std::max(tracker_.settings().scrapeMaxHashes, 1));
  for (std::size_t first = 0; first < sent.count(); first += perRequest) {
    const std::size_t last = std::min(sent.count(), first + perRequest);
    std::string text = "GET /scrape?";
    for (std::size_t i = first; i < last; ++i) {
      if (i > first) text.push_back('&');
      text.append("info_hash=");
      appendEscaped(sent.hash(i), text);
    }
    text.append(" HTTP/1.1\r\n\r\n");
    const std::optional<BDict> params = parseQuery(text);
    HttpResponse response;
    tracker_.serveGet(response, address, "/scrape", params ? &*params : nullptr, nobody_, text);
    if (response.status != "200 OK") {
      return writeErrorReply(request.transactionId, kScrapeRefusedText, out);
    }
    const BValue decoded = decode(response.body);
    const BDict* reply = decoded.asDict();
    const BDict* files = reply == nullptr ? nullptr : reply->getDict("files");
    for (std::size_t i = first; i < last; ++i) {
      const BDict* entry = files == nullptr ? nullptr : files->getDict(sent.hash(i));
      figures[i] = {integerIn(entry, "complete"), integerIn(entry, "downloaded"),
                    integerIn(entry, "incomplete")};
    }
  }
  writeScrapeReply(request.transactionId, figures.data(), figures.size(), out);
}

}  // namespace ostrel::udp
