// The value word and its heap blocks: string blocks, list blocks and dictionary blocks.
//
// Layout of the blocks (all 8-byte aligned, from malloc):
//   string:     uint32 size, uint32 flags, then the bytes
//   list:       uint32 size, uint32 capacity, then `capacity` value words
//   dictionary: uint32 size, uint32 capacity, then `capacity` key words (strings), then
//               `capacity` value words; entry i is (key i, value i), keys ascending.
// Value words are trivially relocatable: moving an element is copying its word.
#include "bencode/bvalue.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/log.hpp"
#include "platform/random.hpp"

namespace ostrel {

static_assert(std::endian::native == std::endian::little,
              "short strings are stored in the bytes of the value word");

namespace {

constexpr std::uint32_t kStaticString = 0x80000000u;  // header bit: a built-in key, never freed
constexpr std::size_t kShortStringMax = 7;
constexpr std::int64_t kInlineLongLimit = std::int64_t{1} << 60;

// A 4-byte header (the byte count, and kStaticString for a built-in key), then the bytes: a
// 20-byte peer id or info hash fits a 24-byte allocation.
struct StringBlock {
  std::uint32_t header;
  char* data() { return reinterpret_cast<char*>(this + 1); }
  std::uint32_t size() const { return header & ~kStaticString; }
  bool isStatic() const { return (header & kStaticString) != 0; }
};
static_assert(sizeof(StringBlock) == 4);

using ContainerBlock = BValue::ContainerHeader;

void* allocate(std::size_t bytes) {
  void* memory = std::malloc(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

// Keys that many dictionaries share (peer records, replies, torrents, headers) are stored once,
// in static blocks, instead of once per dictionary. Short keys live in the word anyway.
class StaticKeys {
 public:
  static const StaticKeys& instance() {
    static const StaticKeys keys;
    return keys;
  }
  StringBlock* find(std::string_view key) const {
    if (key.size() <= kShortStringMax || key.size() >= buckets_.size()) return nullptr;
    // Every name here is eight bytes or longer: their first eight, compared as one number,
    // leave one name of a length, seldom two, to compare whole.
    std::uint64_t head;
    std::memcpy(&head, key.data(), sizeof head);
    for (StringBlock* block : buckets_[key.size()]) {
      std::uint64_t name;
      std::memcpy(&name, block->data(), sizeof name);
      if (name == head && std::memcmp(block->data(), key.data(), key.size()) == 0) return block;
    }
    return nullptr;
  }

 private:
  static constexpr std::array<std::string_view, 44> kNames = {
      "announce",        "announce-list", "comment",          "completed",
      "complete",        "connected",     "created by",       "creation date",
      "downloaded",      "incomplete",    "failure reason",   "interval",
      "min interval",    "piece length",  "uploaded",         "info_hash",
      "no_peer_id",      "num_want",      "supportcrypto",    "tracker id",
      "warning message", "encoding",      "url-list",         "downloaders",
      "Connection",      "Content-Type",  "Content-Length",   "Content-Encoding",
      "Content-type",    "Set-Cookie",    "WWW-Authenticate", "Content-Disposition",
      "Location",        "Last-Modified", "Cache-Control",    "filename",
      "description",     "uploader",      "info_link",        "password",
      "text/plain",      "text/html",     "redundant",        "requirecrypto"};

  struct alignas(8) Storage {
    StringBlock header;
    char bytes[28];
  };

  StaticKeys() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      std::string_view name = kNames[i];
      if (name.size() <= kShortStringMax || name.size() > sizeof(Storage::bytes)) continue;
      Storage& slot = storage_[i];
      slot.header.header = static_cast<std::uint32_t>(name.size()) | kStaticString;
      std::memcpy(slot.header.data(), name.data(), name.size());
      buckets_[name.size()].push_back(&slot.header);
    }
  }

  std::array<Storage, kNames.size()> storage_{};
  std::array<std::vector<StringBlock*>, 25> buckets_;
};

std::size_t decimalDigits(std::uint64_t value) {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

std::size_t integerTextLength(std::int64_t value) {
  if (value < 0) return 1 + decimalDigits(0 - static_cast<std::uint64_t>(value));
  return decimalDigits(static_cast<std::uint64_t>(value));
}

}  // namespace

// ---- the word -------------------------------------------------------------------------------

namespace {

// The word of a string of more than seven bytes: a built-in key, or a new block.
}  // namespace

std::uint64_t BValue::blockStringWord(std::string_view bytes) {
  StringBlock* block = StaticKeys::instance().find(bytes);
  if (block == nullptr) {
    block = static_cast<StringBlock*>(allocate(sizeof(StringBlock) + bytes.size()));
    block->header = static_cast<std::uint32_t>(bytes.size());
    std::memcpy(block->data(), bytes.data(), bytes.size());
  }
  return reinterpret_cast<std::uint64_t>(block) | 5;
}

namespace {

std::uint64_t stringWord(std::string_view bytes) {
  return BValue::stringWordOf(bytes);
}

std::uint64_t longWord(std::int64_t value) {
  if (value >= -kInlineLongLimit && value < kInlineLongLimit) {
    return (static_cast<std::uint64_t>(value) << 3) | 2;
  }
  auto* box = static_cast<std::int64_t*>(allocate(sizeof(std::int64_t)));
  *box = value;
  return reinterpret_cast<std::uint64_t>(box) | 3;
}

// The first eight bytes of a key as a big-endian number, zero-padded: never decreasing in key
// order.
inline std::uint64_t keyPrefix(std::string_view key) {
  if (key.size() >= 8) {
    std::uint64_t prefix;
    std::memcpy(&prefix, key.data(), 8);
    return __builtin_bswap64(prefix);
  }
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    prefix |= std::uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * i);
  }
  return prefix;
}

// keyPrefix of a stored key. A string of up to seven bytes holds them in bytes 1-7 of its word
// and zeros after them, so its prefix is the word itself, byte-swapped, without the tag byte.
inline std::uint64_t storedKeyPrefix(const BValue& key) {
  std::uint64_t word;
  std::memcpy(&word, &key, sizeof(word));
  if ((word & 7) == 4) return __builtin_bswap64(word) << 8;
  return keyPrefix(key.bytes());
}

// The order of `key`, whose keyPrefix is `prefix`, against a stored key: unsigned bytes, a
// shorter key before the longer one it begins. Most keys differ in their first eight bytes,
// which one comparison of numbers settles.
inline int compareToStored(std::string_view key, std::uint64_t prefix, const BValue& stored) {
  const std::uint64_t other = storedKeyPrefix(stored);
  if (prefix != other) return prefix < other ? -1 : 1;
  return key.compare(stored.bytes());
}

// Whether the stored key is `key`, whose keyPrefix is `prefix`.
inline bool isStoredKey(const BValue& stored, std::string_view key, std::uint64_t prefix) {
  return storedKeyPrefix(stored) == prefix && stored.bytes() == key;
}

// Index of the first of keys[low, high) not less than `key` (binary search).
inline std::size_t lowerBoundIn(const BValue* keys, std::size_t low, std::size_t high,
                                std::string_view key, std::uint64_t prefix) {
  while (low < high) {
    const std::size_t middle = (low + high) / 2;
    if (compareToStored(key, prefix, keys[middle]) > 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

// ---- dictionary layouts ---------------------------------------------------------------------
//
// A general dictionary block holds `capacity` key words, then `capacity` value words. A
// dictionary whose keys are exactly one of the shapes below (the peer records, of which the
// tracker holds a million) is stored shaped: the block holds only its values, its capacity word
// carries kShapedDict and the shape's number, and the keys come from the shape. Any insertion or
// removal turns a shaped block back into a general one first.

constexpr std::uint32_t kShapedDict = 0x80000000u;

struct DictShape {
  std::uint32_t size = 0;
  std::uint64_t keys[8] = {};  // value words of the keys: static atoms or short strings
};

class DictShapes {
 public:
  static const DictShapes& instance() {
    static const DictShapes shapes;
    return shapes;
  }
  const DictShape& at(std::uint32_t index) const { return shapes_[index]; }

  // The number of the shape whose keys are exactly `keys`, or -1.
  int find(const BValue* keys, std::size_t size) const {
    for (std::size_t s = 0; s < shapes_.size(); ++s) {
      const DictShape& shape = shapes_[s];
      if (shape.size != size) continue;
      const auto* shapeKeys = reinterpret_cast<const BValue*>(shape.keys);
      std::size_t i = 0;
      while (i < size && keys[i].bytes() == shapeKeys[i].bytes()) ++i;
      if (i == size) return static_cast<int>(s);
    }
    return -1;
  }

 private:
  DictShapes() {
    // Peer records as announces make them, and as the tracker link makes them (with "hop").
    const std::array<std::vector<std::string_view>, 2> names = {{
        {"connected", "downloaded", "ip", "left", "port", "uploaded"},
        {"connected", "downloaded", "hop", "ip", "left", "port", "uploaded"},
    }};
    for (std::size_t s = 0; s < names.size(); ++s) {
      shapes_[s].size = static_cast<std::uint32_t>(names[s].size());
      for (std::size_t k = 0; k < names[s].size(); ++k)
        shapes_[s].keys[k] = stringWord(names[s][k]);
    }
  }
  std::array<DictShape, 2> shapes_;
};

bool isShaped(const ContainerBlock* dict) {
  return (dict->capacity & kShapedDict) != 0;
}

BValue* dictKeys(ContainerBlock* dict) {
  if (isShaped(dict)) {
    const DictShape& shape = DictShapes::instance().at(dict->capacity & ~kShapedDict);
    return reinterpret_cast<BValue*>(const_cast<std::uint64_t*>(shape.keys));
  }
  return reinterpret_cast<BValue*>(dict + 1);
}

BValue* dictValues(ContainerBlock* dict) {
  if (isShaped(dict)) return reinterpret_cast<BValue*>(dict + 1);
  return reinterpret_cast<BValue*>(dict + 1) + dict->capacity;
}

// Dictionaries this large (the tables keyed by info hash, the peers of a torrent) also keep the
// first four bytes of every key in an array after the values, so that a lookup searches one
// contiguous array instead of touching the separate block of every key it compares. Only keys
// that share those four bytes are then compared whole.
constexpr std::uint32_t kPrefixedCapacity = 64;
using KeyPrefix = std::uint32_t;

inline KeyPrefix shortPrefix(std::uint64_t prefix) {
  return static_cast<KeyPrefix>(prefix >> 32);
}

bool hasPrefixes(const ContainerBlock* dict) {
  return !isShaped(dict) && dict->capacity >= kPrefixedCapacity;
}

KeyPrefix* dictPrefixes(ContainerBlock* dict) {
  return reinterpret_cast<KeyPrefix*>(dictValues(dict) + dict->capacity);
}

// Fills the prefix array of a prefixed block from its keys.
void fillPrefixes(ContainerBlock* dict) {
  if (!hasPrefixes(dict)) return;
  const BValue* keys = dictKeys(dict);
  KeyPrefix* prefixes = dictPrefixes(dict);
  for (std::uint32_t i = 0; i < dict->size; ++i) {
    prefixes[i] = shortPrefix(storedKeyPrefix(keys[i]));
  }
}

ContainerBlock* newDictBlock(std::uint32_t capacity) {
  const std::size_t prefixBytes =
      capacity >= kPrefixedCapacity ? std::size_t{capacity} * sizeof(KeyPrefix) : 0;
  auto* dict = static_cast<ContainerBlock*>(
      allocate(sizeof(ContainerBlock) + std::size_t{capacity} * 2 * sizeof(BValue) + prefixBytes));
  dict->size = 0;
  dict->capacity = capacity;
  return dict;
}

// Index of the first key not less than `key`.
std::size_t lowerBound(ContainerBlock* dict, std::string_view key) {
  if (dict == nullptr) return 0;
  const BValue* keys = dictKeys(dict);
  const std::size_t size = dict->size;
  const std::uint64_t prefix = keyPrefix(key);
  // Entries often arrive in key order (decoding, copying): try the end first.
  if (!hasPrefixes(dict)) {
    if (size > 0 && compareToStored(key, prefix, keys[size - 1]) > 0) return size;
    return lowerBoundIn(keys, 0, size, key, prefix);
  }
  const KeyPrefix* prefixes = dictPrefixes(dict);
  const KeyPrefix target = shortPrefix(prefix);
  if (size > 0 && prefixes[size - 1] < target) return size;
  const KeyPrefix* first = std::lower_bound(prefixes, prefixes + size, target);
  if (first == prefixes + size || *first != target) return first - prefixes;
  const KeyPrefix* last = std::upper_bound(first, prefixes + size, target);
  return lowerBoundIn(keys, first - prefixes, last - prefixes, key, prefix);
}

// Turns a shaped block into a general one with room for `capacity` entries.
void unshape(std::uint64_t& word, std::size_t capacity) {
  auto* dict = reinterpret_cast<ContainerBlock*>(word & ~std::uint64_t{7});
  if (dict == nullptr || !isShaped(dict)) return;
  const std::uint32_t size = dict->size;
  ContainerBlock* general =
      newDictBlock(static_cast<std::uint32_t>(std::max<std::size_t>(capacity, size)));
  general->size = size;
  std::memcpy(static_cast<void*>(dictKeys(general)), dictKeys(dict), size * sizeof(BValue));
  std::memcpy(static_cast<void*>(dictValues(general)), dictValues(dict), size * sizeof(BValue));
  std::free(dict);
  word = reinterpret_cast<std::uint64_t>(general) | 7;
}

}  // namespace

BValue& BValue::operator=(BValue&& other) noexcept {
  if (this != &other) {
    release();
    word_ = other.word_;
    other.word_ = 0;
  }
  return *this;
}

void BValue::releaseBlock() noexcept {
  switch (tag()) {
    case kTagBigLong:
      std::free(block<std::int64_t>());
      break;
    case kTagString: {
      auto* string = block<StringBlock>();
      if (!string->isStatic()) std::free(string);
      break;
    }
    case kTagList:
      if (auto* list = block<ContainerBlock>()) {
        auto* items = reinterpret_cast<BValue*>(list + 1);
        for (std::uint32_t i = 0; i < list->size; ++i) items[i].release();
        std::free(list);
      }
      break;
    case kTagDict:
      if (auto* dict = block<ContainerBlock>()) {
        BValue* values = dictValues(dict);
        const bool shaped = isShaped(dict);  // the keys of a shape are shared: never released
        BValue* keys = shaped ? nullptr : dictKeys(dict);
        for (std::uint32_t i = 0; i < dict->size; ++i) {
          if (!shaped) keys[i].release();
          values[i].release();
        }
        std::free(dict);
      }
      break;
    default:
      break;
  }
  word_ = 0;
}

bool BValue::getInteger(std::int64_t& number) const {
  switch (tag()) {
    case kTagInt:
      number = static_cast<std::int32_t>(word_ >> 32);
      return true;
    case kTagLong:
      number = static_cast<std::int64_t>(word_) >> 3;
      return true;
    case kTagBigLong:
      number = *block<std::int64_t>();
      return true;
    default:
      return false;
  }
}

std::size_t BValue::encodedLength() const {
  std::int64_t number = 0;
  if (getInteger(number)) return integerTextLength(number) + 2;
  if (isString()) {
    std::size_t size = bytes().size();
    return decimalDigits(size) + 1 + size;
  }
  if (const BList* list = asList()) {
    std::size_t total = 2;
    for (const BValue& item : *list) total += item.encodedLength();
    return total;
  }
  if (const BDict* dict = asDict()) {
    std::size_t total = 2;
    for (std::size_t i = 0; i < dict->size(); ++i) {
      std::size_t keySize = dict->keyAt(i).size();
      total += decimalDigits(keySize) + 1 + keySize + dict->valueAt(i).encodedLength();
    }
    return total;
  }
  return 0;
}

std::size_t BValue::length() const {
  std::int64_t number = 0;
  if (getInteger(number)) return integerTextLength(number);
  if (isString()) return bytes().size();
  if (const BList* list = asList()) {
    std::size_t total = 0;
    for (const BValue& item : *list) total += item.length();
    return total;
  }
  if (const BDict* dict = asDict()) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < dict->size(); ++i) {
      total += dict->keyAt(i).size() + dict->valueAt(i).length();
    }
    return total;
  }
  return 0;
}

std::string BValue::toString() const {
  std::int64_t number = 0;
  if (getInteger(number)) {
    char text[24];
    auto result = std::to_chars(text, text + sizeof(text), number);
    return std::string(text, result.ptr);
  }
  return std::string(bytes());
}

BValue BValue::copy() const {
  switch (tag()) {
    case kTagInt:
    case kTagLong:
    case kTagShortString:
      return BValue(word_);
    case kTagBigLong:
      return BValue(longWord(*block<std::int64_t>()));
    case kTagString:
      return BValue(stringWord(bytes()));
    case kTagList: {
      BList copied;
      const BList& source = *asList();
      copied.reserve(source.size());
      for (const BValue& item : source) {
        if (item.isNone()) {
          logMessage("error copying list - found invalid atom, ignoring\n");
          continue;
        }
        copied.addItem(item.copy());
      }
      return copied;
    }
    case kTagDict: {
      BDict copied;
      const BDict& source = *asDict();
      copied.reserve(source.size());
      for (std::size_t i = 0; i < source.size(); ++i) {
        const BValue& value = source.valueAt(i);
        if (value.isNone()) {
          logMessage("error copying dictionary - found invalid atom, ignoring\n");
          continue;
        }
        copied.setItem(source.keyAt(i), value.copy());
      }
      copied.pack();
      return copied;
    }
    default:
      return BValue();
  }
}

// ---- integers and strings -------------------------------------------------------------------

BInt::BInt(std::int32_t value) noexcept
    : BValue((static_cast<std::uint64_t>(static_cast<std::uint32_t>(value)) << 32) | kTagInt) {}

std::int32_t BInt::getValue() const {
  return static_cast<std::int32_t>(word_ >> 32);
}

void BInt::setValue(std::int32_t value) {
  word_ = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(value)) << 32) | kTagInt;
}

