// Decompresses a response body with zlib, to compare it with what was compressed.
#pragma once

#include <zlib.h>

#include <optional>
#include <string>

namespace ostrel::testing {

// zlib's inflate for `windowBits` 15 (a zlib stream) or 31 (a gzip member); none unless the
// whole input is one complete stream.
inline std::optional<std::string> inflateBody(const std::string& data, int windowBits) {
  z_stream stream{};
  if (inflateInit2(&stream, windowBits) != Z_OK) return std::nullopt;
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace ostrel::testing
