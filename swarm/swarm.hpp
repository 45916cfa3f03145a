// The peers of one torrent: fixed-size records in a flat array and an index by peer id; a
// record's address and port are its compact entry. A record that does not fit
// the fixed layout (an odd peer id, a value of another kind, a key more or less) is kept as its
// value, apart from the flat ones.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bencode/bvalue.hpp"
#include "platform/memory.hpp"
#include "swarm/compact_entry.hpp"
#include "swarm/peer_address.hpp"

namespace ostrel::swarm {

inline constexpr std::size_t kPeerIdLength = 20;

enum class AddressFamily : std::uint8_t {
  kIpv4,  // `address` holds the 4 bytes in text order
  kIpv6,  // `address` is a slot of the IPv6 side table
  kText,  // `address` is a slot of the text side table (a host name, a non-canonical text)
};

// Bits of PeerRecord::flags. A "narrow" value was a 32-bit integer (BInt) rather than a 64-bit
// one (BLong); the bencoded form is the same, the readers of the value tree tell them apart.
enum PeerFlag : std::uint8_t {
  kNarrowUploaded = 1u << 0,
  kNarrowDownloaded = 1u << 1,
  kNarrowLeft = 1u << 2,
  kNarrowConnected = 1u << 3,
  kNarrowPort = 1u << 4,
  kHop = 1u << 5,        // the record has "hop" (of 0): it came over the tracker link
  kNarrowHop = 1u << 6,  // ... as a 32-bit integer
  kTimed = 1u << 7,      // `lastAnnounce` holds the time of the last announce
};

// A peer's second address (given beside its own, of the other family), with its port. An IPv4
// one is kept in its IPv4-mapped form (::ffff:a.b.c.d).
struct SecondAddress {
  Ipv6Bytes bytes{};
  std::uint16_t port = 0;

  bool isIpv4() const {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(bytes.data(), kMapped, sizeof kMapped) == 0;
  }
  bool operator==(const SecondAddress&) const = default;
};

// One peer: the facts of its value-tree record ("connected", "downloaded", "hop", "ip", "left",
// "port", "uploaded"), its id and the time of its last announce. 64 bytes. The times are up
// times in seconds, which 32 bits hold for 68 years; a "connected" beyond them makes an odd peer.
// A record is one cache line: an announce at scale reads it from memory, in one fetch.
struct alignas(64) PeerRecord {
  std::int64_t uploaded = 0;
  std::int64_t downloaded = 0;
  std::int64_t left = 0;
  std::int32_t connected = 0;
  std::int32_t lastAnnounce = 0;  // when kTimed is set
  std::array<char, kPeerIdLength> peerId{};
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  AddressFamily family = AddressFamily::kIpv4;
  std::uint8_t flags = 0;
  // The slot + 1 of the peer's second address (not part of its value-tree record), 0 for none.
  std::uint32_t second = 0;

  std::string_view id() const { return {peerId.data(), peerId.size()}; }
  bool has(PeerFlag flag) const { return (flags & flag) != 0; }
  void set(PeerFlag flag, bool on) {
    flags = static_cast<std::uint8_t>(on ? flags | flag : flags & ~flag);
  }
};
static_assert(sizeof(PeerRecord) == 64);

// A peer kept as its value: what the fixed layout cannot hold.
struct OddPeer {
  BValue value;
  bool timed = false;  // `lastAnnounce` is set
  std::int64_t lastAnnounce = 0;
};

// The records' array gives its pages back to the system as it goes, on whichever thread drops
// it last, so that freeing a mass of them (an expiry pass, the end of a save) leaves the heap's
// trim little to do.
using RecordArray = std::vector<PeerRecord, platform::PageReturningAllocator<PeerRecord>>;

// The part of a swarm a save reads: the records and the side tables of their addresses. A save
// shares it; the first change after that works on a copy (copy on write), so that what the save
// reads never changes under it.
struct SwarmRecords {
  RecordArray records;
  std::vector<std::string> texts;  // by slot; a free slot is empty
  std::vector<Ipv6Bytes> ipv6;
  std::vector<std::uint32_t> freeTexts;
  std::vector<std::uint32_t> freeIpv6;
  std::vector<SecondAddress> seconds;  // by slot
  std::vector<std::uint32_t> freeSeconds;
};

class Swarm;

// What a table that takes its snapshots over several steps hears from its swarms: the change
// about to be made to a swarm that a snapshot in progress has not taken yet, and the count of
// flat records.
class SwarmWatch {
 public:
  // The capture in progress, 0 when there is none.
  std::uint64_t capturing = 0;
  std::size_t records = 0;
  // Hands `swarm` to the capture in progress, as it is before the change.
  virtual void capture(const Swarm& swarm) = 0;

