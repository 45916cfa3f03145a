/*
 * Parses a bencoded state file in one forward pass, with views into the caller's bytes instead of
 * copies while it scans. A cursor checks the canonical form as it moves; the top level hands the
 * "peers" dictionary to a loop over torrents and decodes other entries into `rest`. Each peer is
 * first tried against one fixed order of fields, and on a mismatch the cursor goes back and the
 * value is decoded generally. An error of form ends the whole read, and what was filled so far is
 * then cleared.
 */
#include "tracker/state_reader.hpp"

#include <cstring>

#include "bencode/bcodec.hpp"
#include "swarm/peer_value.hpp"

namespace ostrel {

namespace {

// Nesting deeper than this is left to the general decoder.
constexpr int kMaxDepth = 64;

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool atEnd() const { return pos_ == bytes_.size(); }
  // At the end this gives '\0', which is none of the characters asked for here, so take() fails
  // there without a bounds check of its own.
  char peek() const { return pos_ < bytes_.size() ? bytes_[pos_] : '\0'; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  std::size_t position() const { return pos_; }
  void seek(std::size_t position) { pos_ = position; }
  std::string_view between(std::size_t start) const { return bytes_.substr(start, pos_ - start); }

  // "i<digits>e" in canonical form, within 64 bits.
  bool integer(std::int64_t& number) {
    if (!take('i')) return false;
    const bool negative = take('-');
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    while (pos_ < bytes_.size() && bytes_[pos_] >= '0' && bytes_[pos_] <= '9') {
      const unsigned digit = static_cast<unsigned>(bytes_[pos_] - '0');
      // Tested before multiplying, so `value` cannot wrap: with 1844674407370955161 so far, a
      // digit 5 still fits (2^64 - 1), while for a 6 the limit drops to 1844674407370955160 and
      // the number is refused.
      if (value > (~std::uint64_t{0} - digit) / 10) return false;
      value = value * 10 + digit;
      ++pos_;
    }
    const std::size_t digits = pos_ - start;
    if (digits == 0 || (digits > 1 && bytes_[start] == '0') || (negative && value == 0)) {
      return false;
    }
    if (value > (negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1)) return false;
    // The magnitude is negated while unsigned, since 2^63, allowed only with a minus sign, has no
    // positive std::int64_t to negate.
    number = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
    return take('e');
  }

  // "<length>:<bytes>" in canonical form.
  bool string(std::string_view& text) {
    const std::size_t start = pos_;
    std::size_t length = 0;
    while (pos_ < bytes_.size() && bytes_[pos_] >= '0' && bytes_[pos_] <= '9') {
      // A length already past the input cannot become valid, and stopping here keeps the next
      // multiplication from wrapping on a long run of digits.
      if (length > bytes_.size()) return false;
      length = length * 10 + static_cast<std::size_t>(bytes_[pos_] - '0');
      ++pos_;
    }
    const std::size_t digits = pos_ - start;
    if (digits == 0 || (digits > 1 && bytes_[start] == '0') || !take(':')) return false;
    if (length > bytes_.size() - pos_) return false;
    text = bytes_.substr(pos_, length);
    pos_ += length;
    return true;
  }

  // Moves past one value, checking that it is canonical.
  bool skip(int depth = 0) {
    // Bounds the recursion, so that deeply nested input fails the read instead of using up the
    // stack.
    if (depth > kMaxDepth) return false;
    std::int64_t number = 0;
    std::string_view text;
    switch (peek()) {
      case 'i':
        return integer(number);
      case 'l':
        ++pos_;
        while (!take('e')) {
          if (atEnd() || !skip(depth + 1)) return false;
        }
        return true;
      case 'd': {
        ++pos_;
        bool first = true;
        std::string_view last;
        while (!take('e')) {
          if (!string(text) || (!first && !(last < text)) || !skip(depth + 1)) return false;
          last = text;
          first = false;
        }
        return true;
      }
      default:
        return string(text);
    }
  }

  // Reads the keys of a dictionary in ascending order: false at its end (the "e" taken) or on
  // an error (then `failed` is set).
  bool nextKey(std::string_view& key, bool& first, bool& failed) {
    if (take('e')) return false;
    std::string_view text;
    if (!string(text) || (!first && !(key < text))) {
      failed = true;
      return false;
    }
    key = text;
    first = false;
    return true;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// A record exactly as the tracker writes it, read into the fixed layout; false (the reader
// where it was) for anything else.
bool readRecord(Reader& in, std::string_view peerId, swarm::PeerRecord& record,
                std::string_view& address) {
  if (peerId.size() != swarm::kPeerIdLength || !in.take('d')) return false;
  std::string_view key;
  std::int64_t connected = 0;
  std::int64_t port = 0;
  std::int64_t hop = 0;
  if (!in.string(key) || key != "connected" || !in.integer(connected)) return false;
  if (!in.string(key) || key != "downloaded" || !in.integer(record.downloaded)) return false;
  if (!in.string(key)) return false;
  if (key == "hop") {
    if (!in.integer(hop) || hop != 0 || !in.string(key)) return false;
    record.set(swarm::kHop, true);
  }
  if (key != "ip" || !in.string(address)) return false;
  if (!in.string(key) || key != "left" || !in.integer(record.left)) return false;
  // The range is checked before the port is narrowed to 16 bits: 65536 would otherwise become 0.
  if (!in.string(key) || key != "port" || !in.integer(port) || port < 0 || port > 0xffff) {
    return false;
  }
  if (!in.string(key) || key != "uploaded" || !in.integer(record.uploaded)) return false;
  if (!in.take('e')) return false;
  record.port = static_cast<std::uint16_t>(port);
  std::memcpy(record.peerId.data(), peerId.data(), swarm::kPeerIdLength);
  return true;
}

// A peer's value that is no record as the tracker writes it: decoded, and kept as the general
// loader keeps it.
void addDecodedPeer(swarm::Swarm& torrent, std::string_view peerId, std::string_view raw) {
  BValue value = decode(raw);
  if (BDict* record = value.asDict()) record->setItem("connected", BLong(0));
  swarm::PeerRecord flat;
  flat.set(swarm::kTimed, true);
  flat.lastAnnounce = kNeverHeardFrom;
  std::string address;
  // A value that differs only in its layout may still fit a flat record; the others keep their
  // decoded value among the odd peers.
  if (swarm::recordOf(peerId, value, flat, address)) {
    torrent.add(flat, address);
    return;
  }
  swarm::OddPeer& peer = torrent.odd()[std::string(peerId)];
  peer.value = std::move(value);
  peer.timed = true;
  peer.lastAnnounce = kNeverHeardFrom;
}

bool readPeers(Reader& in, swarm::SwarmTable& swarms) {
  if (!in.take('d')) return false;
  std::string_view infoHash;
  bool first = true;
  bool failed = false;
  while (in.nextKey(infoHash, first, failed)) {
    // Made before the value is looked at, so a torrent with an empty dictionary still gets its
    // swarm.
    swarm::Swarm& torrent = swarms.ensure(infoHash);
    const std::size_t start = in.position();
    if (!in.take('d')) {
      if (!in.skip()) return false;
      torrent.other() = decode(in.between(start));
      continue;
    }
    std::string_view peerId;
    bool firstPeer = true;
    while (in.nextKey(peerId, firstPeer, failed)) {
      const std::size_t value = in.position();
      swarm::PeerRecord record;
      record.set(swarm::kTimed, true);
      record.lastAnnounce = kNeverHeardFrom;
      std::string_view address;
      if (readRecord(in, peerId, record, address)) {
        torrent.add(record, address);
        continue;
      }
      // Back to the value's first byte, since the attempt may have consumed several fields;
      // `record` is dropped with whatever it had received.
      in.seek(value);
      if (!in.skip(1)) return false;
      addDecodedPeer(torrent, peerId, in.between(value));
    }
    if (failed) return false;
  }
  return !failed;
}

}  // namespace

bool readStateFile(std::string_view bytes, BDict& rest, swarm::SwarmTable& swarms) {
  Reader in(bytes);
  bool ok = in.take('d');
  std::string_view key;
  bool first = true;
  bool failed = false;
  bool sawPeers = false;
  while (ok && in.nextKey(key, first, failed)) {
    // A "peers" of another type is decoded into `rest` below, then replaced by an empty dictionary
    // after the loop.
    if (key == "peers" && in.peek() == 'd') {
      sawPeers = true;
      ok = readPeers(in, swarms);
      rest.setItem(key, BDict());
      continue;
    }
    const std::size_t start = in.position();
    ok = in.skip(1);
    if (ok) rest.setItem(key, decode(in.between(start)));
  }
  // Bytes after the closing "e", even a single newline, fail the read.
  ok = ok && !failed && in.atEnd();
  if (ok && !sawPeers) {
    // Without a dictionary of peers the file gets an empty one, as the general loader gives it.
    if (rest.getItem("peers") != nullptr) rest.delItem("peers");
    rest.setItem("peers", BDict());
  }
  if (!ok) {
    rest.clear();
    swarms.clear();
  }
  return ok;
}

}  // namespace ostrel
