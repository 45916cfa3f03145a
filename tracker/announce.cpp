// "/announce": the checks of a request, the peer table update, peer selection from the reply
// caches, the expiry of silent peers, and announces that arrive over the tracker link.
#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "bencode/bcodec.hpp"
#include "core/log.hpp"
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

bool isKnownEvent(std::string_view event) {
  return event == kStarted || event == kCompleted || event == kStopped;
}

bool isDottedDigits(std::string_view text) {
  return text.find_first_not_of("1234567890.") == std::string_view::npos;
}

std::int64_t integerOf(const BValue* value) {
  std::int64_t number = 0;
  if (value != nullptr) value->getInteger(number);
  return number;
}

// The text of a parameter: the bytes of a string, the decimal text of a number.
std::string textOf(const BValue* value) {
  return value == nullptr ? std::string() : value->toString();
}

// Six bytes: the four parts of the dotted address (each read as a decimal number, low 8 bits),
// then the port's low 16 bits, high byte first. Empty when the address has fewer than three dots.
BString compactEntry(std::string_view address, std::int64_t port) {
  char bytes[6];
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    std::size_t dot = part < 3 ? address.find('.', start) : address.size();
    if (dot == std::string_view::npos) return BString("");
    std::string piece(address.substr(start, dot - start));
    bytes[part] = static_cast<char>(std::atoi(piece.c_str()) & 0xff);
    start = dot + 1;
  }
  bytes[4] = static_cast<char>((port >> 8) & 0xff);
  bytes[5] = static_cast<char>(port & 0xff);
  return BString(std::string_view(bytes, 6));
}

// The number of peers a reply may hold: num_want (or numwant, as real clients send it), else
// response_size; never above max_give and never below 0.
std::int64_t replySize(const BDict& params, const TrackerSettings& settings) {
  std::int64_t wanted = settings.responseSize;
  const BValue* asked = params.getItem("num_want");
  if (asked == nullptr || !asked->isInt()) asked = params.getItem("numwant");
  if (asked != nullptr && asked->isInt()) wanted = asked->asInt()->getValue();
  if (settings.maxGive < wanted) wanted = settings.maxGive;
  return std::max<std::int64_t>(wanted, 0);
}

}  // namespace

void Tracker::serveAnnounce(HttpResponse& response, std::string_view requestAddress,
                            const BDict& params) {
  const BValue* infoHashValue = params.getItem("info_hash");
  if (infoHashValue == nullptr) return setFailure(response, "info hash missing");
  const std::string infoHash = infoHashValue->toString();
  if (allowedTorrents_ && allowedTorrents_->getItem(infoHash) == nullptr) {
    return setFailure(response, "requested download is not authorized for use with this tracker");
  }
  ++counters_.announces;

  std::string clientAddress(requestAddress);
  if (const BValue* ip = params.getItem("ip"); ip != nullptr && isDottedDigits(ip->toString())) {
    clientAddress = ip->toString();
  }
  const BValue* eventValue = params.getItem("event");
  const std::string event = textOf(eventValue);
  if (eventValue != nullptr && !isKnownEvent(event)) return setFailure(response, "invalid event");
  if (params.getItem("port") == nullptr) return setFailure(response, "port missing");
  const BValue* uploaded = params.getItem("uploaded");
  if (uploaded == nullptr) return setFailure(response, "uploaded missing");
  if (integerOf(uploaded) < 0) return setFailure(response, "Amount reported uploaded is invaild");
  const BValue* downloaded = params.getItem("downloaded");
  if (downloaded == nullptr) return setFailure(response, "downloaded missing");
  if (integerOf(downloaded) < 0) {
    return setFailure(response, "Amount reported downloaded is invaild");
  }
  // A stopped event needs no "left": some clients leave it out, and refusing it would keep
  // handing out a peer that has gone.
  if (params.getItem("left") == nullptr && event != kStopped) {
    return setFailure(response, "left missing");
  }
  const BValue* peerIdValue = params.getItem("peer_id");
  if (peerIdValue == nullptr) return setFailure(response, "peer id missing");
  if (peerIdValue->length() != 20) return setFailure(response, "peer id not of length 20");
  const std::string peerId = peerIdValue->toString();

  bool compact = false;
  if (const BValue* asked = params.getItem("compact");
      asked != nullptr && asked->toString() == "1") {
    ++counters_.compactAnnounces;
    compact = settings_.enableCompactMode;
  }

  if (link_ && (!globalTorrents_ || globalTorrents_->getItem(infoHash) != nullptr)) {
    BDict forwarded;
    forwarded.setItem("info_hash", BString(infoHash));
    forwarded.setItem("ip", BString(clientAddress));
    for (const char* key : {"port", "uploaded", "downloaded", "left"}) {
      if (const BValue* value = params.getItem(key)) forwarded.setItem(key, value->copy());
    }
    forwarded.setItem("peer_id", BString(peerId));
    if (eventValue != nullptr) forwarded.setItem("event", BString(event));
    ++counters_.linkAnnouncesSent;
    link_->sendAnnounce(encode(forwarded));
  }

  const std::int64_t wanted = replySize(params, settings_);
  updatePeer(params, peerId, infoHash, event, clientAddress, false);

  BDict reply;
  reply.setItem("interval", BLong(settings_.announceInterval));
  BDict& caches = compact ? compactCache_ : peerListCache_;
  BValue* cacheValue = caches.getItem(infoHash);
  if (cacheValue == nullptr || !cacheValue->isList())
    cacheValue = &caches.setItem(infoHash, BList());
  BList& cache = *cacheValue->asList();
  if (cache.size() < static_cast<std::uint64_t>(wanted)) refillCache(cache, infoHash, compact);
  if (compact) {
    reply.setItem("peers", takeCompactPeers(cache, wanted));
  } else {
    reply.setItem("peers", takeListPeers(cache, wanted, params.getItem("no_peer_id") != nullptr));
  }
  setTrackerReply(response, reply);
}

