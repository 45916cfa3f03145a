// The bencoded value tree in which nearly all of the tracker's state lives.
//
// A value is one 8-byte word. Integers and strings of up to 7 bytes live in the word itself;
// longer strings, lists and dictionaries own one heap block each, so a tree of a million peer
// records costs a few small blocks per record. The five kinds are classes of their own that
// share this one representation: BInt (32-bit), BLong (64-bit), BString (bytes), BList and
// BDict (keys kept in ascending byte order). A value of none of the kinds is "none": what a
// failed decode or lookup gives.
//
// Ownership: a container owns its elements and destroys them with itself. Values move, they
// are never copied implicitly; copy() makes a deep copy. Pointers and references into a
// container (getItem, valueAt, getValue, the views of getKeys and getValues) stay valid while
// that container is not changed: any insertion or removal may move its elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

class BInt;
class BLong;
class BString;
class BList;
class BDict;

class BValue {
 public:
  BValue() noexcept = default;  // none
  BValue(BValue&& other) noexcept : word_(other.word_) { other.word_ = 0; }
  BValue& operator=(BValue&& other) noexcept;
  BValue(const BValue&) = delete;
  BValue& operator=(const BValue&) = delete;
  ~BValue() { release(); }

  bool isNone() const { return word_ == 0; }
  bool isInt() const { return tag() == kTagInt; }
  bool isLong() const { return tag() == kTagLong || tag() == kTagBigLong; }
  bool isString() const { return tag() == kTagShortString || tag() == kTagString; }
  bool isList() const { return tag() == kTagList; }
  bool isDict() const { return tag() == kTagDict; }

  // Exactly the length of encode(*this).
  std::size_t encodedLength() const;
  // Characters of toString() for integers, the byte count for strings, and the sum over the
  // elements (keys and values) for containers.
  std::size_t length() const;
  // Decimal text of an integer, the bytes of a string; empty for containers and none.
  std::string toString() const;

  // A deep copy. Elements that are none are skipped with an error line.
  BValue copy() const;

  // The value as its kind, or nullptr when it is of another kind.
  BInt* asInt() { return isInt() ? reinterpret_cast<BInt*>(this) : nullptr; }
  BLong* asLong() { return isLong() ? reinterpret_cast<BLong*>(this) : nullptr; }
  BString* asString() { return isString() ? reinterpret_cast<BString*>(this) : nullptr; }
  BList* asList() { return isList() ? reinterpret_cast<BList*>(this) : nullptr; }
  BDict* asDict() { return isDict() ? reinterpret_cast<BDict*>(this) : nullptr; }
  const BInt* asInt() const { return isInt() ? reinterpret_cast<const BInt*>(this) : nullptr; }
  const BLong* asLong() const { return isLong() ? reinterpret_cast<const BLong*>(this) : nullptr; }
  const BString* asString() const {
    return isString() ? reinterpret_cast<const BString*>(this) : nullptr;
  }
  const BList* asList() const { return isList() ? reinterpret_cast<const BList*>(this) : nullptr; }
  const BDict* asDict() const { return isDict() ? reinterpret_cast<const BDict*>(this) : nullptr; }

  // The number of a BInt or BLong; false for every other kind.
  bool getInteger(std::int64_t& number) const;
  // The bytes of a BString; empty for every other kind. Valid while the value is unchanged.
  std::string_view bytes() const;

  // The word of a string holding `bytes`: up to seven bytes in the word itself, else a block.
  static std::uint64_t stringWordOf(std::string_view bytes) {
    if (bytes.size() > 7) return blockStringWord(bytes);
    std::uint64_t word = kTagShortString | (static_cast<std::uint64_t>(bytes.size()) << 3);
    if (!bytes.empty()) std::memcpy(reinterpret_cast<char*>(&word) + 1, bytes.data(), bytes.size());
    return word;
  }

 protected:
  // The low three bits of the word tell the kind and form; heap blocks are 8-byte aligned.
  enum : std::uint64_t {
    kTagNone = 0,         // the whole word is 0
    kTagInt = 1,          // 32-bit value in the high half
    kTagLong = 2,         // 61-bit value in the bits above the tag
    kTagBigLong = 3,      // pointer to a heap int64
    kTagShortString = 4,  // length in bits 3-5, bytes in bytes 1-7 of the word
    kTagString = 5,       // pointer to a string block (owned, or a static key)
    kTagList = 6,         // pointer to a list block, or no pointer when empty
    kTagDict = 7,         // pointer to a dictionary block, or no pointer when empty
  };
  static constexpr std::uint64_t kTagMask = 7;

  explicit BValue(std::uint64_t word) noexcept : word_(word) {}

 public:
  // The header of a list or dictionary block.
  struct ContainerHeader {
    std::uint32_t size;
    std::uint32_t capacity;
  };

 protected:
  std::uint64_t tag() const { return word_ & kTagMask; }
  template <typename T>
  T* block() const {
    return reinterpret_cast<T*>(word_ & ~kTagMask);
  }
  // Destroys what the word owns and makes it none. Only strings of more than seven bytes, big
  // integers and containers own a block.
  void release() noexcept {
    if (((0xE8u >> tag()) & 1u) != 0) releaseBlock();
    word_ = 0;
  }
  void releaseBlock() noexcept;
  static std::uint64_t blockStringWord(std::string_view bytes);

  std::uint64_t word_ = 0;

  friend class BList;
  friend class BDict;
};

class BInt : public BValue {
 public:
  explicit BInt(std::int32_t value) noexcept;
  std::int32_t getValue() const;
  void setValue(std::int32_t value);
};

