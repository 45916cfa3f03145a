// "/announce": the checks of a request, the peer table update, peer selection from the reply
// caches, the expiry of silent peers, and announces that arrive over the tracker link.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bencode/bcodec.hpp"
#include "core/log.hpp"
#include "platform/random.hpp"
#include "swarm/peer_value.hpp"
#include "tracker/announce_request.hpp"
#include "tracker/tracker.hpp"

namespace ostrel {

namespace {

constexpr std::string_view kStarted = "started";
constexpr std::string_view kCompleted = "completed";
constexpr std::string_view kStopped = "stopped";

// Every tracker reply is a bencoded dictionary sent as plain text with status 200.
void setTrackerReply(HttpResponse& response, const BDict& reply) {
  response.status = "200 OK";
  response.headers.setItem("Content-Type", "text/plain");
  response.body = encode(reply);
}

void setFailure(HttpResponse& response, std::string_view reason) {
  BDict reply;
  reply.setItem("failure reason", reason);
  setTrackerReply(response, reply);
}

bool isDottedDigits(std::string_view text) {
  return text.find_first_not_of("1234567890.") == std::string_view::npos;
}

std::int64_t integerOf(const BValue* value) {
  std::int64_t number = 0;
  if (value != nullptr) value->getInteger(number);
  return number;
}

}  // namespace

AnnounceNumber AnnounceNumber::of(const BValue* value) {
  if (value == nullptr) return {};
  if (const BLong* wide = value->asLong()) return {Kind::kWide, wide->getValue(), nullptr};
  if (const BInt* small = value->asInt()) return {Kind::kNarrow, small->getValue(), nullptr};
  return {Kind::kOther, 0, value};
}

BValue AnnounceNumber::toValue() const {
  switch (kind) {
    case Kind::kWide:
      return BLong(value);
    case Kind::kNarrow:
      return BInt(static_cast<std::int32_t>(value));
    case Kind::kOther:
      return other->copy();
    case Kind::kMissing:
      break;
  }
  return BValue();
}

AnnounceEvent announceEventOf(const BValue* event) {
  if (event == nullptr) return AnnounceEvent::kNone;
  const std::string text = event->toString();
  if (text == kStarted) return AnnounceEvent::kStarted;
  if (text == kCompleted) return AnnounceEvent::kCompleted;
  if (text == kStopped) return AnnounceEvent::kStopped;
  return AnnounceEvent::kInvalid;
}

std::string_view eventName(AnnounceEvent event) {
  switch (event) {
    case AnnounceEvent::kStarted:
      return kStarted;
    case AnnounceEvent::kCompleted:
      return kCompleted;
    case AnnounceEvent::kStopped:
      return kStopped;
    case AnnounceEvent::kNone:
    case AnnounceEvent::kInvalid:
      break;
  }
  return {};
}

bool readSecondAddress(std::string_view text, int family, std::uint16_t defaultPort,
                       swarm::SecondAddress& address) {
  std::string_view host = text;
  std::string_view portText;
  if (family == 6) {
    if (!text.empty() && text.front() == '[') {
      const std::size_t close = text.find(']');
      if (close == std::string_view::npos) return false;
      host = text.substr(1, close - 1);
      const std::string_view rest = text.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') return false;
        portText = rest.substr(1);
        if (portText.empty()) return false;
      }
    }
  } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    if (portText.empty()) return false;
  }
  std::uint16_t port = defaultPort;
  if (!portText.empty()) {
    unsigned number = 0;
    const auto [stop, error] =
        std::from_chars(portText.data(), portText.data() + portText.size(), number);
    if (error != std::errc() || stop != portText.data() + portText.size() || number > 0xffff) {
      return false;
    }
    port = static_cast<std::uint16_t>(number);
  }
  address = swarm::SecondAddress();
  address.port = port;
  if (family == 4) {
    std::uint32_t bytes = 0;
    if (!swarm::parseIpv4(host, bytes)) return false;
    address.bytes[10] = 0xff;
    address.bytes[11] = 0xff;
    std::memcpy(address.bytes.data() + 12, &bytes, 4);
    return true;
  }
  // An IPv4-mapped text names an IPv4 address: not a second address of the IPv6 family.
  return swarm::parseIpv6(host, address.bytes) && !address.isIpv4();
}

namespace {

bool isIpv6Text(std::string_view address) {
  return address.find(':') != std::string_view::npos;
}

}  // namespace

