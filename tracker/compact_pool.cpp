#include "tracker/compact_pool.hpp"

#include <cstring>

namespace ostrel {

bool compactEntryOf(const BDict& record, CompactEntry& entry) {
  const BString* ip = record.getString("ip");
  const BValue* port = record.getItem("port");
  std::int64_t portNumber = 0;
  if (ip == nullptr || port == nullptr || !port->getInteger(portNumber)) return false;
  entry = compactEntryOf(ip->view(), portNumber);
  return true;
}

std::uint64_t infoHashSlotHash(std::string_view infoHash) {
  // Every byte goes in, eight at a time, each word mixed by a multiplication whose high half
  // is folded back; an info hash is 20 bytes of SHA-1 output, but any text is accepted.
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  std::uint64_t hash = infoHash.size() * kMultiplier;
  std::size_t i = 0;
  for (; i + 8 <= infoHash.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, infoHash.data() + i, 8);
    const unsigned __int128 product = static_cast<unsigned __int128>(hash ^ word) * kMultiplier;
    hash = static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  }
  if (i < infoHash.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, infoHash.data() + i, infoHash.size() - i);
    const unsigned __int128 product = static_cast<unsigned __int128>(hash ^ word) * kMultiplier;
    hash = static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  }
  return hash == 0 ? 1 : hash;
}

}  // namespace ostrel
