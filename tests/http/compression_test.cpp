// Choosing the coding of a response body and compressing it.
#include "http/compression.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/globals.hpp"
#include "tests/support/inflate.hpp"
#include "tests/support/log_capture.hpp"

namespace ostrel {
namespace {

using Strings = std::vector<std::string>;

TEST(ChooseEncodingTest, PicksTheCodingOfTheAcceptEncodingHeader) {
  struct Case {
    const char* name;
    std::string request;
    int level;
    ContentEncoding expected;
  };
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  const Case cases[] = {
      {"deflate wins over gzip", head + "Accept-Encoding: gzip, deflate\r\n\r\n", 5,
       ContentEncoding::kDeflate},
      {"gzip alone", head + "Accept-Encoding: gzip\r\n\r\n", 5, ContentEncoding::kGzip},
      {"quality values are not read", head + "Accept-Encoding: deflate;q=0, gzip\r\n\r\n", 5,
       ContentEncoding::kDeflate},
      {"name in any case", head + "accept-encoding: gzip\r\n\r\n", 1, ContentEncoding::kGzip},
      {"another coding", head + "Accept-Encoding: br\r\n\r\n", 5, ContentEncoding::kNone},
      {"no header", head + "\r\n", 5, ContentEncoding::kNone},
      {"level 0", head + "Accept-Encoding: gzip\r\n\r\n", 0, ContentEncoding::kNone},
      {"negative level", head + "Accept-Encoding: gzip\r\n\r\n", -1, ContentEncoding::kNone},
      {"only in the body", "POST / HTTP/1.1\r\nContent-Length: 24\r\n\r\nAccept-Encoding: gzip\r\n",
       5, ContentEncoding::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chooseEncoding(c.request, c.level), c.expected);
  }
}

using testing::inflateBody;

std::string randomBytes(std::size_t count) {
  std::mt19937 generator(7);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

class CompressBodyTest : public LogCaptureTest {};

TEST_F(CompressBodyTest, WritesZlibStreamsAndGzipMembersThatInflateToTheBody) {
  struct Case {
    const char* name;
    ContentEncoding encoding;
    int level;
    std::string body;
  };
  const Case cases[] = {
      {"deflate, text", ContentEncoding::kDeflate, 5, std::string(5000, 'x') + "end"},
      {"deflate, one byte", ContentEncoding::kDeflate, 9, "a"},
      {"deflate, incompressible", ContentEncoding::kDeflate, 5, randomBytes(100000)},
      {"gzip, text", ContentEncoding::kGzip, 1, "d8:intervali1800e5:peers0:e"},
      {"gzip, incompressible", ContentEncoding::kGzip, 5, randomBytes(70000)},
  };
  globals().debug = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response;
    response.body = c.body;
    compressBody(response, c.encoding, c.level);
    // The debug line counts the deflate data without the zlib or gzip framing.
    const std::size_t framing = c.encoding == ContentEncoding::kGzip ? 18 : 6;
    EXPECT_EQ(takeLog(),
              Strings{"client - (zlib) compressed " + std::to_string(c.body.size()) + " bytes to " +
                      std::to_string(response.body.size() - framing) + " bytes\n"});
    const BString* encoding = response.headers.getString("Content-Encoding");
    ASSERT_NE(encoding, nullptr);
    const std::string& out = response.body;
    if (c.encoding == ContentEncoding::kDeflate) {
      EXPECT_EQ(encoding->view(), "deflate");
      // RFC 1950: the zlib header comes first, so HTTP clients can read "deflate".
      ASSERT_GE(out.size(), 6u);
      EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x78);
      EXPECT_EQ(inflateBody(out, 15), c.body);
    } else {
      EXPECT_EQ(encoding->view(), "gzip");
      ASSERT_GE(out.size(), 18u);
      EXPECT_EQ(out.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\x0b", 10));
      EXPECT_EQ(inflateBody(out, 31), c.body);
    }
  }
}

TEST_F(CompressBodyTest, SendsTheBodyRawWhenZlibRefusesTheLevel) {
  HttpResponse response;
  response.body = "unchanged";
  compressBody(response, ContentEncoding::kGzip, 12);
  EXPECT_EQ(response.body, "unchanged");
  EXPECT_EQ(response.headers.getItem("Content-Encoding"), nullptr);
  EXPECT_EQ(takeLog(),
            std::vector<std::string>{"client error - (zlib) deflateInit error, sending raw\n"});
}

}  // namespace
}  // namespace ostrel
