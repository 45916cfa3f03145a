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

// The result depends on the header and the level together: a level of 0 or below gives kNone even
// when the client accepts gzip. Only header lines count, so the same text after the blank line
// changes nothing.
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

// The fixed seed gives the same bytes on each call and each run, so a failure can be repeated and
// a shorter result is a prefix of a longer one.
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
    // gzip adds a 10-byte header and 8 bytes of CRC-32 and length, zlib a 2-byte header and 4
    // bytes of Adler-32, hence 18 and 6. A gzip body of 60 bytes is therefore logged as 42.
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
      // 15 is zlib's number for a 32 KiB window with zlib framing; the 31 used for gzip is 15 plus
      // 16, which selects gzip framing instead.
      EXPECT_EQ(inflateBody(out, 15), c.body);
    } else {
      EXPECT_EQ(encoding->view(), "gzip");
      ASSERT_GE(out.size(), 18u);
      // The length is given because the literal contains zero bytes; built without it, the string
      // would end after the third byte.
      EXPECT_EQ(out.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\x0b", 10));
      EXPECT_EQ(inflateBody(out, 31), c.body);
    }
  }
}

// What a stream made for this one body writes: compress2 for a zlib stream; for a gzip member
// zlib's own gzip wrapper, with the header's last two bytes (extra flags, system) as the server
// writes them.
std::string freshlyCompressed(const std::string& body, ContentEncoding encoding, int level) {
  z_stream stream{};
  const int windowBits = encoding == ContentEncoding::kGzip ? 31 : 15;
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Sized for the worst case so that one deflate call with Z_FINISH can write everything and
  // return Z_STREAM_END; the string is cut to the real length afterwards.
  std::string out(deflateBound(&stream, static_cast<uLong>(body.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (encoding == ContentEncoding::kGzip && out.size() >= 10) {
    // zlib fills these two by level and platform. The checksum of a gzip member covers the
    // uncompressed data and not this header, so changing them leaves the member valid.
    out[8] = 0;
    out[9] = 0x0b;
  }
  return out;
}

TEST_F(CompressBodyTest, TheReusedStreamWritesWhatAFreshStreamWrites) {
  // The thread's stream is reset between bodies and made anew when the level changes or after
  // a failure: whatever came before, a body compresses to the same bytes.
  struct Case {
    const char* name;
    ContentEncoding encoding;
    int level;
    std::string body;
  };
  std::string announce = "d8:completei812e10:incompletei3071e8:intervali1800e5:peers300:";
  announce += randomBytes(300) + "e";
  // The order matters, because each case inherits the stream state left by the one before it: the
  // same level with other framing, a large body after a smaller one, a change from level 5 to 9, a
  // refused level, and a new start at 1.
  const Case cases[] = {
      {"announce, gzip", ContentEncoding::kGzip, 5, announce},
      {"announce again, deflate", ContentEncoding::kDeflate, 5, announce},
      {"page after a small body", ContentEncoding::kDeflate, 5,
       "<html>" + std::string(20000, 'p') + "</html>"},
      {"one byte", ContentEncoding::kGzip, 5, "a"},
      {"other level", ContentEncoding::kGzip, 9, announce},
      {"incompressible", ContentEncoding::kDeflate, 9, randomBytes(70000)},
      {"zlib refuses the level", ContentEncoding::kGzip, 12, "raw"},
      {"after the refusal", ContentEncoding::kGzip, 1, announce},
      {"back at the first level", ContentEncoding::kDeflate, 5, "d14:failure reason4:nopee"},
  };
  // The second pass adds the step from the last case back to the first and repeats the list after
  // a failure has already happened.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pass == 0 ? "" : ", second pass"));
      HttpResponse response;
      response.body = c.body;
      compressBody(response, c.encoding, c.level);
      // zlib takes levels up to 9, so at 12 the body is expected unchanged; freshlyCompressed
      // would fail its own check there.
      EXPECT_EQ(response.body,
                c.level > 9 ? c.body : freshlyCompressed(c.body, c.encoding, c.level));
    }
  }
  // Discards what the loop logged; the text of the refusal message is checked in the next test.
  takeLog();
}

TEST_F(CompressBodyTest, SendsTheBodyRawWhenZlibRefusesTheLevel) {
  HttpResponse response;
  response.body = "unchanged";
  compressBody(response, ContentEncoding::kGzip, 12);
  EXPECT_EQ(response.body, "unchanged");
  // The header must be missing along with the compression: with it, a client would try to inflate
  // plain text.
  EXPECT_EQ(response.headers.getItem("Content-Encoding"), nullptr);
  EXPECT_EQ(takeLog(),
            std::vector<std::string>{"client error - (zlib) deflateInit error, sending raw\n"});
}

}  // namespace
}  // namespace ostrel
