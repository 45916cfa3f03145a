// "/announce": the checks of a request, the peer table update, peer selection from the reply
// caches, the expiry of silent peers, and announces that arrive over the tracker link.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "bencode/bcodec.hpp"
#include "core/log.hpp"
#include "platform/random.hpp"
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

// Swaps two compact entries as whole words.
void swapEntries(CompactEntry& a, CompactEntry& b) {
  static_assert(sizeof(CompactEntry) == sizeof(std::uint64_t));
  std::uint64_t left;
  std::uint64_t right;
  std::memcpy(&left, &a, sizeof(left));
  std::memcpy(&right, &b, sizeof(right));
  std::memcpy(static_cast<void*>(&a), &right, sizeof(right));
  std::memcpy(static_cast<void*>(&b), &left, sizeof(left));
}

}  // namespace

void Tracker::serveAnnounce(HttpResponse& response, std::string_view requestAddress,
                            const BDict& params) {
  const BValue* infoHashValue = params.getItem("info_hash");
  if (infoHashValue == nullptr) return setFailure(response, "info hash missing");
  // Views into `params`, which nothing changes while the request is served.
  const std::string infoHashText = infoHashValue->isString() ? "" : infoHashValue->toString();
  const std::string_view infoHash =
      infoHashValue->isString() ? infoHashValue->bytes() : std::string_view(infoHashText);
  if (!isAllowedHash(infoHash)) {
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
  const std::string peerIdText = peerIdValue->isString() ? "" : peerIdValue->toString();
  const std::string_view peerId =
      peerIdValue->isString() ? peerIdValue->bytes() : std::string_view(peerIdText);

  bool compact = false;
  if (const BValue* asked = params.getItem("compact");
      asked != nullptr && asked->toString() == "1") {
    ++counters_.compactAnnounces;
    compact = settings_.enableCompactMode;
  }

  // A hybrid torrent is marked global under its primary hash; both its swarms are shared.
  const bool toLink =
      link_ && (!globalTorrents_ || globalTorrents_->getItem(primaryHashOf(infoHash)) != nullptr);
  if (toLink || acceptedHook_) {
    BDict forwarded;
    forwarded.setItem("info_hash", BString(infoHash));
    forwarded.setItem("ip", BString(clientAddress));
    for (const char* key : {"port", "uploaded", "downloaded", "left"}) {
      if (const BValue* value = params.getItem(key)) forwarded.setItem(key, value->copy());
    }
    forwarded.setItem("peer_id", BString(peerId));
    if (eventValue != nullptr) forwarded.setItem("event", BString(event));
    if (toLink) {
      ++counters_.linkAnnouncesSent;
      link_->sendAnnounce(encode(forwarded));
    }
    if (acceptedHook_) acceptedHook_(std::move(forwarded));
  }

  const std::int64_t wanted = replySize(params, settings_);
  updatePeer(params, peerId, infoHash, event, clientAddress, false);

  if (compact) {
    // The encoding of {"interval": ..., "peers": <compact bytes>}, written directly: the same
    // bytes encode() gives, without building the dictionary.
    response.status = "200 OK";
    response.headers.setItem("Content-Type", "text/plain");
    std::string& body = response.body;
    body.assign("d8:intervali")
        .append(std::to_string(settings_.announceInterval))
        .append("e5:peers");
    takeCompactPeers(infoHash, wanted, body);
    body.push_back('e');
    return;
  }
  BDict reply;
  reply.setItem("interval", BLong(settings_.announceInterval));
  {
    BValue* cacheValue = peerListCache_.getItem(infoHash);
    if (cacheValue == nullptr || !cacheValue->isList()) {
      cacheValue = &peerListCache_.setItem(infoHash, BList());
    }
    BList& cache = *cacheValue->asList();
    if (cache.size() < static_cast<std::uint64_t>(wanted)) refillCache(cache, infoHash);
    reply.setItem("peers", takeListPeers(cache, wanted, params.getItem("no_peer_id") != nullptr));
  }
  setTrackerReply(response, reply);
}

void Tracker::refillCache(BList& cache, std::string_view infoHash) {
  const BDict* records = peers().getDict(infoHash);
  if (records == nullptr) return;
  cache.reserve(cache.size() + records->size());
  for (std::size_t i = 0; i < records->size(); ++i) {
    const BDict* record = records->valueAt(i).asDict();
    if (record == nullptr) continue;
    BDict entry;
    entry.setItem("peer id", BString(records->keyAt(i)));
    if (const BString* ip = record->getString("ip")) entry.setItem("ip", BString(ip->view()));
    std::int64_t port = 0;
    const BValue* portValue = record->getItem("port");
    if (portValue != nullptr && portValue->getInteger(port)) entry.setItem("port", BLong(port));
    cache.addItem(std::move(entry));
  }
  cache.shuffle();
}

void Tracker::notePoolChange(std::string_view infoHash, const BDict& record,
                             std::size_t recordsBefore, bool added) {
  CompactTorrent* torrent = compact_.find(infoHash);
  if (torrent == nullptr) return;
  CompactPool& pool = torrent->pool;
  if (pool.records != recordsBefore) {
    pool.records = CompactPool::kOutOfStep;  // rebuilt at the next refill
  } else if (added) {
    pool.add(record);
  } else {
    pool.remove(record);
  }
}

// Compact mode: the torrent's cache is refilled from its pool when it holds fewer entries than
// the reply wants, the whole cache shuffled, and the reply takes the first entries.
void Tracker::takeCompactPeers(std::string_view infoHash, std::int64_t wanted, std::string& out) {
  CompactTorrent& torrent = compact_.ensure(infoHash);
  std::vector<CompactEntry>& cache = torrent.cache;
  if (cache.size() < static_cast<std::uint64_t>(wanted)) {
    const BDict& torrents = peers();
    const std::ptrdiff_t found = torrents.indexOf(infoHash, torrent.peersHint);
    if (const BDict* records =
            found < 0 ? nullptr : torrents.valueAt(static_cast<std::size_t>(found)).asDict()) {
      if (torrent.pool.records != records->size()) torrent.pool.rebuild(*records);
      cache.insert(cache.end(), torrent.pool.entries.begin(), torrent.pool.entries.end());
      for (std::size_t i = 1; i < cache.size(); ++i) {
        swapEntries(cache[i], cache[platform::randomBelow(i + 1)]);
      }
    }
  }
  const std::size_t taken = static_cast<std::size_t>(std::min<std::int64_t>(wanted, cache.size()));
  std::size_t length = 0;
  for (std::size_t i = 0; i < taken; ++i) length += cache[i].length;
  // Appended as an encoded string: its length, ":", the entries (room for the byte that closes
  // the reply as well).
  out.reserve(out.size() + 24 + length);
  out.append(std::to_string(length)).push_back(':');
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < taken; ++i) out.append(cache[i].view());
  const std::size_t written = out.size() - start;
  cache.erase(cache.begin(), cache.begin() + static_cast<std::ptrdiff_t>(taken));
  if (written != 6 * taken) {
    logDebug("Tracker COMPACT MODE - invalid compact string length (%d should be %d)\n",
             static_cast<int>(written), static_cast<int>(6 * taken));
  }
}