void Tracker::serveAnnounce(HttpResponse& response, std::string_view requestAddress,
                            const BDict& params) {
  AnnounceRequest request;
  // The parameters an announce reads, found in one walk over the dictionary.
  const BValue* infoHashValue = nullptr;
  const BValue* peerIdValue = nullptr;
  const BValue* ip = nullptr;
  const BValue* event = nullptr;
  const BValue* port = nullptr;
  const BValue* uploaded = nullptr;
  const BValue* downloaded = nullptr;
  const BValue* left = nullptr;
  const BValue* numWantValue = nullptr;  // "num_want"
  const BValue* numwantValue = nullptr;  // "numwant"
  const BValue* compact = nullptr;
  const BValue* noPeerId = nullptr;
  const BValue* ipv4 = nullptr;
  const BValue* ipv6 = nullptr;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const std::string_view key = params.keyAt(i);
    const BValue* value = &params.valueAt(i);
    switch (key.size()) {
      case 2:
        if (key == "ip") ip = value;
        break;
      case 4:
        if (key == "port") {
          port = value;
        } else if (key == "left") {
          left = value;
        } else if (key == "ipv4") {
          ipv4 = value;
        } else if (key == "ipv6") {
          ipv6 = value;
        }
        break;
      case 5:
        if (key == "event") event = value;
        break;
      case 7:
        if (key == "peer_id") {
          peerIdValue = value;
        } else if (key == "compact") {
          compact = value;
        } else if (key == "numwant") {
          numwantValue = value;
        }
        break;
      case 8:
        if (key == "uploaded") {
          uploaded = value;
        } else if (key == "num_want") {
          numWantValue = value;
        }
        break;
      case 9:
        if (key == "info_hash") infoHashValue = value;
        break;
      case 10:
        if (key == "downloaded") {
          downloaded = value;
        } else if (key == "no_peer_id") {
          noPeerId = value;
        }
        break;
      default:
        break;
    }
  }
  // Views into `params`, which nothing changes while the request is served; a parameter that is
  // no string (from a dictionary built elsewhere) is read as its text.
  std::string infoHashText;
  std::string peerIdText;
  std::string ipText;
  if (infoHashValue != nullptr) {
    request.hasInfoHash = true;
    if (infoHashValue->isString()) {
      request.infoHash = infoHashValue->bytes();
    } else {
      infoHashText = infoHashValue->toString();
      request.infoHash = infoHashText;
    }
  }
  if (peerIdValue != nullptr) {
    request.hasPeerId = true;
    if (peerIdValue->isString()) {
      request.peerId = peerIdValue->bytes();
    } else {
      peerIdText = peerIdValue->toString();
      request.peerId = peerIdText;
    }
  }
  request.clientIpv6 = isIpv6Text(requestAddress);
  request.clientAddress = requestAddress;
  if (ip != nullptr) {
    ipText = ip->toString();
    if (isDottedDigits(ipText)) request.clientAddress = ipText;
  }
  request.event = announceEventOf(event);
  request.port = AnnounceNumber::of(port);
  request.uploaded = AnnounceNumber::of(uploaded);
  request.downloaded = AnnounceNumber::of(downloaded);
  request.left = AnnounceNumber::of(left);
  // num_want, or numwant as real clients send it; only a 32-bit integer counts.
  const BValue* asked = numWantValue;
  if (asked == nullptr || !asked->isInt()) asked = numwantValue;
  if (asked != nullptr && asked->isInt()) request.numWant = asked->asInt()->getValue();
  if (compact != nullptr) request.compact = compact->toString() == "1";
  request.noPeerId = noPeerId != nullptr;
  // The second address is of the other family than the one the peer is recorded with.
  const bool recordedIpv6 = isIpv6Text(request.clientAddress);
  const std::uint16_t defaultPort =
      request.port.isInteger() && request.port.value >= 0 && request.port.value <= 0xffff
          ? static_cast<std::uint16_t>(request.port.value)
          : 0;
  if (const BValue* second = recordedIpv6 ? ipv4 : ipv6) {
    request.second.given = readSecondAddress(second->toString(), recordedIpv6 ? 4 : 6, defaultPort,
                                             request.second.address);
  }

  const AnnounceOutcome outcome = announce(request);
  if (outcome.failed()) return setFailure(response, outcome.failure);
  swarm::Swarm& torrent = *outcome.swarm;
  if (outcome.compact) {
    // The encoding of {"interval": ..., "peers": <compact bytes>[, "peers6": <compact bytes>]},
    // written directly: the same bytes encode() gives, without building the dictionary.
    response.status = "200 OK";
    response.headers.setItem("Content-Type", "text/plain");
    std::string& body = response.body;
    // Room for the usual reply at once: the peers of one family, and the keys around them.
    body.reserve(64 + 6 * static_cast<std::size_t>(std::min<std::int64_t>(
                              outcome.wanted, static_cast<std::int64_t>(torrent.size()))));
    body.assign("d8:intervali")
        .append(std::to_string(settings_.announceInterval))
        .append("e5:peers");
    // A client gets the peers of the families it has: the one it asks over, the one its "ip"
    // names and the one of its second address. "peers" is always there (empty for a client on
    // IPv6 alone); "peers6" only where there is an IPv6 peer to give or the client is on IPv6,
    // so that the replies of an IPv4 swarm stay as they were.
    const bool secondIpv4 = request.second.given && recordedIpv6;
    const bool secondIpv6 = request.second.given && !recordedIpv6;
    const bool givesIpv4 = !request.clientIpv6 || !recordedIpv6 || secondIpv4;
    const bool givesIpv6 = request.clientIpv6 || secondIpv6;
    if (givesIpv4) {
      takeCompactPeers(torrent, outcome.wanted, body);
    } else {
      body.append("0:");
    }
    const std::size_t ready6 = givesIpv6 ? fillCompactCache6(torrent, outcome.wanted) : 0;
    if (ready6 > 0 || request.clientIpv6) {
      body.append("6:peers6").append(std::to_string(ready6 * 18)).push_back(':');
      takeCompactPeers6(torrent, ready6, body);
    }
    body.push_back('e');
    return;
  }
  BDict reply;
  reply.setItem("interval", BLong(settings_.announceInterval));
  {
    BValue* cacheValue = peerListCache_.getItem(request.infoHash);
    if (cacheValue == nullptr || !cacheValue->isList()) {
      cacheValue = &peerListCache_.setItem(request.infoHash, BList());
    }
    BList& cache = *cacheValue->asList();
    if (cache.size() < static_cast<std::uint64_t>(outcome.wanted)) refillCache(cache, torrent);
    reply.setItem("peers", takeListPeers(cache, outcome.wanted, request.noPeerId));
  }
  setTrackerReply(response, reply);
}

