// The record of one announce on the cluster's Redis stream: the fields every instance publishes
// for an announce it accepted, and the reading of them back into the announce dictionary the
// tracker applies. Pure functions: field lists in, values out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bencode/bvalue.hpp"

namespace ostrel {

// The version a record is written with. A reader takes records of any version: the fields it
// knows are read, others are ignored, so newer instances may add fields.
inline constexpr std::string_view kClusterRecordVersion = "1";

// A stream entry's field/value pairs, in the order they were written.
using StreamFields = std::vector<std::pair<std::string, std::string>>;

// The stream fields of an announce dictionary with the keys the tracker hands on for an accepted
// announce ("info_hash" and "peer_id" as raw bytes, "ip", "port", "uploaded", "downloaded",
// "left", "event" when present) published by `instance` in its run `run` (a text drawn at each
// start, by which a reader knows its own records). Hashes and ids are written as lower-case
// hexadecimal digits, numbers as decimal text; a key the announce lacks is left out.
StreamFields encodeClusterRecord(const BDict& announce, std::string_view instance,
                                 std::string_view run);

// The longest info hash a record carries, in bytes: real ones have 20, and an announce with
// another length is accepted by the tracker, so it is published too.
inline constexpr std::size_t kMaxRecordHashBytes = 128;

// Bytes as lower-case hexadecimal digits, and back (none for an odd length or a non-digit).
std::string bytesToHex(std::string_view bytes);
std::optional<std::string> hexToBytes(std::string_view hex);

// What a stream entry holds: the announce dictionary (keys as above; numbers as BLong, a value
// that is no decimal number as the BString it was), the instance that published it and its run.
struct ClusterRecord {
  BDict announce;
  std::string instance;
  std::string run;
};

// Reads a stream entry; none when "info_hash" is missing, empty, not hexadecimal or longer than
// kMaxRecordHashBytes, "peer_id" is not 20 bytes in hexadecimal, or "ip", "port", "uploaded",
// "downloaded" or "instance" is missing. "left", "event" and "run" may be missing (a stop needs
// no left). Unknown fields are ignored, so records of later versions are read as far as known.
std::optional<ClusterRecord> decodeClusterRecord(const StreamFields& fields);

// A stream entry id, "<milliseconds>-<sequence>", as two numbers that order like the ids.
struct StreamId {
  std::uint64_t milliseconds = 0;
  std::uint64_t sequence = 0;

  auto operator<=>(const StreamId&) const = default;
  std::string text() const;
};

// Reads "<ms>-<seq>" (or "<ms>" alone, sequence 0); none for anything else.
std::optional<StreamId> parseStreamId(std::string_view text);

}  // namespace ostrel