std::size_t Tracker::compactCacheSize(std::string_view infoHash) const {
  const CompactTorrent* found = compact_.find(infoHash);
  return found == nullptr ? 0 : found->cache.size();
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

// The dictionary stored under `key`, made empty first when the key is absent or holds another
// kind; `hint` as for BDict::indexOf. `index` receives its position.
BDict& dictAt(BDict& table, std::string_view key, std::size_t hint, std::size_t& index) {
  std::ptrdiff_t found = table.indexOf(key, hint);
  if (found < 0 || !table.valueAt(static_cast<std::size_t>(found)).isDict()) {
    table.setItem(key, BDict());
    found = table.indexOf(key);
  }
  index = static_cast<std::size_t>(found);
  return *table.valueAt(index).asDict();
}

}  // namespace

void Tracker::updatePeer(const BDict& params, std::string_view peerId, std::string_view infoHash,
                         std::string_view event, std::string_view clientAddress, bool remote) {
  // The timeouts hold the same torrents and peers as the peer table, mostly at the same
  // positions: each position found in the peer table is tried first in the timeouts.
  // The torrent's compact side keeps where it was last found in the peer table.
  CompactTorrent& side = compact_.ensure(infoHash);
  std::size_t torrent = 0;
  BDict& records = dictAt(peers(), infoHash, side.peersHint, torrent);
  side.peersHint = torrent;
  const std::ptrdiff_t peer = records.indexOf(peerId);
  if (event == kStopped) {
    const BDict* record =
        peer < 0 ? nullptr : records.valueAt(static_cast<std::size_t>(peer)).asDict();
    const BString* ip = record == nullptr ? nullptr : record->getString("ip");
    if (ip == nullptr || ip->view() != clientAddress) return;
    notePoolChange(infoHash, *record, records.size(), false);
    figures_.leave(infoHash, &records.valueAt(static_cast<std::size_t>(peer)));
    records.eraseAt(static_cast<std::size_t>(peer));
    std::size_t ignored = 0;
    dictAt(timeouts_, infoHash, torrent, ignored).delItem(peerId);
    if (settings_.countUniquePeers) removeUniquePeer(clientAddress);
    return;
  }
  auto copyOf = [&params](const char* key) {
    const BValue* value = params.getItem(key);
    return value == nullptr ? BValue() : value->copy();
  };
  BDict* record = peer < 0 ? nullptr : records.valueAt(static_cast<std::size_t>(peer)).asDict();
  if (record != nullptr) {
    const PeerShare shareBefore = peerShareOf(*record);
    record->setItem("uploaded", copyOf("uploaded"));
    record->setItem("downloaded", copyOf("downloaded"));
    record->setItem("left", copyOf("left"));
    figures_.change(infoHash, shareBefore, peerShareOfLeft(params.getItem("left")));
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
    fresh.pack();
    notePoolChange(infoHash, fresh, records.size(), true);
    figures_.enter(infoHash, peerShareOfLeft(params.getItem("left")), peer < 0);
    records.setItem(peerId, std::move(fresh));
    if (settings_.countUniquePeers) addUniquePeer(clientAddress);
  }
  std::size_t ignored = 0;
  BDict& times = dictAt(timeouts_, infoHash, torrent, ignored);
  const std::ptrdiff_t time =
      times.indexOf(peerId, peer < 0 ? BDict::kNoHint : static_cast<std::size_t>(peer));
  if (time >= 0) {
    times.valueAt(static_cast<std::size_t>(time)) = BLong(now());
  } else {
    times.setItem(peerId, BLong(now()));
  }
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
      if (records != nullptr) figures_.leave(infoHash, records->getItem(times->keyAt(p)));
      if (records != nullptr) records->delItem(times->keyAt(p));
      times->eraseAt(p);
      changed.emplace(infoHash);
    }
  }
  for (const std::string& infoHash : changed) compact_.erase(infoHash);
  countUniquePeers();
  timers_.lastExpiry = now();
  if (!settings_.keepDead) removeDeadTorrents();
  // A cache holds entries of the peers it was filled from: drop those of torrents that lost peers
  // or are gone, so that the caches stay within a small multiple of the live peers.
  for (std::size_t c = 0; c < peerListCache_.size();) {
    const std::string key(peerListCache_.keyAt(c));
    if (changed.count(key) != 0 || torrents.getDict(key) == nullptr) {
      peerListCache_.eraseAt(c);
    } else {
      ++c;
    }
  }
  compact_.eraseIf(
      [&torrents](std::string_view infoHash) { return torrents.getDict(infoHash) == nullptr; });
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
    figures_.erase(torrents.keyAt(t));
    compact_.erase(torrents.keyAt(t));
    torrents.eraseAt(t);
  }
}

void Tracker::applyRemoteAnnounce(const BDict& announce) {
  ++counters_.linkAnnouncesReceived;
  const BValue* infoHashValue = announce.getItem("info_hash");
  if (infoHashValue == nullptr) return;
  const std::string infoHash = infoHashValue->toString();
  if (!isAllowedHash(infoHash)) return;
  const BValue* eventValue = announce.getItem("event");
  const std::string event = textOf(eventValue);
  if (eventValue != nullptr && !isKnownEvent(event)) return;
  for (const char* key : {"ip", "port", "uploaded", "downloaded"}) {
    if (announce.getItem(key) == nullptr) return;
  }
  // As at serveAnnounce, a stopped event needs no "left", so that a stop forwarded without one
  // still removes the peer here.
  if (announce.getItem("left") == nullptr && event != kStopped) return;
  const BValue* peerId = announce.getItem("peer_id");
  if (peerId == nullptr || peerId->length() != 20) return;
  updatePeer(announce, peerId->toString(), infoHash, event, textOf(announce.getItem("ip")), true);
}

void Tracker::setCompletedCount(std::string_view infoHash, std::int64_t count) {
  if (BDict* counts = completed()) counts->setItem(infoHash, BLong(count));
}

}  // namespace ostrel