AnnounceOutcome Tracker::announce(const AnnounceRequest& request) {
  AnnounceOutcome outcome;
  const auto refuse = [&outcome](std::string_view reason) {
    outcome.failure = reason;
    return outcome;
  };
  if (!request.hasInfoHash) return refuse("info hash missing");
  const std::string_view infoHash = request.infoHash;
  if (!isAllowedHash(infoHash)) {
    return refuse("requested download is not authorized for use with this tracker");
  }
  ++counters_.announces;
  const AnnounceEvent event = request.event;
  if (event == AnnounceEvent::kInvalid) return refuse("invalid event");
  if (!request.port.present()) return refuse("port missing");
  if (!request.uploaded.present()) return refuse("uploaded missing");
  if (request.uploaded.integer() < 0) return refuse("Amount reported uploaded is invaild");
  if (!request.downloaded.present()) return refuse("downloaded missing");
  if (request.downloaded.integer() < 0) return refuse("Amount reported downloaded is invaild");
  // A stopped event needs no "left": some clients leave it out, and refusing it would keep
  // handing out a peer that has gone.
  if (!request.left.present() && event != AnnounceEvent::kStopped) return refuse("left missing");
  if (!request.hasPeerId) return refuse("peer id missing");
  if (request.peerId.size() != 20) return refuse("peer id not of length 20");

  if (request.compact) {
    ++counters_.compactAnnounces;
    outcome.compact = settings_.enableCompactMode;
  }

  // A hybrid torrent is marked global under its primary hash; both its swarms are shared.
  const bool toLink =
      link_ && (!globalTorrents_ || globalTorrents_->getItem(primaryHashOf(infoHash)) != nullptr);
  if (toLink || acceptedHook_) {
    BDict forwarded;
    forwarded.setItem("info_hash", BString(infoHash));
    forwarded.setItem("ip", BString(request.clientAddress));
    if (request.port.present()) forwarded.setItem("port", request.port.toValue());
    if (request.uploaded.present()) forwarded.setItem("uploaded", request.uploaded.toValue());
    if (request.downloaded.present()) {
      forwarded.setItem("downloaded", request.downloaded.toValue());
    }
    if (request.left.present()) forwarded.setItem("left", request.left.toValue());
    forwarded.setItem("peer_id", BString(request.peerId));
    if (event != AnnounceEvent::kNone) forwarded.setItem("event", BString(eventName(event)));
    if (toLink) {
      ++counters_.linkAnnouncesSent;
      link_->sendAnnounce(encode(forwarded));
    }
    if (acceptedHook_) acceptedHook_(std::move(forwarded));
  }

  // The number of peers a reply may hold: the asked number, else response_size; never above
  // max_give and never below 0.
  std::int64_t wanted = request.numWant ? *request.numWant : settings_.responseSize;
  if (settings_.maxGive < wanted) wanted = settings_.maxGive;
  outcome.wanted = std::max<std::int64_t>(wanted, 0);
  outcome.swarm =
      &updatePeer(request, false, outcome.compact ? static_cast<std::size_t>(outcome.wanted) : 0);
  return outcome;
}