BLong::BLong(std::int64_t value) : BValue(longWord(value)) {}

std::int64_t BLong::getValue() const {
  std::int64_t number = 0;
  getInteger(number);
  return number;
}

void BLong::setValue(std::int64_t value) {
  if (tag() == kTagBigLong) {
    *block<std::int64_t>() = value;
    return;
  }
  word_ = longWord(value);
}

std::size_t BString::size() const {
  return bytes().size();
}

// ---- lists ----------------------------------------------------------------------------------

namespace {

std::uint32_t grownCapacity(std::uint32_t capacity, std::size_t needed) {
  std::size_t grown = capacity < 4 ? 4 : capacity + capacity / 2;
  return static_cast<std::uint32_t>(std::max(grown, needed));
}

ContainerBlock* newListBlock(std::uint32_t capacity) {
  auto* list = static_cast<ContainerBlock*>(
      allocate(sizeof(ContainerBlock) + std::size_t{capacity} * sizeof(BValue)));
  list->size = 0;
  list->capacity = capacity;
  return list;
}

BValue* listItems(ContainerBlock* list) {
  return reinterpret_cast<BValue*>(list + 1);
}

}  // namespace

BList::BList(BValue&& value) noexcept : BValue(kTagList) {
  if (value.isList()) std::swap(word_, value.word_);
}

