/*
 * Decodes small bencoded torrents and checks that infoHashOf gives the SHA-1 of the info
 * dictionary in canonical key order, or an empty string when there is no such dictionary.
 */
#include "util/info_hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bencode/bcodec.hpp"
#include "tests/support/log_capture.hpp"
#include "util/text_codec.hpp"

namespace ostrel {
namespace {

class InfoHashTest : public LogCaptureTest {};

TEST_F(InfoHashTest, InfoHashOf) {
  // SHA-1 of the canonical "d6:lengthi5e4:name1:ae".
  const std::string hash = "525ba536945d8397fa2c220c63629c0325ffde36";
  struct Row {
    const char* name;
    std::string encoded;
    std::string hex;  // empty when there is no info hash
  };
  const std::vector<Row> rows = {
      {"canonical", "d8:announce3:url4:infod6:lengthi5e4:name1:aee", hash},
      {"info keys out of order in the file", "d4:infod4:name1:a6:lengthi5eee", hash},
      {"no info", "d8:announce3:urle", ""},
      {"info not a dictionary", "d4:info5:bytese", ""},
      {"not a dictionary", "l4:infod6:lengthi5eee", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BValue torrent = decode(row.encoded);
    // Every row must decode, so that an empty hash comes from infoHashOf and not from broken
    // input.
    ASSERT_FALSE(torrent.isNone());
    std::string infoHash = infoHashOf(torrent);
    // The empty case is compared raw, since hashToHex would turn an empty string into "error".
    if (row.hex.empty()) {
      EXPECT_EQ(infoHash, "");
    } else {
      EXPECT_EQ(hashToHex(infoHash), row.hex);
    }
  }
  EXPECT_EQ(infoHashOf(BValue()), "");
}

}  // namespace
}  // namespace ostrel