void Tracker::refillCache(BList& cache, const swarm::Swarm& swarm) {
  const swarm::Swarm* torrent = &swarm;
  if (!torrent->other().isNone()) return;
  cache.reserve(cache.size() + torrent->size());
  swarm::AddressText buffer;
  for (std::size_t p = 0; p < torrent->flatCount(); ++p) {
    const swarm::PeerRecord& record = torrent->record(p);
    BDict entry;
    entry.setItem("peer id", BString(record.id()));
    entry.setItem("ip", BString(torrent->addressOf(record, buffer)));
    entry.setItem("port", BLong(record.port));
    cache.addItem(std::move(entry));
  }
  for (const auto& [peerId, peer] : torrent->odd()) {
    const BDict* record = peer.value.asDict();
    if (record == nullptr) continue;
    BDict entry;
    entry.setItem("peer id", BString(peerId));
    if (const BString* ip = record->getString("ip")) entry.setItem("ip", BString(ip->view()));
    std::int64_t port = 0;
    const BValue* portValue = record->getItem("port");
    if (portValue != nullptr && portValue->getInteger(port)) entry.setItem("port", BLong(port));
    cache.addItem(std::move(entry));
  }
  cache.shuffle();
}

// Compact mode: a cache is refilled from its swarm's compact entries when it holds fewer entries
// than the reply wants; the reply draws its entries from the whole cache at random, and they
// leave it. (Drawing at random from what is left is the same as shuffling the cache and taking
// its first entries, with a draw per entry taken rather than per entry cached.)
std::size_t Tracker::fillCompactCache(swarm::Swarm& swarm, std::int64_t wanted) {
  std::vector<CompactEntry>& cache = swarm.replyCache();
  if (cache.size() < static_cast<std::uint64_t>(wanted) && swarm.other().isNone()) {
    swarm.appendCompactEntries(cache);
    CompactEntry entry;
    for (const auto& peer : swarm.odd()) {
      const BDict* record = peer.second.value.asDict();
      if (record == nullptr) continue;
      const BString* ip = record->getString("ip");
      if (ip != nullptr && isIpv6Text(ip->view())) continue;  // in the IPv6 cache
      if (compactEntryOf(*record, entry)) cache.push_back(entry);
    }
  }
  return static_cast<std::size_t>(std::min<std::int64_t>(wanted, cache.size()));
}

std::size_t Tracker::fillCompactCache6(swarm::Swarm& swarm, std::int64_t wanted) {
  std::vector<CompactEntry6>& cache = swarm.replyCache6();
  if (cache.size() < static_cast<std::uint64_t>(wanted) && swarm.other().isNone()) {
    swarm.appendCompactEntries6(cache);
    for (const auto& peer : swarm.odd()) {
      const BDict* record = peer.second.value.asDict();
      const BString* ip = record == nullptr ? nullptr : record->getString("ip");
      std::int64_t port = 0;
      swarm::Ipv6Bytes address;
      if (ip == nullptr || !record->getInteger("port", port) ||
          !swarm::parseIpv6(ip->view(), address)) {
        continue;
      }
      cache.push_back(compactEntry6Of(address, static_cast<std::uint16_t>(port)));
    }
  }
  return static_cast<std::size_t>(std::min<std::int64_t>(wanted, cache.size()));
}

namespace {

// The draws of the reply caches: many per announce, so a generator of their own (wyrand,
// seeded from the process's generator at the first draw), two draws from each of its 64-bit
// outputs, each scaled to its bound by a multiplication.
class CacheDraws {
 public:
  CacheDraws() {
    for (int i = 0; i < 5; ++i) {
      state_ = (state_ << 15) ^ static_cast<std::uint64_t>(platform::random15());
    }
  }
  std::size_t below(std::size_t bound) {
    if (bound > 0xffffffffu) return static_cast<std::size_t>(next() % bound);
    if (!haveHalf_) {
      half_ = next();
      haveHalf_ = true;
    } else {
      half_ >>= 32;
      haveHalf_ = false;
    }
    return static_cast<std::size_t>(((half_ & 0xffffffffu) * bound) >> 32);
  }

 private:
  std::uint64_t next() {
    state_ += 0xa0761d6478bd642full;
    const unsigned __int128 product =
        static_cast<unsigned __int128>(state_) * (state_ ^ 0xe7037ed1a0b428dbull);
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  }

  std::uint64_t state_ = 0;
  std::uint64_t half_ = 0;
  bool haveHalf_ = false;
};

// One per thread: the tracker runs on the main thread, but tests may run trackers on others.
CacheDraws& cacheDraws() {
  thread_local CacheDraws draws;
  return draws;
}

// Moves `count` entries drawn at random to the end of `cache` (count <= its size); gives the
// first of them.
template <class Entry>
const Entry* drawEntries(std::vector<Entry>& cache, std::size_t count) {
  const std::size_t size = cache.size();
  // The cache of a torrent asked for long ago is out of the processor's caches: its lines are
  // fetched together rather than one draw at a time.
  if (count > 0) {
    const char* first = reinterpret_cast<const char*>(cache.data());
    const char* end = first + size * sizeof(Entry);
    for (const char* line = first; line < end; line += 64) __builtin_prefetch(line);
  }
  CacheDraws& draws = cacheDraws();
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t last = size - 1 - k;
    const std::size_t pick = draws.below(last + 1);
    if (pick != last) std::swap(cache[pick], cache[last]);
  }
  return cache.data() + (size - count);
}

}  // namespace

