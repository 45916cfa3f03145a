/*
 * Turns peers between three forms: value-tree dictionaries, fixed 64-byte records and bencoded
 * text. recordOf reads a dictionary and notes in flag bits which integers were 32-bit, so that
 * valueOf can rebuild the same kinds. The append functions write the text straight from the
 * records, without a tree between, and do not need those bits. The key names and their ascending
 * order are written out separately for reading, rebuilding and encoding, so a change of key must
 * be made in all of them.
 */
#include "swarm/peer_value.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <numeric>

namespace ostrel::swarm {

namespace {

// The fields of a record in key order, with the flag of a 32-bit value.
struct IntegerField {
  std::string_view key;
  PeerFlag narrow;
  std::int64_t PeerRecord::*member;
};
constexpr IntegerField kCounters[] = {{"downloaded", kNarrowDownloaded, &PeerRecord::downloaded},
                                      {"left", kNarrowLeft, &PeerRecord::left},
                                      {"uploaded", kNarrowUploaded, &PeerRecord::uploaded}};

// The integer of `value` and whether it is 32-bit; false for any other kind.
bool integerOf(const BValue& value, std::int64_t& number, bool& narrow) {
  if (const BLong* wide = value.asLong()) {
    number = wide->getValue();
    narrow = false;
    return true;
  }
  if (const BInt* small = value.asInt()) {
    number = small->getValue();
    narrow = true;
    return true;
  }
  return false;
}

// The cast keeps the number only while it fits 32 bits, so a record with a narrow flag must hold a
// value in that range.
BValue integerValue(std::int64_t number, bool narrow) {
  if (narrow) return BInt(static_cast<std::int32_t>(number));
  return BLong(number);
}

void appendInteger(std::string& out, std::int64_t number) {
  // The longest 64-bit integer text has 20 characters, sign included, so the conversion cannot run
  // out of room.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), number);
  out.push_back('i');
  out.append(digits, result.ptr);
  out.push_back('e');
}

void appendString(std::string& out, std::string_view bytes) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), bytes.size());
  out.append(digits, result.ptr).push_back(':');
  out.append(bytes);
}

}  // namespace

bool recordOf(std::string_view peerId, const BValue& value, PeerRecord& record,
              std::string& address) {
  const BDict* dict = value.asDict();
  if (peerId.size() != kPeerIdLength || dict == nullptr) return false;
  const BValue* hop = dict->getItem("hop");
  // With the six required keys each looked up below, the exact size proves that no unknown key is
  // present.
  if (dict->size() != (hop == nullptr ? 6u : 7u)) return false;
  // Filled apart, so that a refusal at any later step leaves the caller's record and address
  // untouched.
  PeerRecord read;
  std::memcpy(read.peerId.data(), peerId.data(), kPeerIdLength);
  std::int64_t number = 0;
  bool narrow = false;
  for (const IntegerField& field : kCounters) {
    const BValue* item = dict->getItem(field.key);
    if (item == nullptr || !integerOf(*item, number, narrow)) return false;
    read.*field.member = number;
    read.set(field.narrow, narrow);
  }
  const BValue* connected = dict->getItem("connected");
  // Casting down and comparing refuses what 32 bits cannot hold: 2147483648 would become
  // -2147483648.
  if (connected == nullptr || !integerOf(*connected, number, narrow) ||
      number != static_cast<std::int32_t>(number)) {
    return false;
  }
  read.connected = static_cast<std::int32_t>(number);
  read.set(kNarrowConnected, narrow);
  if (hop != nullptr) {
    // Only the presence and width of "hop" are stored, not its number, so anything but 0 would be
    // lost.
    if (!integerOf(*hop, number, narrow) || number != 0) return false;
    read.set(kHop, true);
    read.set(kNarrowHop, narrow);
  }
  const BValue* port = dict->getItem("port");
  if (port == nullptr || !integerOf(*port, number, narrow) || number < 0 || number > 0xffff) {
    return false;
  }
  read.port = static_cast<std::uint16_t>(number);
  read.set(kNarrowPort, narrow);
  const BValue* ip = dict->getItem("ip");
  if (ip == nullptr || !ip->isString()) return false;
  // The caller's time survives the assignment below, but family, address and second go back to
  // their defaults; Swarm::add sets them anew.
  read.flags = static_cast<std::uint8_t>(read.flags | (record.flags & kTimed));
  read.lastAnnounce = record.lastAnnounce;
  record = read;
  address.assign(ip->bytes());
  return true;
}

