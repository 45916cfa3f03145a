/*
 * Checks the URL, HTML and hexadecimal conversions and the lower-casing, each through a table of
 * inputs, outputs and expected error-log lines. The fixture's check method runs one conversion
 * over all rows and compares the log after every row, so a conversion that should be silent fails
 * if it logs. Two round-trip tests then join the encoders with their decoders, which catches
 * mismatches that separate tables could miss.
 */
#include "util/text_codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"

namespace ostrel {
namespace {

using Strings = std::vector<std::string>;

struct CodecRow {
  const char* name;
  std::string input;
  std::string output;
  Strings log;  // the error-log lines the call writes
};

class TextCodecTest : public LogCaptureTest {
 protected:
  // The template accepts any callable that takes the input string. Taking the log inside the loop
  // also keeps one row's lines out of the next.
  template <typename Function>
  void check(const std::vector<CodecRow>& rows, Function function) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(function(row.input), row.output);
      EXPECT_EQ(takeLog(), row.log);
    }
  }
};

// Every byte value except letters and digits, for the encoders.
std::string allBytes() {
  std::string bytes;
  // The counter is an int because an 8-bit char could never reach 256. The result holds all 256
  // values in order, letters and digits included.
  for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
  return bytes;
}

// A space becomes a plus here, so a real plus has to be escaped as %2B to stay distinct. The input
// with a zero byte needs its explicit length, or it would end there.
TEST_F(TextCodecTest, UrlEncodeForm) {
  check(
      {
          {"space and ampersand", "a b&c", "a+b%26c", {}},
          {"marks kept", "!'()*-._~", "!'()*-._~", {}},
          {"reserved escaped", "/?=%+#", "%2F%3F%3D%25%2B%23", {}},
          {"high and zero bytes", std::string("\xff\x80\0", 3), "%FF%80%00", {}},
          {"empty", "", "", {}},
      },
      urlEncodeForm);
}

// Only letters and digits pass unchanged, and a space becomes %20, never a plus.
TEST_F(TextCodecTest, UrlEncodeStrict) {
  check(
      {
          {"space and ampersand", "a b&c", "a%20b%26c", {}},
          {"marks escaped", "!'()*-._~", "%21%27%28%29%2A%2D%2E%5F%7E", {}},
          {"letters and digits kept", "AZaz09", "AZaz09", {}},
          {"high bytes", "\xab\xcd", "%AB%CD", {}},
      },
      urlEncodeStrict);
}

TEST_F(TextCodecTest, UrlDecode) {
  const std::string truncated =
      "error decoding escaped string - possible truncation, halting decode\n";
  // A percent sign with fewer than two characters after it stops decoding, keeps what came before
  // and logs. One followed by two characters that are not both hexadecimal is copied as it is, and
  // scanning resumes at the next character: in "%%41" the first percent stays and %41 becomes A.
  check(
      {
          {"plus and escape", "a+b%41", "a bA", {}},
          {"lower-case hex", "%e9%4a", "\xe9J", {}},
          {"zero byte", "a%00b", std::string("a\0b", 3), {}},
          {"trailing digit", "ab%4", "ab", {truncated}},
          {"trailing percent", "ab%", "ab", {truncated}},
          {"not hexadecimal", "%zz", "%zz", {}},
          {"half hexadecimal", "%4z1", "%4z1", {}},
          {"percent before escape", "%%41", "%A", {}},
          {"escaped plus stays plus", "%2B+", "+ ", {}},
          {"empty", "", "", {}},
      },
      urlDecode);
}

TEST_F(TextCodecTest, UrlDecodeReversesBothEncoders) {
  const std::string bytes = allBytes();
  // One decoder serves both encoders because neither writes a bare plus for anything but a space.
  EXPECT_EQ(urlDecode(urlEncodeForm(bytes)), bytes);
  EXPECT_EQ(urlDecode(urlEncodeStrict(bytes)), bytes);
  EXPECT_EQ(takeLog(), Strings{});
}