void Tracker::takeCompactPeers(swarm::Swarm& swarm, std::int64_t wanted, std::string& out) {
  const std::size_t taken = fillCompactCache(swarm, wanted);
  std::vector<CompactEntry>& cache = swarm.replyCache();
  const CompactEntry* drawn = drawEntries(cache, taken);
  std::size_t length = 0;
  for (std::size_t i = 0; i < taken; ++i) length += drawn[i].length;
  // Appended as an encoded string: its length, ":", the entries (room for the key and the byte
  // that close the reply as well).
  out.reserve(out.size() + 40 + length);
  out.append(std::to_string(length)).push_back(':');
  const std::size_t start = out.size();
  // Each entry is written as its six bytes and the end moves on by its length (an empty entry
  // is overwritten by the next one), so the loop has no call and no branch per entry; the room
  // past the end takes the last entry's six bytes.
  out.resize(start + length + sizeof(CompactEntry::bytes));
  char* at = out.data() + start;
  for (std::size_t i = 0; i < taken; ++i) {
    std::memcpy(at, drawn[i].bytes.data(), sizeof(CompactEntry::bytes));
    at += drawn[i].length;
  }
  const std::size_t written = static_cast<std::size_t>(at - (out.data() + start));
  out.resize(start + written);
  cache.resize(cache.size() - taken);
  if (written != 6 * taken) {
    logDebug("Tracker COMPACT MODE - invalid compact string length (%d should be %d)\n",
             static_cast<int>(written), static_cast<int>(6 * taken));
  }
}

void Tracker::takeCompactPeers6(swarm::Swarm& swarm, std::size_t count, std::string& out) {
  std::vector<CompactEntry6>& cache = swarm.replyCache6();
  count = std::min(count, cache.size());
  const CompactEntry6* drawn = drawEntries(cache, count);
  out.reserve(out.size() + count * 18 + 1);
  for (std::size_t i = 0; i < count; ++i) out.append(drawn[i].view());
  cache.resize(cache.size() - count);
}

std::size_t Tracker::takePeerEntries(swarm::Swarm& swarm, std::int64_t wanted, bool ipv6,
                                     std::string& out) {
  if (ipv6) {
    const std::size_t count = fillCompactCache6(swarm, wanted);
    takeCompactPeers6(swarm, count, out);
    return count;
  }
  const std::size_t taken = fillCompactCache(swarm, wanted);
  std::vector<CompactEntry>& cache = swarm.replyCache();
  const CompactEntry* drawn = drawEntries(cache, taken);
  // Entries of an address without a compact form are empty: only whole ones go out.
  std::size_t whole = 0;
  for (std::size_t i = 0; i < taken; ++i) {
    if (drawn[i].length != 6) continue;
    out.append(drawn[i].view());
    ++whole;
  }
  cache.resize(cache.size() - taken);
  return whole;
}

ScrapeCounts Tracker::swarmCounts(std::string_view infoHash, const swarm::Swarm& swarm) {
  ScrapeCounts counts;
  if (!swarm.other().isNone()) return counts;
  const PeerFigures figures = figures_.of(infoHash, &swarm);
  counts.seeders = figures.seeders + figures.narrowSeeders;
  counts.leechers = figures.leechers + figures.narrowLeechers;
  if (const BDict* completedCounts = completed()) {
    completedCounts->getInteger(infoHash, counts.completed);
  }
  return counts;
}

std::size_t Tracker::compactCacheSize(std::string_view infoHash) const {
  const swarm::Swarm* torrent = swarms_.find(infoHash);
  return torrent == nullptr ? 0 : torrent->replyCache().size();
}

BList Tracker::takeListPeers(BList& cache, std::int64_t wanted, bool noPeerId) {
  BList reply;
  std::size_t index = 0;
  for (; index < cache.size(); ++index) {
    BValue& entry = cache[index];
    if (!entry.isDict()) continue;
    if (static_cast<std::int64_t>(reply.size()) == wanted) break;
    if (noPeerId) entry.asDict()->delItem("peer id");
    reply.addItem(std::move(entry));
  }
  cache.erase(0, index);
  return reply;
}

