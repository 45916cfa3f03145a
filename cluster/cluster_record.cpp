/*
 * Converts announces between the tracker's dictionary, the name and value fields of a stream
 * entry, and AnnounceRecord with its fixed buffers. Encoding writes the binary ids as hex and
 * numbers as plain text. Decoding runs through ClusterRecordDecoder, which takes one field at a
 * time and notes in a bit set what it has seen; valid() gives the verdict once the fields are in,
 * and reset() must come before the next record. Stream ids are written and parsed here too.
 */
#include "cluster/cluster_record.hpp"

#include <charconv>
#include <cstring>

namespace ostrel {

namespace {

// The dictionary keys carried as decimal numbers, in the order they are written.
constexpr const char* kNumberKeys[] = {"port", "uploaded", "downloaded", "left"};

// Either letter case counts, so both 'a' and 'A' give 10; -1 marks a character that is no hex
// digit.
int digitValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

}  // namespace

std::string bytesToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (const char byte : bytes) {
    // Where char is signed, a byte such as 0xAB would be negative and index outside the digits; as
    // unsigned it gives 10 and 11, hence "ab".
    const auto value = static_cast<unsigned char>(byte);
    hex.push_back(kDigits[value >> 4]);
    hex.push_back(kDigits[value & 15]);
  }
  return hex;
}

std::optional<std::string> hexToBytes(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digitValue(hex[i]);
    const int low = digitValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

// Writes whatever the dictionary holds and checks nothing: an absent key gives no field, and
// toString() lets a number go out the same whether stored as integer or text. Whether the result
// is complete is judged on decoding.
StreamFields encodeClusterRecord(const BDict& announce, std::string_view instance,
                                 std::string_view run) {
  StreamFields fields;
  fields.reserve(10);
  fields.emplace_back("v", kClusterRecordVersion);
  if (const BValue* hash = announce.getItem("info_hash")) {
    fields.emplace_back("info_hash", bytesToHex(hash->toString()));
  }
  if (const BValue* ip = announce.getItem("ip")) fields.emplace_back("ip", ip->toString());
  for (const char* key : kNumberKeys) {
    if (const BValue* value = announce.getItem(key)) fields.emplace_back(key, value->toString());
  }
  if (const BValue* peerId = announce.getItem("peer_id")) {
    fields.emplace_back("peer_id", bytesToHex(peerId->toString()));
  }
  if (const BValue* event = announce.getItem("event")) {
    fields.emplace_back("event", event->toString());
  }
  fields.emplace_back("instance", instance);
  fields.emplace_back("run", run);
  return fields;
}

std::optional<ClusterRecord> decodeClusterRecord(const StreamFields& fields) {
  ClusterRecordDecoder decoder;
  for (const auto& [name, value] : fields) decoder.field(name, value);
  if (!decoder.valid()) return std::nullopt;
  ClusterRecord record;
  record.announce = decoder.record().toAnnounce();
  record.instance = decoder.instance();
  record.run = decoder.run();
  return record;
}

// Numbers that parsed come out as BLong even if the sender held a BInt; the others come out as
// strings.
BDict AnnounceRecord::toAnnounce() const {
  BDict announce;
  announce.reserve(8);
  announce.setItem("info_hash", BString(infoHashBytes()));
  announce.setItem("peer_id", BString(peerIdBytes()));
  announce.setItem("ip", BString(ip));
  const std::pair<const char*, const RecordNumber*> numbers[] = {
      {"port", &port}, {"uploaded", &uploaded}, {"downloaded", &downloaded}, {"left", &left}};
  for (const auto& [key, number] : numbers) {
    if (!number->present) continue;
    if (number->isText) {
      announce.setItem(key, BString(number->text));
    } else {
      announce.setItem(key, BLong(number->value));
    }
  }
  if (hasEvent) announce.setItem("event", BString(event));
  return announce;
}

// The refusals all come before the first write, so a false result leaves the record as it was. The
// length checks also keep the copies within the fixed arrays. Missing numbers do not refuse the
// announce, they are only marked absent.
bool recordOfAnnounce(const BDict& announce, AnnounceRecord& record) {
  const BString* hash = announce.getString("info_hash");
  const BString* peerId = announce.getString("peer_id");
  const BValue* ip = announce.getItem("ip");
  if (hash == nullptr || peerId == nullptr || ip == nullptr || hash->view().empty() ||
      hash->view().size() > kMaxRecordHashBytes || peerId->view().size() != 20) {
    return false;
  }
  record.infoHashLength = static_cast<std::uint8_t>(hash->view().size());
  std::memcpy(record.infoHash.data(), hash->view().data(), hash->view().size());
  std::memcpy(record.peerId.data(), peerId->view().data(), 20);
  record.ip = ip->toString();
  const std::pair<const char*, RecordNumber*> numbers[] = {{"port", &record.port},
                                                           {"uploaded", &record.uploaded},
                                                           {"downloaded", &record.downloaded},
                                                           {"left", &record.left}};
  for (const auto& [key, number] : numbers) {
    const BValue* value = announce.getItem(key);
    // Set in every pass since the record may be reused: a number left from an earlier announce
    // must not show through.
    number->present = value != nullptr;
    number->isText = false;
    number->text.clear();
    if (value == nullptr) continue;
    if (const BLong* integer = value->asLong()) {
      number->value = integer->getValue();
    } else if (const BInt* small = value->asInt()) {
      number->value = small->getValue();
    } else {
      // A list or dictionary also lands here, as an empty text.
      number->isText = true;
      number->text = value->toString();
    }
  }
  const BValue* event = announce.getItem("event");
  record.hasEvent = event != nullptr;
  record.event = event != nullptr ? event->toString() : std::string();
  return true;
}

namespace {

// The fields a decoder knows, as bits of what it has seen.
enum : unsigned {
  kSeenHash = 1,
  kSeenPeer = 2,
  kSeenIp = 4,
  kSeenPort = 8,
  kSeenUploaded = 16,
  kSeenDownloaded = 32,
  kSeenLeft = 64,
  kSeenEvent = 128,
  kSeenInstance = 256,
  kSeenRun = 512,
  // A record may lack left, event and run; without any one of these seven bits valid() refuses it.
  kRequired =
      kSeenHash | kSeenPeer | kSeenIp | kSeenPort | kSeenUploaded | kSeenDownloaded | kSeenInstance,
};

// Hexadecimal digits into `out`; the byte count, or none for an odd length, a non-digit or
// more than `capacity` bytes.
std::optional<std::size_t> hexInto(std::string_view hex, char* out, std::size_t capacity) {
  // The capacity check precedes any write. A bad digit is found only on reaching it, so out may
  // then already hold the bytes before it.
  if (hex.size() % 2 != 0 || hex.size() / 2 > capacity) return std::nullopt;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digitValue(hex[i]);
    const int low = digitValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i / 2] = static_cast<char>(high * 16 + low);
  }
  return hex.size() / 2;
}

