// Fuzz target of the bencode decoder: any input decodes without a crash, and what it decodes
// to re-encodes canonically: decoding the encoding gives the same encoding again, whose length
// is the value's encodedLength.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bencode/bcodec.hpp"
#include "core/log.hpp"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  ostrel::setLogConsoleForTesting(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ostrel::BValue value = ostrel::decode(bytes, 0);
  if (value.isNone()) return 0;
  std::string encoded = ostrel::encode(value);
  if (encoded.size() != value.encodedLength()) std::abort();
  ostrel::BValue again = ostrel::decode(encoded, 0);
  if (ostrel::encode(again) != encoded) std::abort();
  ostrel::BValue copied = value.copy();
  if (ostrel::encode(copied) != encoded) std::abort();
  return 0;
}
