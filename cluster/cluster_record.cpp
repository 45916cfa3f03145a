#include "cluster/cluster_record.hpp"

#include <charconv>

namespace ostrel {

namespace {

// The dictionary keys carried as decimal numbers, in the order they are written.
constexpr const char* kNumberKeys[] = {"port", "uploaded", "downloaded", "left"};

int digitValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

// A decimal text ("-" allowed first) that fits 64 bits, as a BLong; else the text itself.
BValue numberOrText(std::string_view text) {
  std::int64_t number = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, number);
  if (!text.empty() && error == std::errc() && stop == end) return BLong(number);
  return BString(text);
}

const std::string* fieldOf(const StreamFields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace

std::string bytesToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (const char byte : bytes) {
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
  const std::string* infoHashHex = fieldOf(fields, "info_hash");
  const std::string* peerIdHex = fieldOf(fields, "peer_id");
  const std::string* ip = fieldOf(fields, "ip");
  const std::string* instance = fieldOf(fields, "instance");
  if (infoHashHex == nullptr || peerIdHex == nullptr || ip == nullptr || instance == nullptr) {
    return std::nullopt;
  }
  const std::optional<std::string> infoHash = hexToBytes(*infoHashHex);
  const std::optional<std::string> peerId = hexToBytes(*peerIdHex);
  if (!infoHash || infoHash->empty() || infoHash->size() > kMaxRecordHashBytes || !peerId ||
      peerId->size() != 20) {
    return std::nullopt;
  }
  ClusterRecord record;
  record.instance = *instance;
  if (const std::string* run = fieldOf(fields, "run")) record.run = *run;
  BDict& announce = record.announce;
  announce.setItem("info_hash", BString(*infoHash));
  announce.setItem("peer_id", BString(*peerId));
  announce.setItem("ip", BString(*ip));
  for (const char* key : kNumberKeys) {
    const std::string* value = fieldOf(fields, key);
    if (value != nullptr) {
      announce.setItem(key, numberOrText(*value));
    } else if (std::string_view(key) != "left") {
      return std::nullopt;
    }
  }
  if (const std::string* event = fieldOf(fields, "event")) {
    announce.setItem("event", BString(*event));
  }
  return record;
}

std::string StreamId::text() const {
  return std::to_string(milliseconds) + "-" + std::to_string(sequence);
}

std::optional<StreamId> parseStreamId(std::string_view text) {
  StreamId id;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, id.milliseconds);
  if (text.empty() || error != std::errc()) return std::nullopt;
  if (stop == end) return id;
  if (*stop != '-') return std::nullopt;
  const char* sequence = stop + 1;
  auto [last, sequenceError] = std::from_chars(sequence, end, id.sequence);
  if (sequence == end || sequenceError != std::errc() || last != end) return std::nullopt;
  return id;
}

}  // namespace ostrel