namespace {

// Sets a counter of a flat record from a number of the announce; false when it is no integer.
bool setCounter(swarm::PeerRecord& record, const AnnounceNumber& number,
                std::int64_t swarm::PeerRecord::*member, swarm::PeerFlag narrowFlag) {
  if (!number.isInteger()) return false;
  record.*member = number.value;
  record.set(narrowFlag, number.kind == AnnounceNumber::Kind::kNarrow);
  return true;
}

// The share of a "left" as peerShareOfLeft reads its value.
PeerShare shareOfLeft(const AnnounceNumber& left) {
  PeerShare share;
  if (left.kind == AnnounceNumber::Kind::kWide) {
    share.kind = left.value == 0 ? PeerShare::kSeeder : PeerShare::kLeecher;
    share.left = left.value;
  } else if (left.kind == AnnounceNumber::Kind::kNarrow) {
    share.kind = left.value == 0 ? PeerShare::kNarrowSeeder : PeerShare::kNarrowLeecher;
  }
  return share;
}

}  // namespace

void Tracker::removePeer(std::string_view infoHash, swarm::Swarm& torrent, std::ptrdiff_t flat,
                         std::string_view peerId) {
  if (flat >= 0) {
    figures_.leave(infoHash, peerShareOf(torrent.record(static_cast<std::size_t>(flat))));
    torrent.remove(static_cast<std::size_t>(flat));
    return;
  }
  auto odd = torrent.odd().find(peerId);
  if (odd == torrent.odd().end()) return;
  figures_.leave(infoHash, peerShareOf(odd->second.value));
  torrent.odd().erase(odd);
}

swarm::Swarm& Tracker::updatePeer(const AnnounceRequest& request, bool remote,
                                  std::size_t replyPeers) {
  const std::string_view infoHash = request.infoHash;
  const std::string_view peerId = request.peerId;
  const std::string_view clientAddress = request.clientAddress;
  const AnnounceEvent event = request.event;
  // An entry that is no dictionary of peers (read from a state file) gives way to one.
  swarm::Swarm& torrent = swarms_.ensure(infoHash);
  if (!torrent.other().isNone()) torrent.other() = BValue();
  // The reply reads the swarm's reply cache after the update, out of the processor's caches at
  // scale: fetching it now overlaps its misses with those of the peer's lookup.
  if (replyPeers != 0) torrent.prefetchReply(replyPeers);
  const std::ptrdiff_t flat = torrent.find(peerId);
  auto odd = flat >= 0 ? torrent.odd().end() : torrent.odd().find(peerId);
  const bool known = flat >= 0 || odd != torrent.odd().end();
  swarm::AddressText buffer;
  if (event == AnnounceEvent::kStopped) {
    std::string_view recorded;
    if (flat >= 0) {
      recorded = torrent.addressOf(torrent.record(static_cast<std::size_t>(flat)), buffer);
    } else if (!known) {
      return torrent;
    } else if (const BDict* record = odd->second.value.asDict()) {
      const BString* ip = record->getString("ip");
      if (ip == nullptr) return torrent;
      recorded = ip->view();
    } else {
      return torrent;
    }
    if (recorded != clientAddress) return torrent;
    removePeer(infoHash, torrent, flat, peerId);
    if (settings_.countUniquePeers) removeUniquePeer(clientAddress);
    return torrent;
  }
  const AnnounceNumber& uploaded = request.uploaded;
  const AnnounceNumber& downloaded = request.downloaded;
  const AnnounceNumber& left = request.left;
  auto copyOf = [](const AnnounceNumber& number) { return number.toValue(); };
  const std::int64_t time = now();
  // Up times in 32 bits, as the flat records keep them (68 years).
  const std::int32_t shortTime =
      static_cast<std::int32_t>(std::clamp<std::int64_t>(time, INT32_MIN, INT32_MAX));
  if (flat >= 0) {
    const std::size_t at = static_cast<std::size_t>(flat);
    const PeerShare shareBefore = peerShareOf(torrent.record(at));
    swarm::PeerRecord changed = torrent.record(at);
    if (setCounter(changed, uploaded, &swarm::PeerRecord::uploaded, swarm::kNarrowUploaded) &&
        setCounter(changed, downloaded, &swarm::PeerRecord::downloaded, swarm::kNarrowDownloaded) &&
        setCounter(changed, left, &swarm::PeerRecord::left, swarm::kNarrowLeft)) {
      changed.lastAnnounce = shortTime;
      changed.set(swarm::kTimed, true);
      torrent.change(at) = changed;
      if (request.second.given) torrent.setSecond(at, &request.second.address);
      figures_.change(infoHash, shareBefore, peerShareOf(changed));
    } else {
      // A value the fixed layout cannot hold: the peer is kept as its value from now on.
      BDict value = swarm::valueOf(changed, torrent.addressOf(changed, buffer));
      value.setItem("uploaded", copyOf(uploaded));
      value.setItem("downloaded", copyOf(downloaded));
      value.setItem("left", copyOf(left));
      torrent.remove(at);
      swarm::OddPeer& peer = torrent.odd()[std::string(peerId)];
      peer.value = std::move(value);
      peer.timed = true;
      peer.lastAnnounce = time;
      figures_.change(infoHash, shareBefore, shareOfLeft(left));
    }
  } else if (known && odd->second.value.isDict()) {
    BDict& record = *odd->second.value.asDict();
    const PeerShare shareBefore = peerShareOf(record);
    record.setItem("uploaded", copyOf(uploaded));
    record.setItem("downloaded", copyOf(downloaded));
    record.setItem("left", copyOf(left));
    odd->second.timed = true;
    odd->second.lastAnnounce = time;
    figures_.change(infoHash, shareBefore, shareOfLeft(left));
  } else {
    // A new peer (or one whose entry was no record, which the new record replaces).
    if (known) torrent.odd().erase(odd);
    swarm::PeerRecord fresh;
    fresh.connected = shortTime;
    fresh.lastAnnounce = shortTime;
    fresh.set(swarm::kTimed, true);
    fresh.set(swarm::kHop, remote);
    const AnnounceNumber& port = request.port;
    const bool fits =
        peerId.size() == swarm::kPeerIdLength && time == shortTime && port.isInteger() &&
        port.value >= 0 && port.value <= 0xffff &&
        setCounter(fresh, uploaded, &swarm::PeerRecord::uploaded, swarm::kNarrowUploaded) &&
        setCounter(fresh, downloaded, &swarm::PeerRecord::downloaded, swarm::kNarrowDownloaded) &&
        setCounter(fresh, left, &swarm::PeerRecord::left, swarm::kNarrowLeft);
    if (fits) {
      std::memcpy(fresh.peerId.data(), peerId.data(), swarm::kPeerIdLength);
      fresh.port = static_cast<std::uint16_t>(port.value);
      fresh.set(swarm::kNarrowPort, port.kind == AnnounceNumber::Kind::kNarrow);
      const std::size_t at = torrent.add(fresh, clientAddress);
      if (request.second.given) torrent.setSecond(at, &request.second.address);
    } else {
      BDict value;
      value.reserve(remote ? 7 : 6);
      value.setItem("connected", BLong(time));
      value.setItem("downloaded", copyOf(downloaded));
      if (remote) value.setItem("hop", BLong(0));
      value.setItem("ip", BString(clientAddress));
      value.setItem("left", copyOf(left));
      value.setItem("port", copyOf(port));
      value.setItem("uploaded", copyOf(uploaded));
      value.pack();
      swarm::OddPeer& peer = torrent.odd()[std::string(peerId)];
      peer.value = std::move(value);
      peer.timed = true;
      peer.lastAnnounce = time;
    }
    figures_.enter(infoHash, shareOfLeft(left), !known);
    if (settings_.countUniquePeers) addUniquePeer(clientAddress);
  }
  if (event == AnnounceEvent::kCompleted) {
    if (BDict* counts = completed()) {
      counts->setItem(infoHash, BLong(integerOf(counts->getItem(infoHash)) + 1));
    }
  }
  return torrent;
}

