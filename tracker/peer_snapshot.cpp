/*
 * Takes a snapshot of the swarm table and later turns it into the bencoded bytes of the peer state
 * file. snapshotOf hands the torrents to addToSnapshot, which shares their flat records and copies
 * the rest, so encoding reads the snapshot and not the live table. encodeStateFile sorts the
 * torrents, flags those that go under "peers2" and has appendEncodedTable write each table.
 * releaseSnapshot comes last, since it leaves the snapshot empty.
 */
#include "tracker/peer_snapshot.hpp"

#include <algorithm>

#include "bencode/bcodec.hpp"
#include "platform/memory.hpp"
#include "swarm/peer_value.hpp"

namespace ostrel {

namespace {

// A bencoded string is its length in bytes, a colon and the bytes: "peers" becomes "5:peers".
void appendKey(std::string& out, std::string_view key) {
  out.append(std::to_string(key.size())).push_back(':');
  out.append(key);
}

}  // namespace

PeerTableSnapshot snapshotOf(const swarm::SwarmTable& table) {
  PeerTableSnapshot snapshot;
  snapshot.torrents.reserve(table.size());
  std::size_t keyBytes = 0;
  table.forEach(
      [&keyBytes](std::string_view infoHash, const swarm::Swarm&) { keyBytes += infoHash.size(); });
  snapshot.keys.reserve(keyBytes);
  table.forEach([&snapshot](std::string_view infoHash, const swarm::Swarm& swarm) {
    addToSnapshot(snapshot, infoHash, swarm);
  });
  return snapshot;
}

void addToSnapshot(PeerTableSnapshot& snapshot, std::string_view infoHash,
                   const swarm::Swarm& swarm) {
  PeerTableSnapshot::Torrent& torrent = snapshot.torrents.emplace_back();
  // The offset is taken before the hash is appended. It is an offset and not a view because `keys`
  // may move as it grows.
  torrent.keyAt = static_cast<std::uint32_t>(snapshot.keys.size());
  torrent.keySize = static_cast<std::uint32_t>(infoHash.size());
  snapshot.keys.append(infoHash);
  // `records` stays null here, which is how appendEncodedTable tells such an entry from a swarm.
  if (!swarm.other().isNone()) {
    torrent.other = swarm.other().copy();
    return;
  }
  torrent.records = swarm.share();
  if (swarm.odd().empty()) return;
  torrent.odd.reserve(swarm.odd().size());
  for (const auto& [peerId, peer] : swarm.odd()) {
    torrent.odd.emplace_back(peerId, peer.value.copy());
  }
}

void releaseSnapshot(PeerTableSnapshot& snapshot) {
  // About 4 MB of records a share: the trim after it takes a millisecond or so. Less than a
  // share is left to the main thread's own release after an expiry pass.
  constexpr std::size_t kShareBytes = 4 << 20;
  std::size_t freed = 0;
  for (PeerTableSnapshot::Torrent& torrent : snapshot.torrents) {
    if (torrent.records == nullptr) continue;
    // Held by the snapshot alone: the records go with it.
    if (torrent.records.use_count() == 1) {
      // Records that the live table or another snapshot still holds free nothing here, so they do
      // not count towards the share.
      freed += torrent.records->records.capacity() * sizeof(swarm::PeerRecord);
    }
    torrent.records.reset();
    if (freed >= kShareBytes) {
      platform::releaseFreeMemory();
      freed = 0;
    }
  }
  snapshot = PeerTableSnapshot();
}

void sortSnapshot(PeerTableSnapshot& snapshot) {
  // addToSnapshot leaves this flag alone, so every torrent must be in before the first sort.
  if (snapshot.sorted) return;
  std::sort(snapshot.torrents.begin(), snapshot.torrents.end(),
            [&snapshot](const PeerTableSnapshot::Torrent& a, const PeerTableSnapshot::Torrent& b) {
              return snapshot.infoHash(a) < snapshot.infoHash(b);
            });
  snapshot.sorted = true;
}

void appendEncodedTable(PeerTableSnapshot& snapshot, const std::vector<bool>& second, bool seconds,
                        std::string& out) {
  sortSnapshot(snapshot);
  out.push_back('d');
  std::vector<std::pair<std::string, std::string>> odd;
  for (std::size_t t = 0; t < snapshot.torrents.size(); ++t) {
    // `second` goes by position in the sorted order and needs one flag per torrent, so a caller
    // sorts before it fills the flags.
    if (second[t] != seconds) continue;
    const PeerTableSnapshot::Torrent& torrent = snapshot.torrents[t];
    appendKey(out, snapshot.infoHash(torrent));
    if (torrent.records == nullptr) {
      out.append(encode(torrent.other));
      continue;
    }
    odd.clear();
    for (const auto& [peerId, value] : torrent.odd) odd.emplace_back(peerId, encode(value));
    swarm::appendEncodedPeers(*torrent.records, odd, out);
  }
  out.push_back('e');
}

std::string encodeStateFile(const BDict& rest, PeerTableSnapshot& snapshot,
                            const std::vector<std::string>& secondHashes) {
  sortSnapshot(snapshot);
  std::vector<bool> second(snapshot.torrents.size(), false);
  bool anySecond = false;
  if (!secondHashes.empty()) {
    // The binary search needs ascending hashes, and the caller's list may come in any order.
    std::vector<std::string> hashes = secondHashes;
    std::sort(hashes.begin(), hashes.end());
    for (std::size_t t = 0; t < snapshot.torrents.size(); ++t) {
      const std::string_view infoHash = snapshot.infoHash(snapshot.torrents[t]);
      second[t] = std::binary_search(hashes.begin(), hashes.end(), infoHash);
      anySecond = anySecond || second[t];
    }
  }
  std::string out;
  std::size_t records = 0;
  for (const PeerTableSnapshot::Torrent& torrent : snapshot.torrents) {
    if (torrent.records != nullptr) records += torrent.records->records.size();
  }
  // Only an estimate to spare reallocations: 1000 records in 10 torrents reserve 140000 + 320 + 64
  // = 140384 bytes.
  out.reserve(records * 140 + snapshot.torrents.size() * 32 + 64);
  out.push_back('d');
  bool secondPending = false;
  const auto appendSeconds = [&] {
    appendKey(out, "peers2");
    appendEncodedTable(snapshot, second, true, out);
    secondPending = false;
  };
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string_view key = rest.keyAt(i);
    // Bencoded dictionaries keep their keys ascending, so "peers2" goes in before the first key
    // above it. With "peers" followed by "stats", it is written when the loop reaches "stats".
    if (secondPending && key > std::string_view("peers2")) appendSeconds();
    appendKey(out, key);
    // The value under "peers" in `rest` is ignored, but the key must be there: it alone triggers
    // both tables.
    if (key == "peers") {
      appendEncodedTable(snapshot, second, false, out);
      secondPending = anySecond;
    } else {
      out.append(encode(rest.valueAt(i)));
    }
  }
  // No key after "peers" sorted above "peers2", so the second table closes the dictionary.
  if (secondPending) appendSeconds();
  out.push_back('e');
  return out;
}

}  // namespace ostrel