void BList::clear() {
  release();
  word_ = kTagList;
}

void BList::reserve(std::size_t capacity) {
  auto* list = block<ContainerBlock>();
  std::uint32_t current = list == nullptr ? 0 : list->capacity;
  if (capacity <= current) return;
  ContainerBlock* grown = newListBlock(static_cast<std::uint32_t>(capacity));
  if (list != nullptr) {
    grown->size = list->size;
    std::memcpy(static_cast<void*>(listItems(grown)), listItems(list),
                std::size_t{list->size} * sizeof(BValue));
    std::free(list);
  }
  word_ = reinterpret_cast<std::uint64_t>(grown) | kTagList;
}

std::span<BValue> BList::getValue() {
  auto* list = block<ContainerBlock>();
  if (list == nullptr) return {};
  return {listItems(list), list->size};
}

std::span<const BValue> BList::getValue() const {
  auto* list = block<ContainerBlock>();
  if (list == nullptr) return {};
  return {listItems(list), list->size};
}

BValue& BList::addItemGrowing(BValue&& item) {
  std::uint64_t word = item.word_;
  item.word_ = 0;
  auto* list = block<ContainerBlock>();
  if (list == nullptr || list->size == list->capacity) {
    reserve(grownCapacity(list == nullptr ? 0 : list->capacity, size() + 1));
    list = block<ContainerBlock>();
  }
  BValue& slot = listItems(list)[list->size++];
  slot.word_ = word;
  return slot;
}

