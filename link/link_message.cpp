// Framing of link messages.
#include "link/link_message.hpp"

#include <limits>

namespace ostrel {

namespace {

// Turns messages into bytes and back. The parser keeps no state: it reads two digit runs, each
// ended by one non-digit, then cuts the declared number of payload bytes; on an incomplete buffer
// the caller tries again from the start. Field lengths are checked before valueOf runs, so its
// 64-bit sum cannot overflow.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The position of the first non-digit at or after `from`, or npos.
std::size_t firstNonDigit(std::string_view bytes, std::size_t from) {
  for (std::size_t i = from; i < bytes.size(); ++i) {
    if (!isDigit(bytes[i])) return i;
  }
  return std::string_view::npos;
}

// The value of a run of at most kLinkMaxFieldDigits digits (0 for an empty run).
std::int64_t valueOf(std::string_view digits) {
  std::int64_t value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

}  // namespace

void frameMessageTo(const LinkMessage& message, std::string& out) {
  out.append(std::to_string(message.length()));
  out.push_back('|');
  out.append(std::to_string(message.type));
  out.push_back('|');
  out.append(message.payload);
}

std::string frameMessage(const LinkMessage& message) {
  std::string bytes;
  frameMessageTo(message, bytes);
  return bytes;
}

TakeResult takeMessage(std::string_view buffer, LinkMessage& message, std::size_t& consumed) {
  consumed = 0;
  const std::size_t a = firstNonDigit(buffer, 0);
  if (a == std::string_view::npos) {
    // Ten digits may still be followed by a separator; an eleventh already rules out a valid
    // field.
    return buffer.size() > kLinkMaxFieldDigits ? TakeResult::kTooLong : TakeResult::kIncomplete;
  }
  if (a == 0) return TakeResult::kUnexpectedCharacter;
  if (a > kLinkMaxFieldDigits) return TakeResult::kTooLong;
  const std::int64_t length = valueOf(buffer.substr(0, a));
  if (length > kLinkMaxPayload) return TakeResult::kTooLong;

  const std::size_t b = firstNonDigit(buffer, a + 1);
  if (b == std::string_view::npos) {
    return buffer.size() - (a + 1) > kLinkMaxFieldDigits ? TakeResult::kBadType
                                                         : TakeResult::kIncomplete;
  }
  if (b - (a + 1) > kLinkMaxFieldDigits) return TakeResult::kBadType;
  // An empty type field reads as 0.
  const std::int64_t type = valueOf(buffer.substr(a + 1, b - (a + 1)));
  // Ten digits can exceed 32 bits, as 9999999999 does.
  if (type > std::numeric_limits<std::int32_t>::max()) return TakeResult::kBadType;

  // For "19|1|ServerLINK Ver. 0.1", a is 2 and b is 4, so the message ends at 5 + 19 = 24.
  const std::size_t end = b + 1 + static_cast<std::size_t>(length);
  if (buffer.size() < end) return TakeResult::kIncomplete;
  message.type = static_cast<std::int32_t>(type);
  message.payload.assign(buffer.substr(b + 1, static_cast<std::size_t>(length)));
  consumed = end;
  return TakeResult::kTaken;
}

}  // namespace ostrel
