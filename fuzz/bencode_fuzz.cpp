// Fuzz target of the bencode decoder: any input decodes without a crash, and what it decodes
// to re-encodes canonically: decoding the encoding gives the same encoding again, whose length
// is the value's encodedLength. A dictionary with an "info" dictionary is read as a torrent of
// any kind, as the allowed directory and the upload page read it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bencode/bcodec.hpp"
#include "core/log.hpp"
#include "tracker/torrent_info.hpp"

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
  if (const ostrel::BDict* dict = value.asDict()) {
    if (const ostrel::BDict* info = dict->getDict("info")) {
      ostrel::TorrentInfo read;
      if (ostrel::readTorrentInfo(*info, read) && read.primaryHash().size() != 20) std::abort();
      ostrel::contentsOf(*info);
    }
  }
  return 0;
}