void BList::delItem(const BValue* item) {
  std::span<BValue> items = getValue();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (&items[i] == item) {
      erase(i, 1);
      return;
    }
  }
}

void BList::erase(std::size_t first, std::size_t count) {
  auto* list = block<ContainerBlock>();
  if (list == nullptr || first >= list->size) return;
  count = std::min<std::size_t>(count, list->size - first);
  BValue* items = listItems(list);
  for (std::size_t i = first; i < first + count; ++i) items[i].release();
  std::memmove(static_cast<void*>(items + first), items + first + count,
               (list->size - first - count) * sizeof(BValue));
  list->size -= static_cast<std::uint32_t>(count);
}

void BList::shuffle() {
  std::span<BValue> items = getValue();
  for (std::size_t i = 1; i < items.size(); ++i) {
    std::size_t other = platform::randomBelow(i + 1);
    std::swap(items[i].word_, items[other].word_);
  }
}

// ---- dictionaries ---------------------------------------------------------------------------

namespace {}  // namespace

BDict::BDict(BValue&& value) noexcept : BValue(kTagDict) {
  if (value.isDict()) std::swap(word_, value.word_);
}

void BDict::clear() {
  release();
  word_ = kTagDict;
}

void BDict::reserve(std::size_t capacity) {
  auto* dict = block<ContainerBlock>();
  if (dict != nullptr && isShaped(dict)) {
    if (capacity <= dict->size) return;
    unshape(word_, capacity);
    return;
  }
  std::uint32_t current = dict == nullptr ? 0 : dict->capacity;
  if (capacity <= current) return;
  ContainerBlock* grown = newDictBlock(static_cast<std::uint32_t>(capacity));
  if (dict != nullptr) {
    grown->size = dict->size;
    std::memcpy(static_cast<void*>(dictKeys(grown)), dictKeys(dict), dict->size * sizeof(BValue));
    std::memcpy(static_cast<void*>(dictValues(grown)), dictValues(dict),
                dict->size * sizeof(BValue));
    std::free(dict);
    fillPrefixes(grown);
  }
  word_ = reinterpret_cast<std::uint64_t>(grown) | kTagDict;
}

