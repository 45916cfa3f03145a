// A table keyed by info hash for what the tracker keeps per torrent beside the peer table: one
// open-addressing table (linear probing) whose slots hold the values themselves, so that a
// lookup touches the slot it ends on and little else. An info hash of up to 20 bytes is kept in
// its slot; longer keys (any text is accepted as an info hash) get a block of their own.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// The slot hash of an info hash: never 0, which marks an empty slot.
std::uint64_t infoHashSlotHash(std::string_view infoHash);

template <typename Value>
class InfoHashTable {
 public:
  // The value of `infoHash`, or nullptr. Pointers stay valid until the next ensure or erase.
  Value* find(std::string_view infoHash) {
    if (size_ == 0) return nullptr;
    Slot& slot = slots_[probe(infoHash, infoHashSlotHash(infoHash))];
    return slot.hash == 0 ? nullptr : &slot.value;
  }
  const Value* find(std::string_view infoHash) const {
    if (size_ == 0) return nullptr;
    const Slot& slot = slots_[probe(infoHash, infoHashSlotHash(infoHash))];
    return slot.hash == 0 ? nullptr : &slot.value;
  }

  // The value of `infoHash`, added as Value() when it is absent.
  Value& ensure(std::string_view infoHash) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    const std::uint64_t hash = infoHashSlotHash(infoHash);
    Slot& slot = slots_[probe(infoHash, hash)];
    if (slot.hash != 0) return slot.value;
    slot.hash = hash;
    slot.keySize = static_cast<std::uint32_t>(infoHash.size());
    if (infoHash.size() <= slot.shortKey.size()) {
      std::memcpy(slot.shortKey.data(), infoHash.data(), infoHash.size());
    } else {
      slot.longKey = std::make_unique<char[]>(infoHash.size());
      std::memcpy(slot.longKey.get(), infoHash.data(), infoHash.size());
    }
    ++size_;
    return slot.value;
  }

  // Removes the value of `infoHash`; no effect when it is absent.
  void erase(std::string_view infoHash) {
    if (size_ == 0) return;
    std::size_t hole = probe(infoHash, infoHashSlotHash(infoHash));
    if (slots_[hole].hash == 0) return;
    // Backward-shift deletion: each later slot of the run that may move into the hole does, so
    // that no lookup meets an empty slot before the key it looks for.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t next = (hole + 1) & mask; slots_[next].hash != 0; next = (next + 1) & mask) {
      const std::size_t home = slots_[next].hash & mask;
      if (((next - home) & mask) >= ((next - hole) & mask)) {
        slots_[hole] = std::move(slots_[next]);
        hole = next;
      }
    }
    slots_[hole] = Slot();
    --size_;
  }

  // Removes every value whose info hash `gone` holds true for.
  template <typename Predicate>
  void eraseIf(Predicate gone) {
    std::vector<std::string> doomed;
    for (const Slot& slot : slots_) {
      if (slot.hash != 0 && gone(slot.key())) doomed.emplace_back(slot.key());
    }
    for (const std::string& infoHash : doomed) erase(infoHash);
  }

  void clear() {
    slots_.clear();
    size_ = 0;
  }
  std::size_t size() const { return size_; }

 private:
  struct Slot {
    std::uint64_t hash = 0;  // 0: an empty slot
    std::uint32_t keySize = 0;
    std::array<char, 20> shortKey{};
    std::unique_ptr<char[]> longKey;  // keys of more than 20 bytes
    Value value{};

    std::string_view key() const {
      return {keySize <= shortKey.size() ? shortKey.data() : longKey.get(), keySize};
    }
  };

  // The slot holding `infoHash`, or the empty slot where it would go.
  std::size_t probe(std::string_view infoHash, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.hash == 0 || (slot.hash == hash && slot.key() == infoHash)) return i;
    }
  }

  void grow() {
    std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (Slot& slot : old) {
      if (slot.hash == 0) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].hash != 0) i = (i + 1) & mask;
      slots_[i] = std::move(slot);
    }
  }

  std::vector<Slot> slots_;  // a power of two in size, at most three quarters full
  std::size_t size_ = 0;
};

}  // namespace ostrel
