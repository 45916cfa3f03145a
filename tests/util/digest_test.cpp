/*
 * Checks Md5, Sha1 and the one-call helpers md5Of, sha1Of and sha256Of against fixed hexadecimal
 * digests. The functions return raw bytes, so hexOf turns them into text before they meet the
 * expected column of a DigestRow. The piecewise test takes its reference from md5Of and sha1Of, so
 * it proves only that both ways of feeding agree and relies on the table tests for the right
 * values. The remaining tests cover the report formats and the reuse of a context after finish or
 * reset.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/md5.hpp"
#include "util/sha1.hpp"
#include "util/sha256.hpp"

namespace ostrel {
namespace {

struct DigestRow {
  const char* name;
  // A std::string carries its own length, so a row can hold generated input such as a million
  // bytes.
  std::string input;
  const char* hex;
};

// Lower-case hexadecimal of raw bytes, written here so these tests do not lean on hashToHex.
std::string hexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps the index in range: where char is signed, 0xd4 would be negative and
  // so would its shift. Here 0xd4 >> 4 is 13, giving 'd', and 0xd4 & 15 is 4, giving '4'.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A count of zero or less gives an empty string.
std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Two hundred bytes of varied text for the piecewise feeding checks.
std::string sampleText() {
  std::string text;
  // The changing number keeps the text from repeating exactly. The loop may overshoot, so the
  // resize below cuts to 200 bytes: three full 64-byte blocks and 8 bytes over.
  for (int i = 0; text.size() < 200; ++i) {
    text += "The quick brown fox " + std::to_string(i * 7919) + " jumps; ";
  }
  text.resize(200);
  return text;
}

TEST(Md5Test, MatchesPublishedVectors) {
  // The test suite of RFC 1321, appendix A.5.
  const std::vector<DigestRow> rows = {
      {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"alphanumerics", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"eighty digits", repeated("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string digest = md5Of(row.input);
    // The digest is 16 raw bytes, not 32 hexadecimal digits; a wrong size ends the test here.
    ASSERT_EQ(digest.size(), 16u);
    EXPECT_EQ(hexOf(digest), row.hex);
  }
}

TEST(Sha1Test, MatchesPublishedVectors) {
  // FIPS 180-1, appendix A to C.
  const std::vector<DigestRow> rows = {
      {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  // The 56-byte row needs a second block, because the message, one padding byte and the 8-byte
  // length make 65 bytes, one more than a block holds.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Sha1 sha1;
    sha1.update(row.input);
    std::string digest = sha1.finish();
    EXPECT_EQ(hexOf(digest), row.hex);
    // The result outlives finish: digest and report still give it until later input is finished.
    EXPECT_EQ(sha1.digest(), digest);
    EXPECT_EQ(sha1.report(Sha1::kReportHex), row.hex);
    EXPECT_EQ(sha1Of(row.input), digest);
  }
}

TEST(Sha1Test, ReportTypes) {
  Sha1 sha1;
  sha1.update("abc");
  // The return value can be dropped because report works from the digest that finish stored.
  sha1.finish();
  struct Row {
    const char* name;
    int type;
    const char* text;
  };
  // Decimal output has no padding: the first byte a9 prints as 169 and the sixth, 06, as 6. A type
  // outside 0 and 1 gives an error text instead of a digest.
  const std::vector<Row> rows = {
      {"hex", 0, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"decimal", 1, "169 153 62 54 71 6 129 106 186 62 37 113 120 80 194 108 156 208 216 157"},
      {"unknown", 2, "Error: Unknown report type!"},
      {"negative", -1, "Error: Unknown report type!"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sha1.report(row.type), row.text);
  }
}

// Every split of the input into equal pieces (the last one shorter) gives the one-piece digest;
// the sizes cross the 64-byte block and the 56-byte padding boundaries.
TEST(DigestTest, PiecewiseFeedingMatchesWhole) {
  const std::string text = sampleText();
  const std::string md5Whole = md5Of(text);
  const std::string sha1Whole = sha1Of(text);
  for (std::size_t piece = 1; piece <= 70; ++piece) {
    SCOPED_TRACE("piece size " + std::to_string(piece));
    Md5 md5;
    Sha1 sha1;
    for (std::size_t at = 0; at < text.size(); at += piece) {
      // substr shortens the last piece by itself: size 64 feeds 64, 64, 64 and 8 bytes.
      std::string_view part = std::string_view(text).substr(at, piece);
      md5.update(part.data(), part.size());
      sha1.update(part.data(), part.size());
    }
    EXPECT_EQ(md5.finish(), md5Whole);
    EXPECT_EQ(sha1.finish(), sha1Whole);
  }
}

// After finish the context starts over, so a reused object gives fresh digests.
TEST(DigestTest, FinishStartsANewDigest) {
  Md5 md5;
  md5.update("stale input");
  md5.finish();
  md5.update("abc");
  EXPECT_EQ(hexOf(md5.finish()), "900150983cd24fb0d6963f7d28e17f72");

  Sha1 sha1;
  sha1.update("stale input");
  sha1.finish();
  sha1.update("abc");
  EXPECT_EQ(hexOf(sha1.finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");

  // Unlike finish, reset drops pending input without producing a digest.
  md5.update("discarded");
  md5.reset();
  md5.update("abc");
  EXPECT_EQ(hexOf(md5.finish()), "900150983cd24fb0d6963f7d28e17f72");
  sha1.update("discarded");
  sha1.reset();
  // Nothing was fed after the reset, so this is the SHA-1 of empty input; a leftover of the
  // discarded text would change it.
  EXPECT_EQ(hexOf(sha1.finish()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Sha256Test, MatchesPublishedVectors) {
  // FIPS 180-4's examples, and a million "a" across many blocks.
  const std::vector<DigestRow> rows = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"million_a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const DigestRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(hexOf(sha256Of(row.input)), row.hex);
  }
}

}  // namespace
}  // namespace ostrel
