// An announce as the tracker serves it, whatever brought it: the HTTP path reads one from its
// query parameters, the UDP front end from its packet. Tracker::announce runs every check on it
// and updates the peer table; the caller writes the reply in its own protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "bencode/bvalue.hpp"
#include "swarm/swarm.hpp"

namespace ostrel {

enum class AnnounceEvent : std::uint8_t { kNone, kStarted, kCompleted, kStopped, kInvalid };

// A number of an announce (port, uploaded, downloaded, left) as the request gave it: missing, a
// 64-bit integer (as the query parser and the UDP packet give them), a 32-bit one (BInt, from a
// link peer's dictionary), or a value of another kind, which the peer's record keeps as it is.
struct AnnounceNumber {
  enum class Kind : std::uint8_t { kMissing, kWide, kNarrow, kOther };
  Kind kind = Kind::kMissing;
  std::int64_t value = 0;         // kWide and kNarrow
  const BValue* other = nullptr;  // kOther; outlives the announce

  static AnnounceNumber wide(std::int64_t number) { return {Kind::kWide, number, nullptr}; }
  // The number of a parameter, or missing for null.
  static AnnounceNumber of(const BValue* value);

  bool present() const { return kind != Kind::kMissing; }
  bool isInteger() const { return kind == Kind::kWide || kind == Kind::kNarrow; }
  // The integer, 0 for another kind (the way the checks read it).
  std::int64_t integer() const { return isInteger() ? value : 0; }
  // The value a value-tree record keeps: BLong, BInt, a copy of the other value, or none.
  BValue toValue() const;
};

// A second address a client gives beside its own (BEP 7's ipv4= and ipv6=): its bytes and port,
// an IPv4 one in the IPv4-mapped form; `given` is false when there is none.
struct AnnounceSecond {
  bool given = false;
  swarm::SecondAddress address;
};

struct AnnounceRequest {
  // Texts into the request, which outlives the announce. A missing info hash or peer id has
  // `has...` false.
  bool hasInfoHash = false;
  std::string_view infoHash;
  bool hasPeerId = false;
  std::string_view peerId;
  // The peer's address as the tracker records it: the connection's, or a dotted "ip" parameter.
  std::string_view clientAddress;
  // The family the request came over: true for IPv6 (the reply then carries "peers6" always).
  bool clientIpv6 = false;
  AnnounceEvent event = AnnounceEvent::kNone;
  AnnounceNumber port;
  AnnounceNumber uploaded;
  AnnounceNumber downloaded;
  AnnounceNumber left;
  // The peers asked for, when the request says (else response_size).
  std::optional<std::int64_t> numWant;
  bool compact = false;   // compact=1
  bool noPeerId = false;  // no_peer_id given
  std::uint32_t key = 0;  // the UDP packet's key (the HTTP path leaves it 0); not matched on
  // The second address of the other family than the client's own, read from ipv4= / ipv6=.
  AnnounceSecond second;
};

// What Tracker::announce gives: a failure reason (a text of static storage), or the swarm the
// peer is now in and how many peers a reply may carry of each family.
struct AnnounceOutcome {
  std::string_view failure;
  swarm::Swarm* swarm = nullptr;
  std::int64_t wanted = 0;
  bool compact = false;  // compact was asked and compact mode is on

  bool failed() const { return !failure.empty(); }
};

// The event of an event text: none for a missing one, kInvalid for an unknown one.
AnnounceEvent announceEventOf(const BValue* event);
std::string_view eventName(AnnounceEvent event);

// Reads an ipv4= or ipv6= value: an address, or an endpoint ("a.b.c.d:port", "[v6]:port"), of
// `family` (4 or 6); the port is `defaultPort` when none is given. False for anything else (a
// name, the other family, an IPv6 text that is not in its canonical form, a bad port).
bool readSecondAddress(std::string_view text, int family, std::uint16_t defaultPort,
                       swarm::SecondAddress& address);

}  // namespace ostrel
