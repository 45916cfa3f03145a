// How the admin pages read their query parameters.
#pragma once

#include <string>
#include <string_view>

#include "bencode/bvalue.hpp"

namespace ostrel {

// The leading signed decimal number of `text` (blanks skipped, digits up to the first other
// character), 0 when it does not start with one; clamped to the 32-bit range.
int leadingInt(std::string_view text);

// True when the parameter exists and its text is exactly `value`.
bool paramIs(const BDict& params, std::string_view key, std::string_view value);
// The parameter's text ("" when absent).
std::string paramText(const BDict& params, std::string_view key);
// The decimal value of the parameter's text (0 when absent or not a number).
int paramNumber(const BDict& params, std::string_view key);
// The parameter only when the request parser typed it as an integer (page, sort); else 0.
int typedParam(const BDict& params, std::string_view key);

}  // namespace ostrel