std::ptrdiff_t BDict::find(std::string_view key) const {
  auto* dict = block<ContainerBlock>();
  if (dict == nullptr) return -1;
  const std::size_t index = lowerBound(dict, key);
  if (index < dict->size && isStoredKey(dictKeys(dict)[index], key, keyPrefix(key))) {
    return static_cast<std::ptrdiff_t>(index);
  }
  return -1;
}

std::ptrdiff_t BDict::indexOf(std::string_view key, std::size_t hint) const {
  if (hint < size() && keyAt(hint) == key) return static_cast<std::ptrdiff_t>(hint);
  return find(key);
}

BValue* BDict::getItem(std::string_view key) {
  std::ptrdiff_t index = find(key);
  return index < 0 ? nullptr : &dictValues(block<ContainerBlock>())[index];
}

const BValue* BDict::getItem(std::string_view key) const {
  std::ptrdiff_t index = find(key);
  return index < 0 ? nullptr : &dictValues(block<ContainerBlock>())[index];
}

BDict* BDict::getDict(std::string_view key) {
  BValue* value = getItem(key);
  return value == nullptr ? nullptr : value->asDict();
}

const BDict* BDict::getDict(std::string_view key) const {
  const BValue* value = getItem(key);
  return value == nullptr ? nullptr : value->asDict();
}

