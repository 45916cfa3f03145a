// Encoder, positional decoder and whole-file load and save of bencoded values.
#include "bencode/bcodec.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include "core/log.hpp"
#include "platform/file_system.hpp"

namespace ostrel {

namespace {

void appendDecimal(std::string& out, std::int64_t number) {
  char text[24];
  auto result = std::to_chars(text, text + sizeof(text), number);
  out.append(text, result.ptr);
}

void appendString(std::string& out, std::string_view bytes) {
  appendDecimal(out, static_cast<std::int64_t>(bytes.size()));
  out.push_back(':');
  out.append(bytes);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The runtime's white space for formatted input.
bool isBlank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Reads a signed decimal from `span` the way formatted input does: leading white space, an
// optional sign, digits up to the first non-digit; the rest is ignored. A span without digits
// reads as 0; a number beyond 64 bits is clamped to the nearest limit.
std::int64_t readInteger(std::string_view span) {
  std::size_t i = 0;
  while (i < span.size() && isBlank(span[i])) ++i;
  bool negative = false;
  if (i < span.size() && (span[i] == '-' || span[i] == '+')) negative = span[i++] == '-';
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (; i < span.size() && isDigit(span[i]); ++i) {
    unsigned digit = static_cast<unsigned>(span[i] - '0');
    if (magnitude > (limit - digit) / 10) {
      magnitude = limit;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                            : -static_cast<std::int64_t>(magnitude);
}

// Reads the digits of a string length; a length beyond the size type is clamped, which then
// takes whatever input remains.
std::size_t readLength(std::string_view digits) {
  std::size_t length = 0;
  for (char c : digits) {
    std::size_t digit = static_cast<std::size_t>(c - '0');
    if (length > (std::numeric_limits<std::size_t>::max() - digit) / 10) {
      return std::numeric_limits<std::size_t>::max();
    }
    length = length * 10 + digit;
  }
  return length;
}

std::size_t decimalLength(std::size_t value) {
  std::size_t digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

// One decode: the input and the search cache for the "e" that ends an integer. Positions only
// move forward, so remembering the last search keeps hostile input of many integers sharing
// one distant "e" linear.
class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : bytes_(bytes) {}

  // Decodes the value at `pos`; on success `length` is the length of its canonical encoding,
  // which is how far the enclosing container moves.
  BValue decodeAt(std::size_t pos, int depth, std::size_t& length);

 private:
  BValue decodeInteger(std::size_t pos, std::size_t& length);
  BValue decodeString(std::size_t pos, std::size_t& length);
  BValue decodeList(std::size_t pos, int depth, std::size_t& length);
  BValue decodeDict(std::size_t pos, int depth, std::size_t& length);
  std::size_t findIntegerEnd(std::size_t pos);

  std::string_view bytes_;
  std::size_t searchFrom_ = std::string_view::npos;
  std::size_t searchFound_ = std::string_view::npos;
};

std::size_t Decoder::findIntegerEnd(std::size_t pos) {
  if (searchFrom_ != std::string_view::npos && pos >= searchFrom_ &&
      (searchFound_ == std::string_view::npos || pos <= searchFound_)) {
    return searchFound_;
  }
  searchFrom_ = pos;
  searchFound_ = bytes_.find('e', pos);
  return searchFound_;
}

BValue Decoder::decodeAt(std::size_t pos, int depth, std::size_t& length) {
  if (pos >= bytes_.size()) {
    logMessage("error decoding - out of range\n");
    return BValue();
  }
  char c = bytes_[pos];
  if (c == 'i') return decodeInteger(pos, length);
  if (isDigit(c)) return decodeString(pos, length);
  if (c == 'l' || c == 'd') {
    if (depth >= kMaxDecodeDepth) {
      logMessage("error decoding - nesting too deep, halting decode\n");
      return BValue();
    }
    return c == 'l' ? decodeList(pos, depth + 1, length) : decodeDict(pos, depth + 1, length);
  }
  logMessage("error decoding - found unexpected character %d, halting decode\n",
             static_cast<int>(static_cast<signed char>(c)));
  return BValue();
}

BValue Decoder::decodeInteger(std::size_t pos, std::size_t& length) {
  std::size_t end = findIntegerEnd(pos);
  if (end == std::string_view::npos) {
    logMessage("error decoding long - couldn't find \"e\", halting decode\n");
    return BValue();
  }
  BLong number(readInteger(bytes_.substr(pos + 1, end - pos - 1)));
  length = number.encodedLength();
  return number;
}

BValue Decoder::decodeString(std::size_t pos, std::size_t& length) {
  std::size_t separator = pos;
  while (separator < bytes_.size() && isDigit(bytes_[separator])) ++separator;
  if (separator == bytes_.size()) {
    logMessage("error decoding string - couldn't find \":\", halting decode\n");
    return BValue();
  }
  std::size_t size = readLength(bytes_.substr(pos, separator - pos));
  std::string_view text = bytes_.substr(separator + 1, size);
  length = decimalLength(text.size()) + 1 + text.size();
  return BString(text);
}

BValue Decoder::decodeList(std::size_t pos, int depth, std::size_t& length) {
  BList list;
  std::size_t p = pos + 1;
  length = 2;
  while (p < bytes_.size() && bytes_[p] != 'e') {
    std::size_t itemLength = 0;
    BValue item = decodeAt(p, depth, itemLength);
    if (item.isNone()) {
      logMessage("error decoding list - error decoding list item, discarding list\n");
      return BValue();
    }
    list.addItem(std::move(item));
    p += itemLength;
    length += itemLength;
  }
  return list;
}

BValue Decoder::decodeDict(std::size_t pos, int depth, std::size_t& length) {
  BDict dict;
  std::size_t p = pos + 1;
  bool replaced = false;
  length = 2;
  while (p < bytes_.size() && bytes_[p] != 'e') {
    std::size_t keyLength = 0;
    BValue key = decodeAt(p, depth, keyLength);
    if (!key.isString()) {
      logMessage("error decoding dictionary - error decoding key, discarding dictionary\n");
      return BValue();
    }
    p += keyLength;
    if (p >= bytes_.size()) break;  // a key without a value is dropped
    std::size_t valueLength = 0;
    BValue value = decodeAt(p, depth, valueLength);
    if (value.isNone()) {
      logMessage("error decoding dictionary - error decoding value, discarding dictionary\n");
      return BValue();
    }
    std::size_t before = dict.size();
    dict.setItem(std::move(*key.asString()), std::move(value));
    replaced = replaced || dict.size() == before;
    p += valueLength;
    length += keyLength + valueLength;
  }
  // A repeated key keeps only its last value: only then does the canonical length differ from
  // the sum of the entries read.
  if (replaced) length = dict.encodedLength();
  dict.pack();
  return dict;
}

void encodeDict(const BDict& dict, std::string& out) {
  out.push_back('d');
  for (std::size_t i = 0; i < dict.size(); ++i) {
    appendString(out, dict.keyAt(i));
    encodeTo(dict.valueAt(i), out);
  }
  out.push_back('e');
}

}  // namespace

void encodeTo(const BValue& value, std::string& out) {
  std::int64_t number = 0;
  if (value.getInteger(number)) {
    out.push_back('i');
    appendDecimal(out, number);
    out.push_back('e');
  } else if (value.isString()) {
    appendString(out, value.bytes());
  } else if (const BList* list = value.asList()) {
    out.push_back('l');
    for (const BValue& item : *list) encodeTo(item, out);
    out.push_back('e');
  } else if (const BDict* dict = value.asDict()) {
    encodeDict(*dict, out);
  }
}

std::string encode(const BValue& value) {
  std::string out;
  out.reserve(value.encodedLength());
  encodeTo(value, out);
  return out;
}

BValue decode(std::string_view bytes, std::size_t position) {
  std::size_t length = 0;
  return Decoder(bytes).decodeAt(position, 0, length);
}

BValue decodeFile(const std::string& path) {
  std::string bytes;
  if (!platform::readWholeFile(path, bytes)) {
    logMessage("error decoding file - unable to open %s for reading\n", path.c_str());
    return BValue();
  }
  return decode(bytes, 0);
}

bool encodeToFile(const BValue& value, const std::string& path) {
  std::string bytes = encode(value);
  if (!platform::replaceFileContents(path, bytes)) {
    logMessage("tracker error - unable to open %s for writing\n", path.c_str());
    return false;
  }
  return true;
}

BDict loadDictFile(const std::string& path) {
  if (path.empty()) return BDict();
  return BDict(decodeFile(path));
}

}  // namespace ostrel