void readNumber(std::string_view text, RecordNumber& number) {
  number.present = true;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, number.value);
  // Only text read to its end is a number: "6881" is, while "12ab" stops at 'a', "+5" is not
  // accepted and a value out of range reports an error, so these stay text.
  number.isText = text.empty() || error != std::errc() || stop != end;
  if (number.isText) {
    number.text.assign(text);
  } else {
    number.text.clear();
  }
}

}  // namespace

// The old hash, peer id and ip stay in place: valid() demands those fields anew, and they
// overwrite the old contents. The run is optional, so without clearing it the previous record's
// run would carry over.
void ClusterRecordDecoder::reset() {
  seen_ = 0;
  bad_ = false;
  record_.port.present = record_.uploaded.present = false;
  record_.downloaded.present = record_.left.present = false;
  record_.hasEvent = false;
  run_.clear();
  instance_.clear();
}

void ClusterRecordDecoder::field(std::string_view name, std::string_view value) {
  unsigned bit = 0;
  RecordNumber* number = nullptr;
  switch (name.size()) {
    case 2:
      if (name == "ip") bit = kSeenIp;
      break;
    case 3:
      if (name == "run") bit = kSeenRun;
      break;
    case 4:
      if (name == "port") bit = kSeenPort, number = &record_.port;
      if (name == "left") bit = kSeenLeft, number = &record_.left;
      break;
    case 5:
      if (name == "event") bit = kSeenEvent;
      break;
    case 7:
      if (name == "peer_id") bit = kSeenPeer;
      break;
    case 8:
      if (name == "uploaded") bit = kSeenUploaded, number = &record_.uploaded;
      if (name == "instance") bit = kSeenInstance;
      break;
    case 9:
      if (name == "info_hash") bit = kSeenHash;
      break;
    case 10:
      if (name == "downloaded") bit = kSeenDownloaded, number = &record_.downloaded;
      break;
    default:
      break;
  }
  if (bit == 0 || (seen_ & bit) != 0) return;  // unknown, or not the first of its name
  // Marked before the value is read, so a malformed first value also shuts out a later good one of
  // that name.
  seen_ |= bit;
  if (number != nullptr) {
    readNumber(value, *number);
    return;
  }
  switch (bit) {
    case kSeenHash: {
      const auto length = hexInto(value, record_.infoHash.data(), kMaxRecordHashBytes);
      // An empty value decodes to zero bytes without error, hence the separate test for zero.
      if (!length || *length == 0) {
        bad_ = true;
      } else {
        record_.infoHashLength = static_cast<std::uint8_t>(*length);
      }
      break;
    }
    case kSeenPeer: {
      const auto length = hexInto(value, record_.peerId.data(), record_.peerId.size());
      // The peer id has no stored length, so a shorter one, which hexInto accepts, must be refused
      // here.
      if (!length || *length != record_.peerId.size()) bad_ = true;
      break;
    }
    case kSeenIp:
      record_.ip.assign(value);
      break;
    case kSeenEvent:
      record_.hasEvent = true;
      record_.event.assign(value);
      break;
    case kSeenInstance:
      instance_.assign(value);
      break;
    case kSeenRun:
      run_.assign(value);
      break;
    default:
      break;
  }
}

// Meaningful once every field has been fed. A text where a number belongs does not make the record
// bad.
bool ClusterRecordDecoder::valid() const {
  return !bad_ && (seen_ & kRequired) == kRequired;
}

std::string StreamId::text() const {
  return std::to_string(milliseconds) + "-" + std::to_string(sequence);
}

std::optional<StreamId> parseStreamId(std::string_view text) {
  StreamId id;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, id.milliseconds);
  if (text.empty() || error != std::errc()) return std::nullopt;
  // "1700" ends here, with the sequence left as StreamId starts it. "1700-2" goes on to read 2
  // after the dash, while "1700-" and "1700-2x" are refused.
  if (stop == end) return id;
  if (*stop != '-') return std::nullopt;
  const char* sequence = stop + 1;
  auto [last, sequenceError] = std::from_chars(sequence, end, id.sequence);
  if (sequence == end || sequenceError != std::errc() || last != end) return std::nullopt;
  return id;
}

}  // namespace ostrel
