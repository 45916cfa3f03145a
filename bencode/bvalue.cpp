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

constexpr std::uint32_t kStaticString = 1;  // string block flag: a built-in key, never freed
constexpr std::size_t kShortStringMax = 7;
constexpr std::int64_t kInlineLongLimit = std::int64_t{1} << 60;

struct StringBlock {
  std::uint32_t size;
  std::uint32_t flags;
  char* data() { return reinterpret_cast<char*>(this + 1); }
};

struct ContainerBlock {
  std::uint32_t size;
  std::uint32_t capacity;
};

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
    if (key.size() >= buckets_.size()) return nullptr;
    for (StringBlock* block : buckets_[key.size()]) {
      if (std::memcmp(block->data(), key.data(), key.size()) == 0) return block;
    }
    return nullptr;
  }

 private:
  static constexpr std::array<std::string_view, 40> kNames = {
      "announce",        "announce-list", "comment",          "completed",
      "complete",        "connected",     "created by",       "creation date",
      "downloaded",      "incomplete",    "failure reason",   "interval",
      "min interval",    "piece length",  "uploaded",         "info_hash",
      "no_peer_id",      "num_want",      "supportcrypto",    "tracker id",
      "warning message", "encoding",      "url-list",         "downloaders",
      "Connection",      "Content-Type",  "Content-Length",   "Content-Encoding",
      "Content-type",    "Set-Cookie",    "WWW-Authenticate", "Content-Disposition",
      "Location",        "Last-Modified", "Cache-Control",    "filename",
      "description",     "uploader",      "info_link",        "password"};

  struct alignas(8) Storage {
    StringBlock header;
    char bytes[24];
  };

  StaticKeys() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      std::string_view name = kNames[i];
      if (name.size() <= kShortStringMax || name.size() > sizeof(Storage::bytes)) continue;
      Storage& slot = storage_[i];
      slot.header.size = static_cast<std::uint32_t>(name.size());
      slot.header.flags = kStaticString;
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

// Builds the word of a string holding `bytes`.
std::uint64_t stringWord(std::string_view bytes) {
  if (bytes.size() <= kShortStringMax) {
    std::uint64_t word = 4 | (static_cast<std::uint64_t>(bytes.size()) << 3);
    if (!bytes.empty()) std::memcpy(reinterpret_cast<char*>(&word) + 1, bytes.data(), bytes.size());
    return word;
  }
  StringBlock* block = StaticKeys::instance().find(bytes);
  if (block == nullptr) {
    block = static_cast<StringBlock*>(allocate(sizeof(StringBlock) + bytes.size()));
    block->size = static_cast<std::uint32_t>(bytes.size());
    block->flags = 0;
    std::memcpy(block->data(), bytes.data(), bytes.size());
  }
  return reinterpret_cast<std::uint64_t>(block) | 5;
}