 protected:
  ~SwarmWatch() = default;
};

// The address text of `record`, written into `buffer` when it is binary.
std::string_view addressOf(const SwarmRecords& data, const PeerRecord& record, AddressText& buffer);

class Swarm {
 public:
  Swarm();

  // Records of either kind.
  std::size_t size() const { return data_->records.size() + odd_.size(); }
  bool isEmpty() const { return size() == 0; }

  // --- flat records, by position (positions change when a record is removed) ---
  std::size_t flatCount() const { return data_->records.size(); }
  const PeerRecord& record(std::size_t index) const { return data_->records[index]; }
  // The record at `index` for a change of its counters or times (not of its id, address or
  // port, which the index and the compact entry follow).
  PeerRecord& change(std::size_t index);
  // The position of the flat record of `peerId`, or -1.
  std::ptrdiff_t find(std::string_view peerId) const;
  // Adds a record whose id is in no record yet, with the address `address` (read into the
  // binary forms when it is canonical); gives its position.
  std::size_t add(const PeerRecord& record, std::string_view address);
  // Removes the record at `index`: the last record takes its place.
  void remove(std::size_t index);
  std::string_view addressOf(const PeerRecord& record, AddressText& buffer) const {
    return swarm::addressOf(*data_, record, buffer);
  }
  // The compact entry of a flat record (of its address and port).
  CompactEntry compactEntry(const PeerRecord& record) const {
    if (record.family != AddressFamily::kIpv4) return textCompactEntry(record);
    CompactEntry entry;
    std::memcpy(entry.bytes.data(), &record.address, 4);
    entry.bytes[4] = static_cast<char>(record.port >> 8);
    entry.bytes[5] = static_cast<char>(record.port & 0xff);
    entry.length = 6;
    return entry;
  }
  // The second address of a flat record, or null.
  const SecondAddress* secondOf(const PeerRecord& record) const {
    return record.second == 0 ? nullptr : &data_->seconds[record.second - 1];
  }
  // Sets (or, with null, removes) the second address of the record at `index`.
  void setSecond(std::size_t index, const SecondAddress* address);
  // Appends the 6-byte compact entries of the flat records: of every record whose address is
  // not IPv6 (a text's entry is what compactEntryOf reads from it) and of every IPv4 second
  // address.
  void appendCompactEntries(std::vector<CompactEntry>& out) const;
  // Appends the 18-byte entries of the IPv6 addresses of the flat records, own and second.
  void appendCompactEntries6(std::vector<CompactEntry6>& out) const;
  // The compact reply caches, one per family: entries that replies take from the front,
  // refilled (and shuffled) from the compact entries when they run low. They may hold entries of
  // peers that have gone.
  std::vector<CompactEntry>& replyCache() { return replyCache_; }
  const std::vector<CompactEntry>& replyCache() const { return replyCache_; }
  std::vector<CompactEntry6>& replyCache6() { return replyCache6_; }
  const std::vector<CompactEntry6>& replyCache6() const { return replyCache6_; }
  // Empties both caches and returns their memory.
  void releaseReplyCaches();
  // Starts fetching what a compact reply of `wanted` IPv4 peers reads: the reply cache, and the
  // compact entries when the cache holds fewer than that (a refill). A caller that knows the
  // swarm before it looks up the peer lets those misses overlap the lookup's.
  void prefetchReply(std::size_t wanted) const;