TEST_F(TextCodecTest, HtmlEscape) {
  // CR LF gives one break, not two, and a carriage return without a line feed right after it is
  // kept. Every ampersand is escaped, even in text that already holds entities, so applying this
  // twice changes the text again. Single quotes pass through, so attribute values need double
  // quotes around them.
  check(
      {
          {"crlf", "x<y\r\n", "x&lt;y<br>", {}},
          {"lone line feed", "\n", "<br>", {}},
          {"lone carriage return", "a\rb", "a\rb", {}},
          {"carriage return at end", "a\r", "a\r", {}},
          {"cr cr lf", "\r\r\n", "\r<br>", {}},
          {"lf cr", "\n\r", "<br>\r", {}},
          {"entities",
           "<a href=\"x\">&amp;</a>",
           "&lt;a href=&quot;x&quot;&gt;&amp;amp;&lt;/a&gt;",
           {}},
          {"single quote kept", "it's", "it's", {}},
          {"empty", "", "", {}},
      },
      htmlEscape);
}

TEST_F(TextCodecTest, HashToHex) {
  const std::string wrongLength = "error decoding hash - not of length 20\n";
  // Bytes below 16 keep their leading zero, so the result is 40 digits long. Failure gives the
  // word "error", not an empty string.
  check(
      {
          {"twenty bytes",
           std::string("\x00\x01\x7f\x80\xff\xab\xcd\xef\x10\x20\x30\x40\x50\x60\x70\x90\xa0"
                       "\xb0\xc0\xd0",
                       20),
           "00017f80ffabcdef1020304050607090a0b0c0d0",
           {}},
          {"nineteen bytes", std::string(19, 'x'), "error", {wrongLength}},
          {"twenty-one bytes", std::string(21, 'x'), "error", {wrongLength}},
          {"empty", "", "error", {wrongLength}},
      },
      hashToHex);
}

TEST_F(TextCodecTest, HexToHash) {
  const std::string wrongLength = "error encoding hash - not of length 40\n";
  const std::string notHex = "error encoding hash - not hexadecimal\n";
  // Failure gives an empty string, unlike hashToHex. The last three rows have the right length of
  // 40, so they reach the digit check; the sign row fails a number parser that would accept "+1"
  // as a value.
  check(
      {
          {"lower case",
           "000102030405060708090a0b0c0d0e0f10111213",
           std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10"
                       "\x11\x12\x13",
                       20),
           {}},
          {"upper case", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", std::string(20, '\xff'), {}},
          {"thirty-nine", std::string(39, '0'), "", {wrongLength}},
          {"forty-one", std::string(41, '0'), "", {wrongLength}},
          {"empty", "", "", {wrongLength}},
          {"letter past f", "g" + std::string(39, '0'), "", {notHex}},
          {"last digit bad", std::string(39, '0') + " ", "", {notHex}},
          {"sign", "+1" + std::string(38, '0'), "", {notHex}},
      },
      hexToHash);
}

TEST_F(TextCodecTest, HashHexRoundTrip) {
  std::string hash;
  // The values run from 7 to 19 * 13 + 7 = 254, so they fit in a byte and include some above 127.
  for (int i = 0; i < 20; ++i) hash += static_cast<char>(i * 13 + 7);
  EXPECT_EQ(hexToHash(hashToHex(hash)), hash);
  const std::string hex = "a9993e364706816aba3e25717850c26c9cd0d89d";
  // This direction holds only for lower-case input, because hashToHex writes lower-case digits.
  EXPECT_EQ(hashToHex(hexToHash(hex)), hex);
  EXPECT_EQ(takeLog(), Strings{});
}

TEST_F(TextCodecTest, ToLower) {
  // The characters @, [, ` and { sit directly beside the two letter ranges in ASCII, so a range
  // check that is off by one would show.
  check(
      {
          {"mixed", "AbC-XyZ 09", "abc-xyz 09", {}},
          {"high bytes unchanged", "\xc4\xd6", "\xc4\xd6", {}},
          {"brackets around the letters", "@[`{", "@[`{", {}},
      },
      toLower);
}

}  // namespace
}  // namespace ostrel
