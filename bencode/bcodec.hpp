// Bencoding of value trees, and files that hold one encoded value.
//
// The decoder is lenient and positional, as the tracker's files and peers need: it reads one
// value at a position, moves past each element of a container by the length of the element's
// canonical encoding, and answers every error with none and an error-log line per level.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "bencode/bvalue.hpp"

namespace ostrel {

// Deepest nesting of lists and dictionaries the decoder accepts; deeper input fails like any
// other malformed input, so hostile data cannot exhaust the stack.
constexpr int kMaxDecodeDepth = 100;

std::string encode(const BValue& value);
// Appends the encoding of `value` to `out`.
void encodeTo(const BValue& value, std::string& out);

// The value that begins at `position`, or none.
BValue decode(std::string_view bytes, std::size_t position = 0);

// The value held by the file at `path`, or none.
BValue decodeFile(const std::string& path);

// Replaces the file at `path` with the encoding of `value`; a failed write leaves the old file
// whole. False when the file cannot be written.
bool encodeToFile(const BValue& value, const std::string& path);

// The dictionary held by the file at `path`, or an empty one (also for an empty path).
BDict loadDictFile(const std::string& path);

}  // namespace ostrel
