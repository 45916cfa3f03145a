// The record of one announce on the cluster's Redis stream: the fields every instance publishes
// for an announce it accepted, and the reading of them back into the announce dictionary the
// tracker applies. Pure functions: field lists in, values out.
#pragma once

#include <array>
#include <charconv>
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

// A number field of a record: a decimal number that fits 64 bits, or the text it was.
struct RecordNumber {
  bool present = false;
  bool isText = false;
  std::int64_t value = 0;
  std::string text;  // when isText

  bool operator==(const RecordNumber&) const = default;
};

// An announce of the stream in fixed fields: what the publisher is handed and what the reader
// queues, so that neither side builds a value tree or a list of texts per announce.
struct AnnounceRecord {
  std::uint8_t infoHashLength = 0;  // 1 to kMaxRecordHashBytes
  std::array<char, kMaxRecordHashBytes> infoHash{};
  std::array<char, 20> peerId{};
  std::string ip;
  RecordNumber port, uploaded, downloaded, left;
  bool hasEvent = false;
  std::string event;

  std::string_view infoHashBytes() const { return {infoHash.data(), infoHashLength}; }
  std::string_view peerIdBytes() const { return {peerId.data(), peerId.size()}; }
  // The announce dictionary decodeClusterRecord gives.
  BDict toAnnounce() const;
  bool operator==(const AnnounceRecord&) const = default;
};

// The record of an announce dictionary (keys as encodeClusterRecord reads them); false when it
// does not fit the fixed fields (no info hash, an empty or longer one than kMaxRecordHashBytes,
// no peer id of 20 bytes, no "ip"), which encodeClusterRecord then writes.
bool recordOfAnnounce(const BDict& announce, AnnounceRecord& record);

// Calls write(name, value) for each field of the record, in the order and form of
// encodeClusterRecord.
template <typename Write>
void forEachRecordField(const AnnounceRecord& record, std::string_view instance,
                        std::string_view run, Write&& write);

// Reads a stream entry field by field, as the fields come (the first of two fields of one name
// counts, unknown ones are ignored): the reading behind decodeClusterRecord, for a reader that
// gets the fields one at a time and keeps nothing else of them.
class ClusterRecordDecoder {
 public:
  // Forgets the fields read so far, for the next entry.
  void reset();
  void field(std::string_view name, std::string_view value);
  // True when the fields read make a record (the rules of decodeClusterRecord).
  bool valid() const;
  AnnounceRecord& record() { return record_; }
  const std::string& instance() const { return instance_; }
  const std::string& run() const { return run_; }  // empty when the entry named none

 private:
  AnnounceRecord record_;
  std::string instance_;
  std::string run_;
  unsigned seen_ = 0;
  bool bad_ = false;
};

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

namespace ostrel {

template <typename Write>
void forEachRecordField(const AnnounceRecord& record, std::string_view instance,
                        std::string_view run, Write&& write) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char hex[2 * kMaxRecordHashBytes];
  auto hexOf = [&hex](std::string_view bytes) {
    std::size_t at = 0;
    for (const char byte : bytes) {
      const auto value = static_cast<unsigned char>(byte);
      hex[at++] = kDigits[value >> 4];
      hex[at++] = kDigits[value & 15];
    }
    return std::string_view(hex, at);
  };
  char digits[24];
  auto number = [&](std::string_view name, const RecordNumber& field) {
    if (!field.present) return;
    if (field.isText) {
      write(name, std::string_view(field.text));
      return;
    }
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, field.value);
    (void)error;
    write(name, std::string_view(digits, static_cast<std::size_t>(end - digits)));
  };
  write("v", kClusterRecordVersion);
  write("info_hash", hexOf(record.infoHashBytes()));
  write("ip", std::string_view(record.ip));
  number("port", record.port);
  number("uploaded", record.uploaded);
  number("downloaded", record.downloaded);
  number("left", record.left);
  write("peer_id", hexOf(record.peerIdBytes()));
  if (record.hasEvent) write("event", std::string_view(record.event));
  write("instance", instance);
  write("run", run);
}

}  // namespace ostrel
