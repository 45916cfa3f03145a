// The value-tree form of the peer store: a peer record as the dictionary the state file, the
// pages and the tests see ({"connected", "downloaded", ["hop",] "ip", "left", "port",
// "uploaded"}), a torrent's peers as a dictionary by peer id, and their bencoded text.
#pragma once

#include <string>
#include <string_view>

#include "bencode/bvalue.hpp"
#include "swarm/swarm.hpp"

namespace ostrel::swarm {

// Reads a peer's value into the fixed layout: true when `value` is a dictionary of exactly the
// record keys (with or without "hop"), its counters, "connected" and a "hop" of 0 integers,
// "port" an integer of 0 to 65535, "ip" a string, and `peerId` 20 bytes. `address` receives the
// "ip" text. The time of the last announce is left alone.
bool recordOf(std::string_view peerId, const BValue& value, PeerRecord& record,
              std::string& address);

// The dictionary of a flat record (packed, as an announce stores it).
BDict valueOf(const PeerRecord& record, std::string_view address);

// A torrent's peers as the value tree holds them: the dictionary by peer id, or the torrent's
// other value.
BValue valueOf(const Swarm& swarm);

// Appends the bencoded text of a flat record; the same bytes encode(valueOf(record)) gives.
void appendEncoded(const PeerRecord& record, std::string_view address, std::string& out);

// Appends the bencoded dictionary of one torrent's peers, in peer-id order: the flat records of
// `data` and the odd ones, given as (peer id, bencoded value) in ascending id order.
void appendEncodedPeers(const SwarmRecords& data,
                        const std::vector<std::pair<std::string, std::string>>& odd,
                        std::string& out);

}  // namespace ostrel::swarm