BList* BDict::getList(std::string_view key) {
  BValue* value = getItem(key);
  return value == nullptr ? nullptr : value->asList();
}

const BList* BDict::getList(std::string_view key) const {
  const BValue* value = getItem(key);
  return value == nullptr ? nullptr : value->asList();
}

const BString* BDict::getString(std::string_view key) const {
  const BValue* value = getItem(key);
  return value == nullptr ? nullptr : value->asString();
}

bool BDict::getInteger(std::string_view key, std::int64_t& number) const {
  const BValue* value = getItem(key);
  return value != nullptr && value->getInteger(number);
}

// Inserts (keyWord, valueWord) at `index`, growing the block when it is full. The dictionary
// takes ownership of both words.
static BValue& insertEntry(std::uint64_t& dictWord, std::size_t index, std::uint64_t keyWord,
                           std::uint64_t valueWord) {
  auto* dict = reinterpret_cast<ContainerBlock*>(dictWord & ~std::uint64_t{7});
  if (dict != nullptr && isShaped(dict)) {
    unshape(dictWord, std::size_t{dict->size} + 1);
    dict = reinterpret_cast<ContainerBlock*>(dictWord & ~std::uint64_t{7});
  }
  std::size_t size = dict == nullptr ? 0 : dict->size;
  const std::uint32_t capacityBefore = dict == nullptr ? 0 : dict->capacity;
  if (dict == nullptr || dict->size == dict->capacity) {
    std::uint32_t capacity = grownCapacity(dict == nullptr ? 0 : dict->capacity, size + 1);
    ContainerBlock* grown = newDictBlock(capacity);
    grown->size = static_cast<std::uint32_t>(size);
    if (dict != nullptr) {
      BValue* oldKeys = dictKeys(dict);
      BValue* oldValues = dictValues(dict);
      BValue* newKeys = dictKeys(grown);
      BValue* newValues = dictValues(grown);
      std::memcpy(static_cast<void*>(newKeys), oldKeys, index * sizeof(BValue));
      std::memcpy(static_cast<void*>(newKeys + index + 1), oldKeys + index,
                  (size - index) * sizeof(BValue));
      std::memcpy(static_cast<void*>(newValues), oldValues, index * sizeof(BValue));
      std::memcpy(static_cast<void*>(newValues + index + 1), oldValues + index,
                  (size - index) * sizeof(BValue));
      std::free(dict);
    }
    dict = grown;
    dictWord = reinterpret_cast<std::uint64_t>(grown) | 7;
  } else {
    BValue* keys = dictKeys(dict);
    BValue* values = dictValues(dict);
    std::memmove(static_cast<void*>(keys + index + 1), keys + index,
                 (size - index) * sizeof(BValue));
    std::memmove(static_cast<void*>(values + index + 1), values + index,
                 (size - index) * sizeof(BValue));
    if (hasPrefixes(dict)) {
      KeyPrefix* prefixes = dictPrefixes(dict);
      std::memmove(prefixes + index + 1, prefixes + index, (size - index) * sizeof(KeyPrefix));
    }
  }
  dict->size = static_cast<std::uint32_t>(size + 1);
  // The slots at `index` hold stale copies of moved words: overwrite them without releasing.
  std::memcpy(static_cast<void*>(dictKeys(dict) + index), &keyWord, sizeof(keyWord));
  BValue* slot = dictValues(dict) + index;
  std::memcpy(static_cast<void*>(slot), &valueWord, sizeof(valueWord));
  if (hasPrefixes(dict)) {
    // A block that just grew gets all its prefixes; otherwise only the new entry's.
    if (dict->capacity == capacityBefore) {
      dictPrefixes(dict)[index] = shortPrefix(storedKeyPrefix(dictKeys(dict)[index]));
    } else {
      fillPrefixes(dict);
    }
  }
  return *slot;
}