BDict valueOf(const PeerRecord& record, std::string_view address) {
  BDict dict;
  dict.reserve(record.has(kHop) ? 7 : 6);
  dict.setItem("connected", integerValue(record.connected, record.has(kNarrowConnected)));
  dict.setItem("downloaded", integerValue(record.downloaded, record.has(kNarrowDownloaded)));
  if (record.has(kHop)) dict.setItem("hop", integerValue(0, record.has(kNarrowHop)));
  dict.setItem("ip", BString(address));
  dict.setItem("left", integerValue(record.left, record.has(kNarrowLeft)));
  dict.setItem("port", integerValue(record.port, record.has(kNarrowPort)));
  dict.setItem("uploaded", integerValue(record.uploaded, record.has(kNarrowUploaded)));
  dict.pack();
  return dict;
}

BValue valueOf(const Swarm& swarm) {
  if (!swarm.other().isNone()) return swarm.other().copy();
  BDict peers;
  peers.reserve(swarm.size());
  AddressText buffer;
  for (std::size_t p = 0; p < swarm.flatCount(); ++p) {
    const PeerRecord& record = swarm.record(p);
    // The buffer is reused, so the view of a binary address lasts only until the next call.
    peers.setItem(record.id(), valueOf(record, swarm.addressOf(record, buffer)));
  }
  for (const auto& [peerId, peer] : swarm.odd()) peers.setItem(peerId, peer.value.copy());
  return peers;
}

void appendEncoded(const PeerRecord& record, std::string_view address, std::string& out) {
  // The length prefixes are part of the literals and must change with the keys. A "connected" of 5
  // begins the text as "d9:connectedi5e".
  out.append("d9:connected");
  appendInteger(out, record.connected);
  out.append("10:downloaded");
  appendInteger(out, record.downloaded);
  if (record.has(kHop)) out.append("3:hopi0e");
  out.append("2:ip");
  appendString(out, address);
  out.append("4:left");
  appendInteger(out, record.left);
  out.append("4:port");
  appendInteger(out, record.port);
  out.append("8:uploaded");
  appendInteger(out, record.uploaded);
  out.push_back('e');
}

void appendEncodedPeers(const SwarmRecords& data,
                        const std::vector<std::pair<std::string, std::string>>& odd,
                        std::string& out) {
  const RecordArray& records = data.records;
  // Positions are sorted instead of records: the array is const here, and 4 bytes move instead of
  // 64.
  std::vector<std::uint32_t> order(records.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&records](std::uint32_t a, std::uint32_t b) {
    return std::memcmp(records[a].peerId.data(), records[b].peerId.data(), kPeerIdLength) < 0;
  });
  out.push_back('d');
  AddressText buffer;
  // Merges two ascending sequences: `o` only moves forward, and odd ids below the current flat id
  // go out first.
  std::size_t o = 0;
  for (const std::uint32_t position : order) {
    const PeerRecord& record = records[position];
    // Keys compare as unsigned bytes, shorter first where one is the other's beginning.
    for (; o < odd.size() && std::string_view(odd[o].first) < record.id(); ++o) {
      appendString(out, odd[o].first);
      out.append(odd[o].second);
    }
    out.append("20:").append(record.id());
    appendEncoded(record, addressOf(data, record, buffer), out);
  }
  // What remains sorts after the last flat id. With no peers of either kind the result is "de".
  for (; o < odd.size(); ++o) {
    appendString(out, odd[o].first);
    out.append(odd[o].second);
  }
  out.push_back('e');
}

}  // namespace ostrel::swarm
