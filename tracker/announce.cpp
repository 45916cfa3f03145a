// "/announce": the checks of a request, the peer table update, peer selection from the reply
// caches, the expiry of silent peers, and announces that arrive over the tracker link.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bencode/bcodec.hpp"
#include "core/log.hpp"
#include "platform/random.hpp"
#include "swarm/peer_value.hpp"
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
  swarm::Swarm& torrent = updatePeer(params, peerId, infoHash, event, clientAddress, false);

  if (compact) {
    // The encoding of {"interval": ..., "peers": <compact bytes>}, written directly: the same
    // bytes encode() gives, without building the dictionary.
    response.status = "200 OK";
    response.headers.setItem("Content-Type", "text/plain");
    std::string& body = response.body;
    body.assign("d8:intervali")
        .append(std::to_string(settings_.announceInterval))
        .append("e5:peers");
    takeCompactPeers(torrent, wanted, body);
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
    if (cache.size() < static_cast<std::uint64_t>(wanted)) refillCache(cache, torrent);
    reply.setItem("peers", takeListPeers(cache, wanted, params.getItem("no_peer_id") != nullptr));
  }
  setTrackerReply(response, reply);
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

// Compact mode: the torrent's cache is refilled from its swarm's compact entries when it holds
// fewer entries than the reply wants, the whole cache shuffled, and the reply takes the first
// entries.
void Tracker::takeCompactPeers(swarm::Swarm& swarm, std::int64_t wanted, std::string& out) {
  std::vector<CompactEntry>& cache = swarm.replyCache();
  if (cache.size() < static_cast<std::uint64_t>(wanted)) {
    const swarm::Swarm* torrent = &swarm;
    if (torrent->other().isNone()) {
      torrent->appendCompactEntries(cache);
      CompactEntry entry;
      for (const auto& peer : torrent->odd()) {
        const BDict* record = peer.second.value.asDict();
        if (record != nullptr && compactEntryOf(*record, entry)) cache.push_back(entry);
      }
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

// The integer of a parameter and whether it is 32-bit; false for any other kind or none.
bool integerParam(const BValue* value, std::int64_t& number, bool& narrow) {
  if (value == nullptr) return false;
  if (const BLong* wide = value->asLong()) {
    number = wide->getValue();
    narrow = false;
    return true;
  }
  if (const BInt* small = value->asInt()) {
    number = small->getValue();
    narrow = true;
    return true;
  }
  return false;
}

// Sets a counter of a flat record from a parameter; false when the parameter is no integer.
bool setCounter(swarm::PeerRecord& record, const BValue* value,
                std::int64_t swarm::PeerRecord::*member, swarm::PeerFlag narrowFlag) {
  std::int64_t number = 0;
  bool narrow = false;
  if (!integerParam(value, number, narrow)) return false;
  record.*member = number;
  record.set(narrowFlag, narrow);
  return true;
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

swarm::Swarm& Tracker::updatePeer(const BDict& params, std::string_view peerId,
                                  std::string_view infoHash, std::string_view event,
                                  std::string_view clientAddress, bool remote) {
  // An entry that is no dictionary of peers (read from a state file) gives way to one.
  swarm::Swarm& torrent = swarms_.ensure(infoHash);
  if (!torrent.other().isNone()) torrent.other() = BValue();
  const std::ptrdiff_t flat = torrent.find(peerId);
  auto odd = flat >= 0 ? torrent.odd().end() : torrent.odd().find(peerId);
  const bool known = flat >= 0 || odd != torrent.odd().end();
  swarm::AddressText buffer;
  if (event == kStopped) {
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
  const BValue* uploaded = params.getItem("uploaded");
  const BValue* downloaded = params.getItem("downloaded");
  const BValue* left = params.getItem("left");
  auto copyOf = [](const BValue* value) { return value == nullptr ? BValue() : value->copy(); };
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
      figures_.change(infoHash, shareBefore, peerShareOfLeft(left));
    }
  } else if (known && odd->second.value.isDict()) {
    BDict& record = *odd->second.value.asDict();
    const PeerShare shareBefore = peerShareOf(record);
    record.setItem("uploaded", copyOf(uploaded));
    record.setItem("downloaded", copyOf(downloaded));
    record.setItem("left", copyOf(left));
    odd->second.timed = true;
    odd->second.lastAnnounce = time;
    figures_.change(infoHash, shareBefore, peerShareOfLeft(left));
  } else {
    // A new peer (or one whose entry was no record, which the new record replaces).
    if (known) torrent.odd().erase(odd);
    swarm::PeerRecord fresh;
    fresh.connected = shortTime;
    fresh.lastAnnounce = shortTime;
    fresh.set(swarm::kTimed, true);
    fresh.set(swarm::kHop, remote);
    std::int64_t port = 0;
    bool narrowPort = false;
    const bool fits =
        peerId.size() == swarm::kPeerIdLength && time == shortTime &&
        integerParam(params.getItem("port"), port, narrowPort) && port >= 0 && port <= 0xffff &&
        setCounter(fresh, uploaded, &swarm::PeerRecord::uploaded, swarm::kNarrowUploaded) &&
        setCounter(fresh, downloaded, &swarm::PeerRecord::downloaded, swarm::kNarrowDownloaded) &&
        setCounter(fresh, left, &swarm::PeerRecord::left, swarm::kNarrowLeft);
    if (fits) {
      std::memcpy(fresh.peerId.data(), peerId.data(), swarm::kPeerIdLength);
      fresh.port = static_cast<std::uint16_t>(port);
      fresh.set(swarm::kNarrowPort, narrowPort);
      torrent.add(fresh, clientAddress);
    } else {
      BDict value;
      value.reserve(remote ? 7 : 6);
      value.setItem("connected", BLong(time));
      value.setItem("downloaded", copyOf(downloaded));
      if (remote) value.setItem("hop", BLong(0));
      value.setItem("ip", BString(clientAddress));
      value.setItem("left", copyOf(left));
      value.setItem("port", copyOf(params.getItem("port")));
      value.setItem("uploaded", copyOf(uploaded));
      value.pack();
      swarm::OddPeer& peer = torrent.odd()[std::string(peerId)];
      peer.value = std::move(value);
      peer.timed = true;
      peer.lastAnnounce = time;
    }
    figures_.enter(infoHash, peerShareOfLeft(left), !known);
    if (settings_.countUniquePeers) addUniquePeer(clientAddress);
  }
  if (event == kCompleted) {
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
  pass.limit = timers_.lastExpiry;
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
      torrent->replyCache().clear();
      torrent->replyCache().shrink_to_fit();
      pass.changed.emplace_back(infoHash);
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
    std::vector<std::string>& changed = pass.changed;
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
  if (!pass.changed.empty()) {
    releasePending_ = true;
    // What a background writer still shares goes when it finishes: released again then.
    releaseAfterBackground_ = saving() || uniqueRebuild_ != nullptr || dumper_.running() ||
                              capture_ != nullptr || !waitingCaptures_.empty();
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