BValue& BDict::setItem(std::string_view key, BValue&& value) {
  std::uint64_t valueWord = value.word_;
  value.word_ = 0;
  auto* dict = block<ContainerBlock>();
  std::size_t index = lowerBound(dict, key);
  if (dict != nullptr && index < dict->size &&
      isStoredKey(dictKeys(dict)[index], key, keyPrefix(key))) {
    BValue& slot = dictValues(dict)[index];
    slot.release();
    slot.word_ = valueWord;
    return slot;
  }
  // The key is copied before the block can move: it may point into this dictionary.
  return insertEntry(word_, index, stringWord(key), valueWord);
}

BValue& BDict::setItem(std::string_view key, std::string_view value) {
  return setItem(key, BString(value));
}

BValue& BDict::setItem(BString&& key, BValue&& value) {
  std::uint64_t keyWord = key.word_;
  key.word_ = 0;
  std::uint64_t valueWord = value.word_;
  value.word_ = 0;
  BValue keyHolder(keyWord);  // released if an equal key is already stored
  auto* dict = block<ContainerBlock>();
  std::string_view keyBytes = keyHolder.bytes();
  std::size_t index = lowerBound(dict, keyBytes);
  if (dict != nullptr && index < dict->size &&
      isStoredKey(dictKeys(dict)[index], keyBytes, keyPrefix(keyBytes))) {
    BValue& slot = dictValues(dict)[index];
    slot.release();
    slot.word_ = valueWord;
    return slot;
  }
  keyHolder.word_ = 0;
  return insertEntry(word_, index, keyWord, valueWord);
}