std::uint64_t longWord(std::int64_t value) {
  if (value >= -kInlineLongLimit && value < kInlineLongLimit) {
    return (static_cast<std::uint64_t>(value) << 3) | 2;
  }
  auto* box = static_cast<std::int64_t*>(allocate(sizeof(std::int64_t)));
  *box = value;
  return reinterpret_cast<std::uint64_t>(box) | 3;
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

void BValue::release() noexcept {
  switch (tag()) {
    case kTagBigLong:
      std::free(block<std::int64_t>());
      break;
    case kTagString: {
      auto* string = block<StringBlock>();
      if ((string->flags & kStaticString) == 0) std::free(string);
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
        auto* keys = reinterpret_cast<BValue*>(dict + 1);
        auto* values = keys + dict->capacity;
        for (std::uint32_t i = 0; i < dict->size; ++i) {
          keys[i].release();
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

std::string_view BValue::bytes() const {
  if (tag() == kTagShortString) {
    return {reinterpret_cast<const char*>(&word_) + 1, static_cast<std::size_t>((word_ >> 3) & 7)};
  }
  if (tag() == kTagString) {
    auto* string = block<StringBlock>();
    return {string->data(), string->size};
  }
  return {};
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

BString::BString(std::string_view bytes) : BValue(stringWord(bytes)) {}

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

// Draws an index below `bound` from the process generator, 15 bits at a time. One draw serves
// lists of up to 32,768 elements; longer ones combine draws so every position can be reached.
std::size_t randomBelow(std::size_t bound) {
  std::uint64_t draw = static_cast<std::uint64_t>(platform::random15());
  for (std::uint64_t range = 32768; range < bound; range <<= 15) {
    draw = (draw << 15) | static_cast<std::uint64_t>(platform::random15());
  }
  return static_cast<std::size_t>(draw % bound);
}

}  // namespace

BList::BList(BValue&& value) noexcept : BValue(kTagList) {
  if (value.isList()) std::swap(word_, value.word_);
}

std::size_t BList::size() const {
  auto* list = block<ContainerBlock>();
  return list == nullptr ? 0 : list->size;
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

BValue& BList::addItem(BValue&& item) {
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
    std::size_t other = randomBelow(i + 1);
    std::swap(items[i].word_, items[other].word_);
  }
}

// ---- dictionaries ---------------------------------------------------------------------------

namespace {

BValue* dictKeys(ContainerBlock* dict) {
  return reinterpret_cast<BValue*>(dict + 1);
}
BValue* dictValues(ContainerBlock* dict) {
  return dictKeys(dict) + dict->capacity;
}

// Byte order of keys: unsigned bytes, a shorter key before the longer one it begins.
int compareKeys(std::string_view a, std::string_view b) {
  return a.compare(b);
}

}  // namespace

BDict::BDict(BValue&& value) noexcept : BValue(kTagDict) {
  if (value.isDict()) std::swap(word_, value.word_);
}

std::size_t BDict::size() const {
  auto* dict = block<ContainerBlock>();
  return dict == nullptr ? 0 : dict->size;
}

void BDict::clear() {
  release();
  word_ = kTagDict;
}

void BDict::reserve(std::size_t capacity) {
  auto* dict = block<ContainerBlock>();
  std::uint32_t current = dict == nullptr ? 0 : dict->capacity;
  if (capacity <= current) return;
  auto* grown = static_cast<ContainerBlock*>(
      allocate(sizeof(ContainerBlock) + capacity * 2 * sizeof(BValue)));
  grown->capacity = static_cast<std::uint32_t>(capacity);
  grown->size = 0;
  if (dict != nullptr) {
    grown->size = dict->size;
    std::memcpy(static_cast<void*>(dictKeys(grown)), dictKeys(dict), dict->size * sizeof(BValue));
    std::memcpy(static_cast<void*>(dictValues(grown)), dictValues(dict),
                dict->size * sizeof(BValue));
    std::free(dict);
  }
  word_ = reinterpret_cast<std::uint64_t>(grown) | kTagDict;
}

std::ptrdiff_t BDict::find(std::string_view key) const {
  auto* dict = block<ContainerBlock>();
  if (dict == nullptr) return -1;
  const BValue* keys = dictKeys(dict);
  std::ptrdiff_t low = 0;
  std::ptrdiff_t high = static_cast<std::ptrdiff_t>(dict->size) - 1;
  while (low <= high) {
    std::ptrdiff_t middle = (low + high) / 2;
    int order = compareKeys(key, keys[middle].bytes());
    if (order == 0) return middle;
    if (order > 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return -1;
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

namespace {

// Index of the first key not less than `key` (binary search over [0, size)).
std::size_t lowerBound(ContainerBlock* dict, std::string_view key) {
  if (dict == nullptr) return 0;
  const BValue* keys = dictKeys(dict);
  std::size_t low = 0;
  std::size_t high = dict->size;
  // Entries often arrive in key order (decoding, copying): try the end first.
  if (high > 0 && compareKeys(keys[high - 1].bytes(), key) < 0) return high;
  while (low < high) {
    std::size_t middle = (low + high) / 2;
    if (compareKeys(keys[middle].bytes(), key) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

}  // namespace

// Inserts (keyWord, valueWord) at `index`, growing the block when it is full. The dictionary
// takes ownership of both words.
static BValue& insertEntry(std::uint64_t& dictWord, std::size_t index, std::uint64_t keyWord,
                           std::uint64_t valueWord) {
  auto* dict = reinterpret_cast<ContainerBlock*>(dictWord & ~std::uint64_t{7});
  std::size_t size = dict == nullptr ? 0 : dict->size;
  if (dict == nullptr || dict->size == dict->capacity) {
    std::uint32_t capacity = grownCapacity(dict == nullptr ? 0 : dict->capacity, size + 1);
    auto* grown = static_cast<ContainerBlock*>(
        allocate(sizeof(ContainerBlock) + std::size_t{capacity} * 2 * sizeof(BValue)));
    grown->capacity = capacity;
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
  }
  dict->size = static_cast<std::uint32_t>(size + 1);
  // The slots at `index` hold stale copies of moved words: overwrite them without releasing.
  std::memcpy(static_cast<void*>(dictKeys(dict) + index), &keyWord, sizeof(keyWord));
  BValue* slot = dictValues(dict) + index;
  std::memcpy(static_cast<void*>(slot), &valueWord, sizeof(valueWord));
  return *slot;
}

BValue& BDict::setItem(std::string_view key, BValue&& value) {
  std::uint64_t valueWord = value.word_;
  value.word_ = 0;
  auto* dict = block<ContainerBlock>();
  std::size_t index = lowerBound(dict, key);
  if (dict != nullptr && index < dict->size && dictKeys(dict)[index].bytes() == key) {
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
  if (dict != nullptr && index < dict->size && dictKeys(dict)[index].bytes() == keyBytes) {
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
  BValue* keys = dictKeys(dict);
  BValue* values = dictValues(dict);
  keys[index].release();
  values[index].release();
  std::size_t after = dict->size - index - 1;
  std::memmove(static_cast<void*>(keys + index), keys + index + 1, after * sizeof(BValue));
  std::memmove(static_cast<void*>(values + index), values + index + 1, after * sizeof(BValue));
  --dict->size;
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
