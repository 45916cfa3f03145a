// UDP requests served by the tracker's HTTP paths (udp/tracker_service.hpp).
#include "udp/tracker_service.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "bencode/bcodec.hpp"
#include "http/http_response.hpp"
#include "http/request_parser.hpp"
#include "platform/socket.hpp"
#include "tracker/tracker.hpp"

namespace ostrel::udp {

namespace {

constexpr std::string_view kCompactStart = "d8:intervali";

// Reads decimal digits at `at` up to `end`; false when there are none.
bool readNumber(std::string_view text, std::size_t& at, char end, std::int64_t& number) {
  const char* first = text.data() + at;
  const char* last = text.data() + text.size();
  const auto [stop, error] = std::from_chars(first, last, number);
  if (error != std::errc() || stop == last || *stop != end) return false;
  at = static_cast<std::size_t>(stop - text.data()) + 1;
  return true;
}

// The reply serveAnnounce writes in compact mode, read without building a tree:
// "d8:intervali<n>e5:peers<length>:<bytes>e".
bool readCompactBody(std::string_view body, AnnounceBody& reply) {
  if (body.substr(0, kCompactStart.size()) != kCompactStart) return false;
  std::size_t at = kCompactStart.size();
  std::int64_t length = 0;
  if (!readNumber(body, at, 'e', reply.interval)) return false;
  if (body.substr(at, 7) != "5:peers") return false;
  at += 7;
  if (!readNumber(body, at, ':', length) || length < 0) return false;
  if (body.size() != at + static_cast<std::size_t>(length) + 1 || body.back() != 'e') return false;
  reply.peers.assign(body.substr(at, static_cast<std::size_t>(length)));
  return true;
}

void appendPeer(std::uint32_t address, std::int64_t port, std::string& out) {
  const char entry[6] = {static_cast<char>(address >> 24), static_cast<char>(address >> 16),
                         static_cast<char>(address >> 8),  static_cast<char>(address),
                         static_cast<char>(port >> 8),     static_cast<char>(port)};
  out.append(entry, sizeof entry);
}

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

std::string eventText(std::uint32_t event) {
  switch (event) {
    case 0:
      return {};
    case 1:
      return "completed";
    case 2:
      return "started";
    case 3:
      return "stopped";
    default:
      return std::to_string(event);
  }
}

bool readAnnounceBody(std::string_view body, AnnounceBody& reply) {
  reply = AnnounceBody();
  if (readCompactBody(body, reply)) {
    // A peer whose address had no compact form has an empty entry: only whole entries stay.
    reply.peers.resize(reply.peers.size() - reply.peers.size() % kIpv4PeerSize);
    return true;
  }
  const BValue decoded = decode(body);
  const BDict* dict = decoded.asDict();
  if (dict == nullptr) return false;
  if (const BString* failure = dict->getString("failure reason")) {
    reply.failed = true;
    reply.failure.assign(failure->view());
    return true;
  }
  if (!dict->getInteger("interval", reply.interval)) return false;
  const BValue* peers = dict->getItem("peers");
  if (peers == nullptr) return false;
  if (peers->isString()) {
    reply.peers.assign(peers->bytes());
    reply.peers.resize(reply.peers.size() - reply.peers.size() % kIpv4PeerSize);
    return true;
  }
  const BList* list = peers->asList();
  if (list == nullptr) return false;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const BDict* entry = (*list)[i].asDict();
    const BString* ip = entry == nullptr ? nullptr : entry->getString("ip");
    std::uint32_t address = 0;
    std::int64_t port = 0;
    if (ip == nullptr || !platform::parseIpv4(ip->view(), address) ||
        !entry->getInteger("port", port)) {
      continue;
    }
    appendPeer(address, port, reply.peers);
  }
  return true;
}

void TrackerService::serve(const platform::PeerAddress& peer, const Request& request,
                           std::string& out) {
  // Only IPv4 clients arrive so far; an IPv6 one gets IPv6 peers in 18-byte entries once the
  // peer table keeps them.
  if (peer.family != 4) return;
  const std::string address = platform::ipv4Text(peer.ipv4Address());
  HttpResponse banned;
  if (tracker_.isBanned(banned, address)) {
    return writeErrorReply(request.transactionId, kBannedText, out);
  }
  if (request.action == Action::kAnnounce) return announce(address, request, out);
  if (request.action == Action::kScrape) return scrape(address, request, out);
}

void TrackerService::announce(const std::string& address, const Request& request,
                              std::string& out) {
  const AnnounceRequest& sent = request.announce;
  // The parameters an HTTP client sends, typed as the request parser types them, in key
  // order. The "ip" field of the packet is not used: the peer's address is the sender's.
  BDict params;
  params.reserve(9);
  params.setItem("compact", BString("1"));
  params.setItem("downloaded", BLong(sent.downloaded));
  const std::string event = eventText(sent.event);
  if (!event.empty()) params.setItem("event", BString(event));
  params.setItem("info_hash", BString(sent.infoHash));
  params.setItem("left", BLong(sent.left));
  if (sent.numWant >= 0) params.setItem("numwant", BInt(sent.numWant));
  params.setItem("peer_id", BString(sent.peerId));
  params.setItem("port", BLong(sent.port));
  params.setItem("uploaded", BLong(sent.uploaded));

  HttpResponse response;
  tracker_.serveGet(response, address, "/announce", &params, nobody_);
  AnnounceBody reply;
  if (!readAnnounceBody(response.body, reply)) return;
  if (reply.failed) return writeErrorReply(request.transactionId, reply.failure, out);
  // Never more peers than the client asked for, whatever the tracker's settings say.
  if (sent.numWant >= 0) {
    reply.peers.resize(
        std::min(reply.peers.size(), static_cast<std::size_t>(sent.numWant) * kIpv4PeerSize));
  }
  const ScrapeCounts counts = tracker_.scrapeCounts(sent.infoHash);
  writeAnnounceReply(request.transactionId, reply.interval, counts.leechers, counts.seeders,
                     reply.peers, out);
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