void Tracker::refillCache(BList& cache, std::string_view infoHash, bool compact) {
  const BDict* records = peers().getDict(infoHash);
  if (records == nullptr) return;
  cache.reserve(cache.size() + records->size());
  for (std::size_t i = 0; i < records->size(); ++i) {
    const BDict* record = records->valueAt(i).asDict();
    if (record == nullptr) continue;
    const BString* ip = record->getString("ip");
    const BValue* port = record->getItem("port");
    std::int64_t portNumber = 0;
    const bool integerPort = port != nullptr && port->getInteger(portNumber);
    if (compact) {
      if (ip != nullptr && integerPort) cache.addItem(compactEntry(ip->view(), portNumber));
      continue;
    }
    BDict entry;
    entry.setItem("peer id", BString(records->keyAt(i)));
    if (ip != nullptr) entry.setItem("ip", BString(ip->view()));
    if (integerPort) entry.setItem("port", BLong(portNumber));
    cache.addItem(std::move(entry));
  }
  cache.shuffle();
}

BString Tracker::takeCompactPeers(BList& cache, std::int64_t wanted) {
  std::string bytes;
  std::size_t taken = 0;
  std::size_t index = 0;
  for (; index < cache.size(); ++index) {
    const BValue& entry = cache[index];
    if (!entry.isString()) continue;
    if (static_cast<std::int64_t>(taken) >= wanted) break;
    bytes.append(entry.bytes());
    ++taken;
  }
  // Every entry up to the stop is a string (the cache holds nothing else), so the taken ones are
  // exactly the first ones.
  cache.erase(0, index);
  if (bytes.size() != 6 * taken) {
    logDebug("Tracker COMPACT MODE - invalid compact string length (%d should be %d)\n",
             static_cast<int>(bytes.size()), static_cast<int>(6 * taken));
  }
  return BString(bytes);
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

void Tracker::updatePeer(const BDict& params, std::string_view peerId, std::string_view infoHash,
                         std::string_view event, std::string_view clientAddress, bool remote) {
  BDict& records = peers().ensureDict(infoHash);
  if (event == kStopped) {
    const BDict* record = records.getDict(peerId);
    const BString* ip = record == nullptr ? nullptr : record->getString("ip");
    if (ip == nullptr || ip->view() != clientAddress) return;
    records.delItem(peerId);
    timeouts_.ensureDict(infoHash).delItem(peerId);
    if (settings_.countUniquePeers) removeUniquePeer(clientAddress);
    return;
  }
  auto copyOf = [&params](const char* key) {
    const BValue* value = params.getItem(key);
    return value == nullptr ? BValue() : value->copy();
  };
  if (BDict* record = records.getDict(peerId)) {
    record->setItem("uploaded", copyOf("uploaded"));
    record->setItem("downloaded", copyOf("downloaded"));
    record->setItem("left", copyOf("left"));
  } else {
    BDict fresh;
    fresh.reserve(remote ? 7 : 6);
    fresh.setItem("connected", BLong(now()));
    fresh.setItem("downloaded", copyOf("downloaded"));
    if (remote) fresh.setItem("hop", BLong(0));
    fresh.setItem("ip", BString(clientAddress));
    fresh.setItem("left", copyOf("left"));
    fresh.setItem("port", copyOf("port"));
    fresh.setItem("uploaded", copyOf("uploaded"));
    records.setItem(peerId, std::move(fresh));
    if (settings_.countUniquePeers) addUniquePeer(clientAddress);
  }
  timeouts_.ensureDict(infoHash).setItem(peerId, BLong(now()));
  if (event == kCompleted) {
    if (BDict* counts = completed()) {
      counts->setItem(infoHash, BLong(integerOf(counts->getItem(infoHash)) + 1));
    }
  }
}

void Tracker::expireDownloaders() {
  BDict& torrents = peers();
  std::unordered_set<std::string> changed;
  for (std::size_t t = 0; t < timeouts_.size(); ++t) {
    BDict* times = timeouts_.valueAt(t).asDict();
    if (times == nullptr) continue;
    const std::string_view infoHash = timeouts_.keyAt(t);
    BDict* records = torrents.getDict(infoHash);
    for (std::size_t p = 0; p < times->size();) {
      std::int64_t last = 0;
      if (!times->valueAt(p).getInteger(last) || last >= timers_.lastExpiry) {
        ++p;
        continue;
      }
      if (records != nullptr) records->delItem(times->keyAt(p));
      times->eraseAt(p);
      changed.emplace(infoHash);
    }
  }
  countUniquePeers();
  timers_.lastExpiry = now();
  if (!settings_.keepDead) removeDeadTorrents();
  // A cache holds entries of the peers it was filled from: drop those of torrents that lost peers
  // or are gone, so that the caches stay within a small multiple of the live peers.
  for (BDict* caches : {&compactCache_, &peerListCache_}) {
    for (std::size_t c = 0; c < caches->size();) {
      const std::string key(caches->keyAt(c));
      if (changed.count(key) != 0 || torrents.getDict(key) == nullptr) {
        caches->eraseAt(c);
      } else {
        ++c;
      }
    }
  }
}

void Tracker::removeDeadTorrents() {
  BDict& torrents = peers();
  for (std::size_t t = 0; t < torrents.size();) {
    const BDict* records = torrents.valueAt(t).asDict();
    if (records == nullptr || !records->isEmpty()) {
      ++t;
      continue;
    }
    timeouts_.delItem(torrents.keyAt(t));
    torrents.eraseAt(t);
  }
}

void Tracker::applyRemoteAnnounce(const BDict& announce) {
  ++counters_.linkAnnouncesReceived;
  const BValue* infoHashValue = announce.getItem("info_hash");
  if (infoHashValue == nullptr) return;
  const std::string infoHash = infoHashValue->toString();
  if (allowedTorrents_ && allowedTorrents_->getItem(infoHash) == nullptr) return;
  const BValue* eventValue = announce.getItem("event");
  const std::string event = textOf(eventValue);
  if (eventValue != nullptr && !isKnownEvent(event)) return;
  for (const char* key : {"ip", "port", "uploaded", "downloaded", "left"}) {
    if (announce.getItem(key) == nullptr) return;
  }
  const BValue* peerId = announce.getItem("peer_id");
  if (peerId == nullptr || peerId->length() != 20) return;
  updatePeer(announce, peerId->toString(), infoHash, event, textOf(announce.getItem("ip")), true);
}

}  // namespace ostrel