  // --- odd records, by peer id ---
  std::map<std::string, OddPeer, std::less<>>& odd() {
    beforeChange();
    return odd_;
  }
  const std::map<std::string, OddPeer, std::less<>>& odd() const { return odd_; }

  // The torrent's value when it is not a dictionary of peers (read from a state file), else
  // none. A swarm with such a value has no records.
  BValue& other() {
    beforeChange();
    return other_;
  }
  const BValue& other() const { return other_; }

  // The records for a save; they stay as they are now for as long as the save holds them.
  std::shared_ptr<const SwarmRecords> share() const { return data_; }
  // Returns memory the records no longer need.
  void shrink();
  // The heap memory the swarm holds, in bytes.
  std::size_t heapBytes() const;

  // The table's watch and the swarm's place in it, set by the table; a swarm moved elsewhere is
  // in no table.
  struct Link {
    SwarmWatch* watch = nullptr;
    std::uint32_t slot = 0;
    std::uint64_t captured = 0;  // the last capture that took this swarm
    Link() = default;
    Link(const Link&) {}
    Link& operator=(const Link&) { return *this; }
  };
  Link& link() { return link_; }
  const Link& link() const { return link_; }

 private:
  // Before any change of what a snapshot reads: a capture in progress takes the swarm first.
  void beforeChange() {
    if (link_.watch != nullptr && link_.watch->capturing != 0 &&
        link_.watch->capturing != link_.captured) {
      link_.watch->capture(*this);
    }
  }
  CompactEntry textCompactEntry(const PeerRecord& record) const;
  SwarmRecords& own();
  std::uint32_t slotOf(std::string_view peerId) const;
  void indexInsert(std::uint32_t position);
  void indexErase(std::string_view peerId);
  void rehash(std::size_t capacity);

  // Open addressing by peer id, linear probing: a record's position + 1, 0 for a free slot. The
  // capacity is a power of two, at most three quarters used. Up to kNarrowIndex slots (at most
  // 49,152 records) an entry is one 16-bit word; beyond, two words hold a 32-bit entry.
  static constexpr std::size_t kNarrowIndex = 65536;
  std::size_t indexCapacity() const {
    return index_.size() <= kNarrowIndex ? index_.size() : index_.size() / 2;
  }
  std::uint32_t indexAt(std::size_t slot) const {
    if (index_.size() <= kNarrowIndex) return index_[slot];
    std::uint32_t entry;
    std::memcpy(&entry, &index_[2 * slot], sizeof entry);
    return entry;
  }
  void setIndex(std::size_t slot, std::uint32_t entry) {
    if (index_.size() <= kNarrowIndex) {
      index_[slot] = static_cast<std::uint16_t>(entry);
    } else {
      std::memcpy(&index_[2 * slot], &entry, sizeof entry);
    }
  }

  // The members in the order an announce needs them, since at scale each cache line of a swarm
  // is a miss: what every announce reads (the records, the index, the link, the IPv4 reply
  // cache, the value) shares the torrent's first two lines with its info hash; a refill of the
  // cache reads the third; only a reply to IPv6 the fourth.
  std::shared_ptr<SwarmRecords> data_;
  std::vector<std::uint16_t> index_;
  Link link_;
  std::vector<CompactEntry> replyCache_;
  BValue other_;
  // The compact entry of each flat record, by position (empty for an IPv6 one): what a refill
  // of the reply cache copies, without reading the records.
  std::vector<CompactEntry> compact_;
  std::map<std::string, OddPeer, std::less<>> odd_;
  std::vector<CompactEntry6> replyCache6_;
};

}  // namespace ostrel::swarm