void Tracker::expireDownloaders() {
  if (!expiry_) beginExpiry();
  continueExpiry(0);
}

void Tracker::beginExpiry() {
  ExpiryPass& pass = expiry_.emplace();
  pass.started = now();
  // The time of the last pass starts at 1; before the first pass the limit is start-up.
  pass.limit = expiryBegun_ ? timers_.lastExpiry : startedAt_;
  expiryBegun_ = true;
}

bool Tracker::continueExpiry(std::int64_t budgetMicroseconds) {
  ExpiryPass& pass = *expiry_;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::microseconds(budgetMicroseconds);
  // The pass walks the table's slots from a cursor: a torrent removed since the pass began is
  // not found; one added since (in a free slot or a new one) has nobody to expire.
  while (pass.next < swarms_.slotCount()) {
    const swarm::SwarmTable::Entry entry = swarms_.atSlot(pass.next++);
    if (entry.swarm == nullptr) continue;
    swarm::Swarm* torrent = entry.swarm;
    const std::string_view infoHash = entry.infoHash;  // valid while the torrent is
    bool lost = false;
    for (std::size_t p = 0; p < torrent->flatCount();) {
      const swarm::PeerRecord& record = torrent->record(p);
      if (!record.has(swarm::kTimed) || record.lastAnnounce >= pass.limit) {
        ++p;
        continue;
      }
      removePeer(infoHash, *torrent, static_cast<std::ptrdiff_t>(p), record.id());
      lost = true;
    }
    for (auto odd = torrent->odd().begin(); odd != torrent->odd().end();) {
      if (!odd->second.timed || odd->second.lastAnnounce >= pass.limit) {
        ++odd;
        continue;
      }
      figures_.leave(infoHash, peerShareOf(odd->second.value));
      odd = torrent->odd().erase(odd);
      lost = true;
    }
    if (lost) {
      torrent->shrink();
      torrent->releaseReplyCaches();
      pass.noteChanged(infoHash);
    }
    // A torrent left without peers goes, unless dead torrents are kept.
    if (!settings_.keepDead && torrent->isEmpty() && torrent->other().isNone()) {
      figures_.erase(infoHash);
      swarms_.erase(std::string(infoHash));
    }
    if (budgetMicroseconds > 0 && (pass.next & 3) == 0 &&
        std::chrono::steady_clock::now() > deadline) {
      return false;
    }
  }
  // The end of the pass starts the unique-peer recount: in an update of its own when this one
  // has used its time.
  if (budgetMicroseconds > 0 && std::chrono::steady_clock::now() >
                                    deadline - std::chrono::microseconds(budgetMicroseconds / 2)) {
    return false;
  }
  finishExpiry();
  return true;
}