BDict& BDict::ensureDict(std::string_view key) {
  BValue* value = getItem(key);
  if (value != nullptr && value->isDict()) return *value->asDict();
  return *setItem(key, BDict()).asDict();
}

void BDict::eraseAt(std::size_t index) {
  auto* dict = block<ContainerBlock>();
  if (dict == nullptr || index >= dict->size) return;
  if (isShaped(dict)) {
    unshape(word_, dict->size);
    dict = block<ContainerBlock>();
  }
  BValue* keys = dictKeys(dict);
  BValue* values = dictValues(dict);
  keys[index].release();
  values[index].release();
  std::size_t after = dict->size - index - 1;
  std::memmove(static_cast<void*>(keys + index), keys + index + 1, after * sizeof(BValue));
  std::memmove(static_cast<void*>(values + index), values + index + 1, after * sizeof(BValue));
  if (hasPrefixes(dict)) {
    KeyPrefix* prefixes = dictPrefixes(dict);
    std::memmove(prefixes + index, prefixes + index + 1, after * sizeof(KeyPrefix));
  }
  --dict->size;
}

void BDict::pack() {
  auto* dict = block<ContainerBlock>();
  if (dict == nullptr || isShaped(dict)) return;
  const int shape = DictShapes::instance().find(dictKeys(dict), dict->size);
  if (shape < 0) return;
  auto* shaped = static_cast<ContainerBlock*>(
      allocate(sizeof(ContainerBlock) + std::size_t{dict->size} * sizeof(BValue)));
  shaped->size = dict->size;
  shaped->capacity = kShapedDict | static_cast<std::uint32_t>(shape);
  std::memcpy(static_cast<void*>(dictValues(shaped)), dictValues(dict),
              dict->size * sizeof(BValue));
  BValue* keys = dictKeys(dict);
  for (std::uint32_t i = 0; i < dict->size; ++i) keys[i].release();
  std::free(dict);
  word_ = reinterpret_cast<std::uint64_t>(shaped) | kTagDict;
}

void BDict::delItem(std::string_view key) {
  std::ptrdiff_t index = find(key);
  if (index >= 0) eraseAt(static_cast<std::size_t>(index));
}

BValue BDict::takeItem(std::string_view key) {
  std::ptrdiff_t index = find(key);
  if (index < 0) return BValue();
  BValue taken(std::move(dictValues(block<ContainerBlock>())[index]));
  eraseAt(static_cast<std::size_t>(index));
  return taken;
}

std::string_view BDict::keyAt(std::size_t index) const {
  return dictKeys(block<ContainerBlock>())[index].bytes();
}

std::size_t BDict::indexAfter(std::string_view key) const {
  std::size_t low = 0;
  std::size_t high = size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (keyAt(middle) <= key) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

BValue& BDict::valueAt(std::size_t index) {
  return dictValues(block<ContainerBlock>())[index];
}

const BValue& BDict::valueAt(std::size_t index) const {
  return dictValues(block<ContainerBlock>())[index];
}

std::vector<std::string_view> BDict::getKeys() const {
  std::vector<std::string_view> keys;
  keys.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) keys.push_back(keyAt(i));
  return keys;
}

std::vector<BValue*> BDict::getValues() {
  std::vector<BValue*> values;
  values.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) values.push_back(&valueAt(i));
  return values;
}

}  // namespace ostrel