class BLong : public BValue {
 public:
  explicit BLong(std::int64_t value);
  std::int64_t getValue() const;
  void setValue(std::int64_t value);
};

class BString : public BValue {
 public:
  explicit BString(std::string_view bytes) : BValue(stringWordOf(bytes)) {}
  std::string getValue() const { return std::string(view()); }
  std::string_view view() const { return bytes(); }
  std::size_t size() const;
};

class BList : public BValue {
 public:
  BList() noexcept : BValue(kTagList) {}
  // Takes over `value` when it is a list; an empty list otherwise (`value` is then unchanged).
  explicit BList(BValue&& value) noexcept;

  std::size_t size() const {
    auto* list = block<ContainerHeader>();
    return list == nullptr ? 0 : list->size;
  }
  bool isEmpty() const { return size() == 0; }
  // Destroys every element.
  void clear();
  void reserve(std::size_t capacity);

  // The elements in order; valid while the list is unchanged.
  std::span<BValue> getValue();
  std::span<const BValue> getValue() const;
  BValue& operator[](std::size_t index) { return getValue()[index]; }
  const BValue& operator[](std::size_t index) const { return getValue()[index]; }
  BValue* begin() { return getValue().data(); }
  BValue* end() { return getValue().data() + size(); }
  const BValue* begin() const { return getValue().data(); }
  const BValue* end() const { return getValue().data() + size(); }

  // Appends `item`, which the list now owns; gives the stored element.
  BValue& addItem(BValue&& item) {
    auto* list = block<ContainerHeader>();
    if (list == nullptr || list->size == list->capacity) return addItemGrowing(std::move(item));
    BValue& slot = reinterpret_cast<BValue*>(list + 1)[list->size++];
    slot.word_ = item.word_;
    item.word_ = 0;
    return slot;
  }
  // Destroys and removes every element that is this very object.
  void delItem(const BValue* item);
  // Destroys and removes `count` elements from `first` on.
  void erase(std::size_t first, std::size_t count);
  // Puts the elements in a random order (Fisher-Yates over the process's generator).
  void shuffle();

 private:
  BValue& addItemGrowing(BValue&& item);
};

class BDict : public BValue {
 public:
  BDict() noexcept : BValue(kTagDict) {}
  std::size_t size() const {
    auto* dict = block<ContainerHeader>();
    return dict == nullptr ? 0 : dict->size;
  }
  // Takes over `value` when it is a dictionary; an empty one otherwise (`value` is then
  // unchanged).
  explicit BDict(BValue&& value) noexcept;

  bool isEmpty() const { return size() == 0; }
  void clear();
  void reserve(std::size_t capacity);

  // The value stored under `key`, or nullptr.
  BValue* getItem(std::string_view key);
  const BValue* getItem(std::string_view key) const;
  // Typed lookups: nullptr (or false) when the key is absent or holds another kind.
  BDict* getDict(std::string_view key);
  const BDict* getDict(std::string_view key) const;
  BList* getList(std::string_view key);
  const BList* getList(std::string_view key) const;
  const BString* getString(std::string_view key) const;
  bool getInteger(std::string_view key, std::int64_t& number) const;

  // Inserts or replaces (the old value is destroyed); gives the stored value.
  BValue& setItem(std::string_view key, BValue&& value);
  BValue& setItem(std::string_view key, std::string_view value);
  BValue& setItem(BString&& key, BValue&& value);
  // The dictionary stored under `key`, made empty first if the key is absent or holds
  // another kind.
  BDict& ensureDict(std::string_view key);

  // Removes and destroys the entry; no effect when the key is absent.
  void delItem(std::string_view key);
  // Removes the entry and gives its value to the caller (none when absent).
  BValue takeItem(std::string_view key);

  // The position of `key`, or -1. `hint`, where the key is expected (its position in another
  // dictionary of the same keys), is tried first.
  std::ptrdiff_t indexOf(std::string_view key, std::size_t hint = kNoHint) const;
  static constexpr std::size_t kNoHint = ~std::size_t{0};

  // Entries by position, in key order.
  std::string_view keyAt(std::size_t index) const;
  // The position of the first key after `key` (size() when there is none): where a walk in key
  // order that has done `key` goes on, whether or not `key` is still there.
  std::size_t indexAfter(std::string_view key) const;
  BValue& valueAt(std::size_t index);
  const BValue& valueAt(std::size_t index) const;
  // Destroys and removes the entry at `index`.
  void eraseAt(std::size_t index);

  // Stores the dictionary in its most compact form when its keys are those of a peer record:
  // the keys are then shared and only the values take memory. Nothing changes for the caller;
  // a later insertion or removal returns it to the general form.
  void pack();

  // The keys and the values in key order, as views valid while the dictionary is unchanged.
  std::vector<std::string_view> getKeys() const;
  std::vector<BValue*> getValues();

 private:
  // Index of the entry with `key`, or -1.
  std::ptrdiff_t find(std::string_view key) const;
};

static_assert(sizeof(BValue) == 8 && sizeof(BDict) == 8 && sizeof(BString) == 8);

// Inline: every dictionary lookup reads its keys through here. A string block starts with a
// 4-byte header whose low 31 bits are the byte count.
inline std::string_view BValue::bytes() const {
  if (tag() == kTagShortString) {
    return {reinterpret_cast<const char*>(&word_) + 1, static_cast<std::size_t>((word_ >> 3) & 7)};
  }
  if (tag() == kTagString) {
    const auto* header = reinterpret_cast<const std::uint32_t*>(word_ & ~kTagMask);
    return {reinterpret_cast<const char*>(header + 1), *header & 0x7fffffffu};
  }
  return {};
}

}  // namespace ostrel