void Tracker::finishExpiry() {
  ExpiryPass pass = std::move(*expiry_);
  expiry_.reset();
  // A recount still running is not waited for: the next follows once it is taken.
  if (recountingUniquePeers()) {
    uniqueRecountWanted_ = true;
  } else {
    recountUniquePeers();
  }
  timers_.lastExpiry = pass.started;
  // A list cache holds entries of the peers it was filled from: those of torrents that lost
  // peers or are gone go, so that the caches stay within a small multiple of the live peers.
  // (The compact caches of those torrents went as the pass found them.)
  if (!peerListCache_.isEmpty()) {
    std::vector<std::string_view> changed;
    changed.reserve(pass.changedEnds.size());
    std::uint32_t begin = 0;
    for (const std::uint32_t end : pass.changedEnds) {
      changed.push_back(std::string_view(pass.changed).substr(begin, end - begin));
      begin = end;
    }
    std::sort(changed.begin(), changed.end());
    BDict kept;
    for (std::size_t c = 0; c < peerListCache_.size(); ++c) {
      const std::string_view key = peerListCache_.keyAt(c);
      const swarm::Swarm* torrent = swarms_.find(key);
      if (torrent == nullptr || !torrent->other().isNone() ||
          std::binary_search(changed.begin(), changed.end(), key)) {
        continue;
      }
      kept.setItem(key, std::move(peerListCache_.valueAt(c)));
    }
    peerListCache_ = std::move(kept);
  }
  // What the expired peers held goes back to the system, at the next update: the allocator's
  // walk over its free memory is the longest step of a pass that expired many peers.
  if (!pass.changedEnds.empty()) {
    releasePending_ = true;
    // What a background writer still shares goes when it finishes: released again then.
    releaseAfterBackground_ = saving() || uniqueRebuild_ != nullptr || dumper_.running() ||
                              capture_ != nullptr || !waitingCaptures_.empty();
  }
}

void Tracker::applyRemoteAnnounce(const BDict& announce) {
  // The dictionary's fields as a request; what it lacks stays missing and the request's checks
  // refuse it. "ip" is the dictionary's own need: a link announce names its peer's address.
  const BValue* infoHashValue = announce.getItem("info_hash");
  const BValue* peerId = announce.getItem("peer_id");
  const BValue* ip = announce.getItem("ip");
  if (infoHashValue == nullptr || ip == nullptr || peerId == nullptr || peerId->length() != 20) {
    ++counters_.linkAnnouncesReceived;
    return;
  }
  const std::string infoHash = infoHashValue->toString();
  const std::string peerIdText = peerId->toString();
  const std::string address = ip->toString();
  AnnounceRequest request;
  request.hasInfoHash = true;
  request.infoHash = infoHash;
  request.hasPeerId = true;
  request.peerId = peerIdText;
  request.clientAddress = address;
  request.event = announceEventOf(announce.getItem("event"));
  request.port = AnnounceNumber::of(announce.getItem("port"));
  request.uploaded = AnnounceNumber::of(announce.getItem("uploaded"));
  request.downloaded = AnnounceNumber::of(announce.getItem("downloaded"));
  request.left = AnnounceNumber::of(announce.getItem("left"));
  applyRemoteAnnounce(request);
}

void Tracker::applyRemoteAnnounce(const AnnounceRequest& request) {
  ++counters_.linkAnnouncesReceived;
  if (!request.hasInfoHash || !isAllowedHash(request.infoHash)) return;
  if (request.event == AnnounceEvent::kInvalid) return;
  if (!request.port.present() || !request.uploaded.present() || !request.downloaded.present()) {
    return;
  }
  if (!request.left.present() && request.event != AnnounceEvent::kStopped) return;
  if (!request.hasPeerId || request.peerId.size() != 20) return;
  updatePeer(request, true);
}

void Tracker::setCompletedCount(std::string_view infoHash, std::int64_t count) {
  if (BDict* counts = completed()) counts->setItem(infoHash, BLong(count));
}

}  // namespace ostrel
