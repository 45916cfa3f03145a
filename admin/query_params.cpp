/*
 * Reads request parameters out of a parsed dictionary, with a plain default instead of an error
 * when one is absent. paramNumber parses whatever text paramText returns, while typedParam trusts
 * the stored type and parses nothing.
 */
#include "admin/query_params.hpp"

#include <cstdint>
#include <limits>

namespace ostrel {

int leadingInt(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  std::int64_t value = 0;
  // The limit is one above the largest int so that -2147483648 survives negation. Capping after
  // each digit keeps the 64-bit value from overflowing: "3000000000" is held at 2147483648, then
  // becomes 2147483647 below.
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<int>::max()} + 1;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + (text[at] - '0');
    if (value > kLimit) value = kLimit;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int>::max()) value = std::numeric_limits<int>::max();
  return static_cast<int>(value);
}

bool paramIs(const BDict& params, std::string_view key, std::string_view value) {
  const BValue* item = params.getItem(key);
  return item != nullptr && item->toString() == value;
}

std::string paramText(const BDict& params, std::string_view key) {
  const BValue* item = params.getItem(key);
  return item == nullptr ? std::string() : item->toString();
}

int paramNumber(const BDict& params, std::string_view key) {
  return leadingInt(paramText(params, key));
}

int typedParam(const BDict& params, std::string_view key) {
  const BValue* item = params.getItem(key);
  return item != nullptr && item->isInt() ? item->asInt()->getValue() : 0;
}

}  // namespace ostrel
