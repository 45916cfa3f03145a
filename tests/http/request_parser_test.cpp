/*
 * Runs table-driven checks on the functions that take a raw HTTP request apart: its path, query,
 * header values, cookies, basic credentials and multipart form. Results that are trees go through
 * show, whose text also reveals the kind of each value, so a number of the wrong width fails the
 * comparison. Where a parser can log, the log is taken after each request, so that lines written
 * for one are not charged to the next. Recorded requests of real clients come from a data file and
 * pass through the same parsers, and the last test feeds one request in several spellings to five
 * of them.
 */
#include "http/request_parser.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/globals.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/md5.hpp"

namespace ostrel {
namespace {

using Strings = std::vector<std::string>;

// These are whole log lines with their line end, since the rows compare the captured log for
// equality and not by a part of the text.
const std::string kMalformed = "error decoding HTTP request - malformed request\n";
const std::string kKeyWithoutValue =
    "error decoding HTTP request - found parameter key without value\n";
const std::string kNotTerminated =
    "error decoding HTTP request - parameter list is not terminated correctly\n";
const std::string kTruncated =
    "error decoding escaped string - possible truncation, halting decode\n";
const std::string kBase64 = "error decoding base64\n";
const std::string kUnexpectedEnd = "error decoding HTTP POST request - unexpected end of request\n";
const std::string kNoDisposition =
    "error decoding HTTP POST request - couldn't find Content-Disposition\n";
const std::string kBadDisposition =
    "error decoding HTTP POST request - malformed Content-Disposition\n";
const std::string kBadSegment = "error decoding HTTP POST request - malformed segment\n";

// A readable form of a tree that shows the kinds: i7 (BInt), l7 (BLong), 'text' (BString, with
// other than printable bytes as \xHH), {key:value ...} and [value ...].
std::string show(std::string_view bytes) {
  std::string out = "'";
  for (char c : bytes) {
    // Quotes and backslashes are written in hexadecimal too, so a quote in the output can only be
    // a delimiter and a backslash can only start an escape.
    if (c >= ' ' && c <= '~' && c != '\\' && c != '\'') {
      out += c;
    } else {
      char hex[8];
      // The cast keeps a byte above 127 from being sign-extended where char is signed; 0xab would
      // otherwise print as ffffffab. Four characters and the final NUL fit in hex.
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  return out + "'";
}

// Recurses through dictionaries and lists. The two integer kinds get different letters, so a test
// can tell a BInt from a BLong of the same number. Dictionary entries come out by index, which the
// expected texts show to be key order and not request order: port=6881&left=0 is written with left
// first.
std::string show(const BValue& value) {
  if (const BInt* number = value.asInt()) return "i" + std::to_string(number->getValue());
  if (const BLong* number = value.asLong()) return "l" + std::to_string(number->getValue());
  if (value.isString()) return show(value.bytes());
  std::string out;
  if (const BDict* dict = value.asDict()) {
    for (std::size_t i = 0; i < dict->size(); ++i) {
      out += (i == 0 ? "" : " ") + std::string(dict->keyAt(i)) + ":" + show(dict->valueAt(i));
    }
    return "{" + out + "}";
  }
  if (const BList* list = value.asList()) {
    // An empty out can mark the first element because show returns at least one character for any
    // value.
    for (const BValue& element : *list) out += (out.empty() ? "" : " ") + show(element);
    return "[" + out + "]";
  }
  return "none";
}

template <typename Tree>
std::optional<std::string> show(const std::optional<Tree>& tree) {
  // Keeps a refused request apart from an accepted one without parameters: the first stays empty,
  // the second becomes {}.
  if (!tree) return std::nullopt;
  return show(*tree);
}

// ---- requestPath ------------------------------------------------------------------------------

TEST(RequestPathTest, TakesTheTargetWithoutItsQuery) {
  struct Row {
    const char* name;
    std::string request;
    std::string path;
  };
  // The target lies between the first and second blank of the request line, and a line with fewer
  // than two gives an empty path. In the double blank row those two are adjacent, so nothing lies
  // between them. Percent escapes stay as sent.
  const std::vector<Row> rows = {
      {"query cut", "GET /announce?info_hash=%12 HTTP/1.1\r\n\r\n", "/announce"},
      {"no query", "GET /index.html HTTP/1.1\r\n\r\n", "/index.html"},
      {"not decoded", "GET /files/a%20b.css HTTP/1.1\r\n\r\n", "/files/a%20b.css"},
      {"post", "POST /upload.html HTTP/1.1\r\n\r\n", "/upload.html"},
      {"empty query", "GET /? HTTP/1.1\r\n\r\n", "/"},
      {"no second blank", "GET /index.html\r\n\r\n", ""},
      {"no blank", "GET\r\n\r\n", ""},
      {"empty request", "", ""},
      {"blanks of a header line do not count", "GET /a\r\nHost: x y\r\n\r\n", ""},
      {"double blank", "GET  /a HTTP/1.1\r\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(requestPath(row.request), row.path);
  }
}

// ---- parseQuery -------------------------------------------------------------------------------

struct TreeRow {
  const char* name;
  std::string request;
  std::optional<std::string> tree;  // show() of the result; none when none is expected
  Strings log;
};

class ParseQueryTest : public LogCaptureTest {};

TEST_F(ParseQueryTest, ReadsTypedParameters) {
  // The key picks the kind: page, num_want, numwant and sort give a BInt, port, uploaded,
  // downloaded and left a BLong, the other keys here text. Pairs are split before they are
  // decoded, so a%3Db=c has the key a=b, but the kind is looked up after decoding, so num%5Fwant=5
  // is the integer i5. Without a question mark the tree is empty and the log silent; a question
  // mark with nothing behind it also gives an empty tree but logs a key without value.
  const std::vector<TreeRow> rows = {
      {"announce",
       "GET /announce?info_hash=%12%AB&port=6881&left=0 HTTP/1.1\r\n\r\n",
       "{info_hash:'\\x12\\xab' left:l0 port:l6881}",
       {}},
      {"no query", "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", "{}", {}},
      {"empty query", "GET /index.html? HTTP/1.1\r\n\r\n", {"{}"}, {kKeyWithoutValue}},
      {"page number", "GET /?page=3 HTTP/1.1\r\n\r\n", "{page:i3}", {}},
      {"page word", "GET /?page=last HTTP/1.1\r\n\r\n", "{page:i0}", {}},
      {"integer keys",
       "GET /?num_want=10&numwant=20&sort=-2 HTTP/1.1\r\n",
       "{num_want:i10 numwant:i20 sort:i-2}",
       {}},
      {"long keys",
       "GET /?uploaded=1&downloaded=2&left=3&port=4 HTTP/1.1\r\n",
       "{downloaded:l2 left:l3 port:l4 uploaded:l1}",
       {}},
      {"decoded value", "GET /?q=a+b%21 HTTP/1.1\r\n", "{q:'a b!'}", {}},
      {"decoded key", "GET /?num%5Fwant=5&a%3Db=c HTTP/1.1\r\n", "{a=b:'c' num_want:i5}", {}},
      {"zero byte", "GET /?x=a%00b HTTP/1.1\r\n", "{x:'a\\x00b'}", {}},
      {"empty value", "GET /?event=&port= HTTP/1.1\r\n", "{event:'' port:l0}", {}},
      {"empty key", "GET /?=5 HTTP/1.1\r\n", "{:'5'}", {}},
      {"repeated key keeps the last", "GET /?a=1&a=2 HTTP/1.1\r\n", "{a:'2'}", {}},
      {"value holding =", "GET /?a=b=c HTTP/1.1\r\n", "{a:'b=c'}", {}},
      {"truncated escape", "GET /?a=b%4 HTTP/1.1\r\n", "{a:'b'}", {kTruncated}},
      {"query stops at the blank", "GET /?a=1 b=2 HTTP/1.1\r\n", "{a:'1'}", {}},
      {"question mark after the target is no query", "GET /a HTTP/1.1?x=1 y\r\n", "{}", {}},
  };
  for (const TreeRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(show(parseQuery(row.request)), row.tree);
    EXPECT_EQ(takeLog(), row.log);
  }
}

// Numbers are read like atoi: blanks, a sign, digits; and clamp when out of range.
TEST_F(ParseQueryTest, ReadsNumbersLikeAtoi) {
  struct Row {
    const char* value;
    std::string asInt;
    std::string asLong;
  };
  // Each value is sent under page and under left, so one row checks both widths. 2147483648 is one
  // above the 32-bit maximum: the BInt clamps to 2147483647 while the BLong keeps the number. The
  // 64-bit limits clamp the same way. %09 is a tab and counts as a leading blank, and %2B is a
  // real plus sign.
  const std::vector<Row> rows = {
      {"42", "i42", "l42"},
      {"+42", "i42", "l42"},  // "+" decodes to a blank
      {"%2B42", "i42", "l42"},
      {"%09-7", "i-7", "l-7"},
      {"12abc", "i12", "l12"},
      {"abc", "i0", "l0"},
      {"-", "i0", "l0"},
      {"", "i0", "l0"},
      {"2147483647", "i2147483647", "l2147483647"},
      {"2147483648", "i2147483647", "l2147483648"},
      {"-2147483648", "i-2147483648", "l-2147483648"},
      {"-2147483649", "i-2147483648", "l-2147483649"},
      {"9223372036854775807", "i2147483647", "l9223372036854775807"},
      {"9223372036854775808", "i2147483647", "l9223372036854775807"},
      {"-9223372036854775808", "i-2147483648", "l-9223372036854775808"},
      {"-99999999999999999999999", "i-2147483648", "l-9223372036854775808"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    std::string request =
        "GET /?page=" + std::string(row.value) + "&left=" + row.value + " HTTP/1.1\r\n";
    EXPECT_EQ(show(parseQuery(request)), "{left:" + row.asLong + " page:" + row.asInt + "}");
    EXPECT_EQ(takeLog(), Strings{});
  }
}

// These errors do not refuse the request: the result still holds a tree with the parameters that
// could be read, unlike the next test, where no tree comes back.
TEST_F(ParseQueryTest, StopsAtMalformedParameters) {
  // A value counts only once its end is seen, at an ampersand or at the blank before the protocol
  // version. In ?a=1&b=2 without a version, a is closed by the ampersand and kept, while b=2 has
  // no end and is dropped; with ?a=1 alone nothing is left.
  const std::vector<TreeRow> rows = {
      {"last key without value", "GET /?a=1&b HTTP/1.1\r\n", "{a:'1'}", {kKeyWithoutValue}},
      {"trailing ampersand", "GET /?a=1& HTTP/1.1\r\n", "{a:'1'}", {kKeyWithoutValue}},
      {"no = at all", "GET /?a&b HTTP/1.1\r\n", "{}", {kKeyWithoutValue}},
      {"no protocol version", "GET /?a=1&b=2\r\nHost: x\r\n\r\n", "{a:'1'}", {kNotTerminated}},
      {"no version, key without value", "GET /?a=1&b\r\n", "{a:'1'}", {kKeyWithoutValue}},
      {"no line end and no version", "GET /?a=1", "{}", {kNotTerminated}},
      // A key without "=" between two "&" is skipped; the parameters after it are still read.
      {"key without value in the middle", "GET /?a=1&flag&b=2 HTTP/1.1\r\n", "{a:'1' b:'2'}", {}},
      {"empty piece in the middle", "GET /?a=1&&b=2 HTTP/1.1\r\n", "{a:'1' b:'2'}", {}},
      {"leading key without value", "GET /?compact&port=1 HTTP/1.1\r\n", "{port:l1}", {}},
  };
  for (const TreeRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(show(parseQuery(row.request)), row.tree);
    EXPECT_EQ(takeLog(), row.log);
  }
}

TEST_F(ParseQueryTest, RefusesMalformedRequestLines) {
  // A target without a second blank is refused only when it has no question mark either: GET
  // /index.html is malformed, whereas GET /?a=1 in the test above gives an empty tree. Blanks and
  // question marks on later lines do not help.
  const std::vector<TreeRow> rows = {
      {"no blank", "GET\r\n\r\n", std::nullopt, {kMalformed}},
      {"empty", "", std::nullopt, {kMalformed}},
      {"no query and no version", "GET /index.html\r\n\r\n", std::nullopt, {kMalformed}},
      {"blank only on a header line", "GET\r\nHost: a b?c=d\r\n\r\n", std::nullopt, {kMalformed}},
  };
  for (const TreeRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(show(parseQuery(row.request)), row.tree);
    EXPECT_EQ(takeLog(), row.log);
  }
}

// ---- real clients -----------------------------------------------------------------------------

struct Announce {
  std::string name;  // the block's title line
  std::string request;
};

// The blocks of the fixture: a "== title" line, then the request lines with their line ends
// written as the text "\r\n", up to an empty line.
std::vector<Announce> realClientAnnounces() {
  std::string text =
      testing::readBytes(std::string(OSTREL_TEST_DATA_DIR) + "/net/real-client-announces.txt");
  std::vector<Announce> announces;
  // Points at the block being filled, or at nothing between blocks. Adding a block can move the
  // vector's elements, but the pointer is set anew from that same call, so an old address is not
  // used afterwards.
  Announce* current = nullptr;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without a line feed is read up to the end of the text; pos then lies past the
    // size and ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("== ", 0) == 0) {
      current = &announces.emplace_back(Announce{line.substr(3), ""});
    } else if (line.empty() || line[0] == '#') {
      // An empty line or a # line closes the block, and what follows is skipped until the next
      // title. The blank line of a request does not get here, because the fixture writes it as the
      // four characters \r\n.
      current = nullptr;
    } else if (current != nullptr) {
      // Looks for backslash, r, backslash, n as text, which must be the last four characters. In a
      // line of 30 characters it is found at 26, and the 26 characters before it are kept with a
      // real line end.
      std::size_t literal = line.rfind("\\r\\n");
      EXPECT_EQ(literal, line.size() - 4) << line;
      current->request += line.substr(0, literal) + "\r\n";
    }
  }
  return announces;
}

TEST(RealClientTest, ParsesEveryAnnounce) {
  testing::LogCapture capture;
  std::vector<Announce> announces = realClientAnnounces();
  // Fixing the number of blocks makes a title that is no longer recognised show up as a failure
  // instead of as fewer checks.
  ASSERT_EQ(announces.size(), 26u);
  for (const Announce& announce : announces) {
    SCOPED_TRACE(announce.name);
    const std::string& request = announce.request;
    EXPECT_EQ(request.substr(request.size() - 4), "\r\n\r\n");
    EXPECT_EQ(requestPath(request), "/announce");
    std::optional<BDict> params = parseQuery(request);
    ASSERT_TRUE(params);
    const BString* infoHash = params->getString("info_hash");
    const BString* peerId = params->getString("peer_id");
    ASSERT_TRUE(infoHash && peerId);
    // Both are 20 raw bytes in the BitTorrent protocol and travel percent-encoded, so the size is
    // right only if each escape was decoded to one byte.
    EXPECT_EQ(infoHash->size(), 20u);
    EXPECT_EQ(peerId->size(), 20u);
    for (const char* key : {"port", "uploaded", "downloaded", "left"}) {
      const BValue* value = params->getItem(key);
      ASSERT_TRUE(value) << key;
      EXPECT_TRUE(value->isLong()) << key;
    }
    // The start value 0 lies outside the accepted range, so a getInteger that leaves port
    // untouched fails the check below.
    std::int64_t port = 0;
    params->getInteger("port", port);
    EXPECT_TRUE(port > 1024 && port < 65536) << port;
    if (const BValue* numwant = params->getItem("numwant")) {
      EXPECT_TRUE(numwant->isInt());
    }
    // The title names the event: "... event=started conn=1 ...".
    std::size_t event = announce.name.find("event=") + 6;
    // event already points past the six characters of event=, so the text up to the next blank is
    // the value; in the title quoted above, the blank before conn=1 ends it and leaves started.
    std::string expected = announce.name.substr(event, announce.name.find(' ', event) - event);
    const BString* sent = params->getString("event");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->view(), expected);
    // Every client names itself, in whatever case it writes header names.
    EXPECT_TRUE(headerValue(request, "User-Agent"));
    EXPECT_FALSE(parseCookies(request));
    EXPECT_EQ(capture.take(), Strings{});
  }
}

TEST(RealClientTest, ReadsKnownValues) {
  testing::LogCapture capture;
  std::vector<Announce> announces = realClientAnnounces();
  // Returns the first block whose title starts with the given text, by reference into announces,
  // which therefore must stay alive and unchanged while the request is in use.
  auto find = [&](std::string_view title) -> const std::string& {
    for (const Announce& announce : announces) {
      if (announce.name.rfind(title, 0) == 0) return announce.request;
    }
    ADD_FAILURE() << "no block " << title;
    // Static so that the returned reference stays valid after the lambda ends; the failure is
    // already recorded and the caller goes on with an empty request.
    static const std::string none;
    return none;
  };
  const std::string& aria2 = find("aria2 leecher event=started conn=2");
  std::optional<BDict> params = parseQuery(aria2);
  ASSERT_TRUE(params);
  EXPECT_EQ(show(*params->getItem("info_hash")),
            "'\\x83\\xc9\\xca]gX\\xd5\\xde\\xc1!L\\xa7\\xea\\x98s2QB\\xbeT'");
  EXPECT_EQ(show(*params->getItem("left")), "l4194304");
  EXPECT_EQ(show(*params->getItem("port")), "l50571");
  EXPECT_EQ(show(*params->getItem("numwant")), "i50");
  // Commas and semicolons do not end a header value; the rest of the line comes back whole.
  EXPECT_EQ(headerValue(aria2, "Want-Digest"), "SHA-512;q=1, SHA-256;q=1, SHA;q=0.1");
  // libtorrent leaves ( ) unescaped in its peer id.
  std::optional<BDict> libtorrent = parseQuery(find("libtorrent leecher event=started"));
  ASSERT_TRUE(libtorrent);
  EXPECT_EQ(show(*libtorrent->getItem("peer_id")), "'-LT2080-Ju1s)2gAcpBd'");
  // WebTorrent writes its header names in lower case.
  const std::string& webtorrent = find("webtorrent seeder event=started");
  EXPECT_EQ(headerValue(webtorrent, "Connection"), "keep-alive");
  EXPECT_EQ(headerValue(webtorrent, "Accept-Encoding"), "gzip, deflate");
  EXPECT_EQ(capture.take(), Strings{});
}

// ---- headerValue ------------------------------------------------------------------------------

TEST(HeaderValueTest, LooksOnlyAmongTheHeaderLines) {
  struct Row {
    const char* name;
    std::string request;
    const char* header;
    std::optional<std::string> value;
  };
  const std::string head = "GET / HTTP/1.1\r\n";
  // A name matches, in any case, only if it starts a line after the request line and the colon
  // follows at once. That is why Connection : a and X-Connection: a are not found, nor is an
  // indented continuation line. The line must also be finished by a line feed, with or without a
  // carriage return, and the blank line ends the search. An empty value is a found header and
  // differs from an absent one.
  const std::vector<Row> rows = {
      {"exact name", head + "Content-Length: 12\r\n\r\n", "Content-Length", "12"},
      {"lower-case line", head + "content-length: 12\r\n\r\n", "Content-Length", "12"},
      {"upper-case line", head + "CONTENT-LENGTH: 12\r\n\r\n", "Content-Length", "12"},
      {"lower-case query", head + "Content-Length: 12\r\n\r\n", "content-length", "12"},
      {"no blank after the colon", head + "Connection:close\r\n\r\n", "Connection", "close"},
      {"blanks around the value", head + "Connection: \t close \t\r\n\r\n", "Connection", "close"},
      {"empty value", head + "Connection:\r\n\r\n", "Connection", ""},
      {"first of two", head + "Connection: a\r\nConnection: b\r\n\r\n", "Connection", "a"},
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\nConnection: close\n\n", "Connection", "close"},
      {"later header", head + "Host: x\r\nAccept-Encoding: gzip\r\n\r\n", "Accept-Encoding",
       "gzip"},
      {"absent", head + "Host: x\r\n\r\n", "Connection", std::nullopt},
      {"longer name", head + "Connection-Type: a\r\n\r\n", "Connection", std::nullopt},
      {"shorter name", head + "Connectio: a\r\n\r\n", "Connection", std::nullopt},
      {"name with a prefix", head + "X-Connection: a\r\n\r\n", "Connection", std::nullopt},
      {"blank before the colon", head + "Connection : a\r\n\r\n", "Connection", std::nullopt},
      {"inside another value", head + "X-Note: Connection: a\r\n\r\n", "Connection", std::nullopt},
      {"continuation line", head + "X-Note: a\r\n Connection: a\r\n\r\n", "Connection",
       std::nullopt},
      {"in the body", head + "Host: x\r\n\r\nConnection: a\r\n", "Connection", std::nullopt},
      {"in the request line", "Connection: a\r\n\r\n", "Connection", std::nullopt},
      {"in the query", "GET /?Connection:+a HTTP/1.1\r\n\r\n", "Connection", std::nullopt},
      {"line without its line end", head + "Connection: a", "Connection", std::nullopt},
      {"no line end at all", "Connection: a", "Connection", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<std::string_view> value = headerValue(row.request, row.header);
    EXPECT_EQ(value ? std::optional<std::string>(*value) : std::nullopt, row.value);
    if (value) {  // a view into the request itself
      // The result borrows the request's bytes, so it is valid only while that string lives
      // unchanged. A view of a copy could pass the text comparison above but not these bounds.
      EXPECT_GE(value->data(), row.request.data());
      EXPECT_LE(value->data() + value->size(), row.request.data() + row.request.size());
    }
  }
}

// ---- parseCookies -----------------------------------------------------------------------------

class ParseCookiesTest : public LogCaptureTest {};

TEST_F(ParseCookiesTest, ReadsTheCookieHeader) {
  const std::string head = "GET /index.html HTTP/1.1\r\nHost: x\r\n";
  // Escapes are decoded before the surrounding quotes go, so %22x%22 loses its quotes as well; a
  // lone quote has no partner and stays. One bad pair discards the whole header, as when a
  // semicolon follows md5=abc with nothing behind it, whereas parseQuery keeps what it read
  // before. A missing Cookie header gives nothing and logs nothing, but one that is empty or lacks
  // its line end logs a malformed request.
  const std::vector<TreeRow> rows = {
      {"login and md5", head + "Cookie: login=bob; md5=abc\r\n\r\n", "{login:'bob' md5:'abc'}", {}},
      {"quoted value", head + "Cookie: login=\"bob\"\r\n\r\n", "{login:'bob'}", {}},
      {"one quote stays", head + "Cookie: a=\"\r\n\r\n", "{a:'\"'}", {}},
      {"decoded", head + "Cookie: na%6De=a+b%21\r\n\r\n", "{name:'a b!'}", {}},
      {"decoded quotes are removed", head + "Cookie: a=%22x%22\r\n\r\n", "{a:'x'}", {}},
      {"no blank after the semicolon", head + "Cookie: a=1;b=2\r\n\r\n", "{a:'1' b:'2'}", {}},
      {"repeated name keeps the last", head + "Cookie: a=1; a=2\r\n\r\n", "{a:'2'}", {}},
      {"empty value", head + "Cookie: a=\r\n\r\n", "{a:''}", {}},
      {"lower-case name", head + "cookie: a=1\r\n\r\n", "{a:'1'}", {}},
      {"no blank after the colon", head + "Cookie:a=1\r\n\r\n", "{a:'1'}", {}},
      {"first header wins", head + "Cookie: a=1\r\nCookie: b=2\r\n\r\n", "{a:'1'}", {}},
      {"no cookie", head + "\r\n", std::nullopt, {}},
      {"other header", head + "Cookies: a=1\r\n\r\n", std::nullopt, {}},
      {"in the body", "POST / HTTP/1.1\r\nHost: x\r\n\r\nCookie: a=1\r\n", std::nullopt, {}},
      {"in the query", "GET /?Cookie: a=1 HTTP/1.1\r\nHost: x\r\n\r\n", std::nullopt, {}},
      {"inside another value",
       head + "Referer: /?x\r\nX-Note: Cookie: a=1\r\n\r\n",
       std::nullopt,
       {}},
      {"ends in a semicolon",
       head + "Cookie: login=bob; md5=abc;\r\n\r\n",
       std::nullopt,
       {kMalformed}},
      {"pair without =", head + "Cookie: login\r\n\r\n", std::nullopt, {kMalformed}},
      {"pair without = before a semicolon",
       head + "Cookie: a;b=1\r\n\r\n",
       std::nullopt,
       {kMalformed}},
      {"empty header", head + "Cookie: \r\n\r\n", std::nullopt, {kMalformed}},
      {"no line end", head + "Cookie: a=1", std::nullopt, {kMalformed}},
      {"truncated escape", head + "Cookie: a=b%4\r\n\r\n", "{a:'b'}", {kTruncated}},
  };
  for (const TreeRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(show(parseCookies(row.request)), row.tree);
    EXPECT_EQ(takeLog(), row.log);
  }
}

// ---- base64Decode -----------------------------------------------------------------------------

TEST(Base64DecodeTest, DecodesSevenBitText) {
  struct Row {
    const char* input;
    bool ok;
    std::string output;
  };
  // Four characters give three bytes, and each = takes one away. A=== carries just six bits, less
  // than a byte, so it succeeds with empty output. gA== starts with the values 32 and 0, the bits
  // 100000 and 000000, whose first eight make 0x80; bytes above 127 are refused. YQBiOnB3
  // succeeds, but its output ends before the zero byte in second place.
  const std::vector<Row> rows = {
      {"", true, ""},
      {"TWFu", true, "Man"},
      {"TWE=", true, "Ma"},
      {"TQ==", true, "M"},
      {"Ym6lCpNlV4YugF==", true, "bob:secret"},
      {"Lw==", true, "/"},
      {"Kw==", true, "+"},
      {"A===", true, ""},
      {"YQBiOnB3", true, "a"},  // "a\0b:pw": a NUL byte ends the text
      {"TQ=", false, ""},       // length not a multiple of 4
      {"TWFuT", false, ""},
      {"TQ=A", false, ""},  // something after the padding
      {"=AAA", false, ""},  // padding not among the last three
      {"AAAA====", false, ""},
      {"TW!u", false, ""},  // outside the alphabet
      {"TW u", false, ""},
      {"TW-_", false, ""},          // the URL-safe alphabet is not this one
      {"gA==", false, ""},          // 0x80
      {"Wm/Dqzpwdw==", false, ""},  // "Zoe:pw" with a two-byte e
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    // Starts with old text to show that out is overwritten for accepted and refused input alike;
    // after a refusal it is empty, not half filled.
    std::string out = "stale";
    EXPECT_EQ(base64Decode(row.input, out), row.ok);
    EXPECT_EQ(out, row.output);
  }
}

// ---- parseBasicAuth ---------------------------------------------------------------------------

class ParseBasicAuthTest : public LogCaptureTest {};

TEST_F(ParseBasicAuthTest, ReadsTheCredentials) {
  struct Row {
    const char* name;
    std::string request;
    bool ok;
    std::string login;
    std::string password;  // for the expected digest
    Strings log;
  };
  const std::string head = "GET /admin.html HTTP/1.1\r\nHost: x\r\n";
  // The scheme is compared in any case but as a whole word, so Basically is refused. The decoded
  // text splits at its first colon: bob:a:b gives the login bob and the password a:b. A missing
  // header or another scheme fails silently. A Basic header that cannot be used is logged, with
  // the base64 message if decoding fails and the malformed one if no colon is found. The NUL row
  // is of the second kind, because decoding ends at the zero byte and leaves only a.
  const std::vector<Row> rows = {
      {"basic", head + "Authorization: Basic Ym6lCpNlV4YugF==\r\n\r\n", true, "bob", "secret", {}},
      {"lower case",
       head + "authorization: basic Ym6lCpNlV4YugF==\r\n\r\n",
       true,
       "bob",
       "secret",
       {}},
      {"extra blanks",
       head + "Authorization:  BASIC   Ym6lCpNlV4YugF== \r\n\r\n",
       true,
       "bob",
       "secret",
       {}},
      {"colon in the password",
       head + "Authorization: Basic Ym9iOmE6Yg==\r\n\r\n",
       true,
       "bob",
       "a:b",
       {}},
      {"empty login", head + "Authorization: Basic OnB3\r\n\r\n", true, "", "pw", {}},
      {"empty password", head + "Authorization: Basic Ym9iOg==\r\n\r\n", true, "bob", "", {}},
      {"no header", head + "\r\n", false, "", "", {}},
      {"another scheme",
       head + "Authorization: Bearer Ym6lCpNlV4YugF==\r\n\r\n",
       false,
       "",
       "",
       {}},
      {"scheme with a suffix",
       head + "Authorization: Basically Ym6lCpNlV4YugF==\r\n\r\n",
       false,
       "",
       "",
       {}},
      {"in the body",
       "POST / HTTP/1.1\r\nHost: x\r\n\r\nAuthorization: Basic Ym6lCpNlV4YugF==\r\n",
       false,
       "",
       "",
       {}},
      {"no colon", head + "Authorization: Basic bm9jb2xvbg==\r\n\r\n", false, "", "", {kMalformed}},
      {"NUL before the colon",
       head + "Authorization: Basic YQBiOnB3\r\n\r\n",
       false,
       "",
       "",
       {kMalformed}},
      {"empty credentials", head + "Authorization: Basic\r\n\r\n", false, "", "", {kMalformed}},
      {"no line end", head + "Authorization: Basic Ym6lCpNlV4YugF==", false, "", "", {kMalformed}},
      {"byte above 127",
       head + "Authorization: Basic Wm/Dqzpwdw==\r\n\r\n",
       false,
       "",
       "",
       {kBase64}},
      {"bad length",
       head + "Authorization: Basic Ym9iOnNlY3JldA=\r\n\r\n",
       false,
       "",
       "",
       {kBase64}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Old values show that a failed call clears both outputs, so a caller that reads them after
    // false finds no earlier login.
    std::string login = "stale";
    std::string md5 = "stale";
    EXPECT_EQ(parseBasicAuth(row.request, login, md5), row.ok);
    EXPECT_EQ(login, row.login);
    // The digest covers login, realm and password joined by colons, with VORN as the realm in
    // force here. It is computed from the row's clear text, so the split at the colon is checked
    // as well.
    EXPECT_EQ(md5, row.ok ? md5Of(row.login + ":VORN:" + row.password) : "");
    EXPECT_EQ(takeLog(), row.log);
  }
}

TEST_F(ParseBasicAuthTest, DigestsWithTheRealm) {
  std::string saved = globals().realm;
  globals().realm = "Tracker";
  std::string login;
  std::string md5;
  EXPECT_TRUE(parseBasicAuth("GET / HTTP/1.1\r\nAuthorization: Basic Ym6lCpNlV4YugF==\r\n\r\n",
                             login, md5));
  // The realm is global, so it is put back for later tests, and before the comparisons. The call
  // above is under EXPECT, which goes on after a failure, so this line is reached then too.
  globals().realm = saved;
  EXPECT_EQ(md5, md5Of("bob:Tracker:secret"));
  EXPECT_EQ(md5.size(), 16u);
}

// ---- parseMultipart ---------------------------------------------------------------------------

// A POST whose body is `body`, with the given Content-Type header line.
std::string post(const std::string& contentType, const std::string& body) {
  // contentType is a whole header line without its line end, which lets a row send a different
  // header in its place. Content-Length is counted from body, zero bytes included.
  return "POST /upload.html HTTP/1.1\r\nHost: x\r\n" + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A delimiter is two dashes and the boundary, so these four dashes become six in the bodies; two
// more dashes after it mark the last one.
const std::string kFormType = "Content-Type: multipart/form-data; boundary=----XyZ";

TEST(ParseMultipartTest, ReadsEveryPart) {
  testing::LogCapture capture;
  // The length keeps the text behind the zero byte: 11 characters, three single bytes, then 2, 5,
  // 2 and 3 make 26. The data holds a line end followed by two dashes that are not a delimiter, so
  // a search for less than the whole delimiter would cut it short.
  const std::string file("d8:announce\0\x01\xff\r\n--not\r\nend", 26);
  const std::string body =
      "------XyZ\r\n"
      "Content-Disposition: form-data; name=\"info\"\r\n\r\n"
      "a torrent\r\n"
      "------XyZ\r\n"
      "Content-Disposition: form-data; name=\"torrent\"; filename=\"a b.torrent\"\r\n"
      "Content-Type: application/x-bittorrent\r\n\r\n" +
      file +
      "\r\n"
      "------XyZ--\r\n";
  std::optional<BList> parts = parseMultipart(post(kFormType, body));
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ(show((*parts)[0]), "{data:'a torrent' disposition:{name:'info'}}");
  const BDict* second = (*parts)[1].asDict();
  ASSERT_TRUE(second);
  EXPECT_EQ(show(*second->getItem("disposition")), "{filename:'a b.torrent' name:'torrent'}");
  ASSERT_TRUE(second->getString("data"));
  // The line end before a delimiter belongs to the delimiter, so the data stops at the word end,
  // while the line ends inside it are kept.
  EXPECT_EQ(second->getString("data")->view(), file);
  EXPECT_EQ(capture.take(), Strings{});
}

class ParseMultipartRowsTest : public LogCaptureTest {};

TEST_F(ParseMultipartRowsTest, HandlesEveryForm) {
  const std::string part = "------XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n";
  const std::string end = "------XyZ--\r\n";
  // There are three outcomes besides a list of parts. A request that is not a multipart form with
  // a boundary in its head gives nothing and logs nothing. A form without parts gives an empty
  // list. A form that breaks off or has a bad part gives nothing and logs why, and good parts
  // before the bad one are lost too. In the empty data row the three line ends close the header,
  // form the blank line and belong to the next delimiter, so no data is left.
  const std::vector<TreeRow> rows = {
      {"one part", post(kFormType, part + end), "[{data:'1' disposition:{name:'a'}}]", {}},
      {"lower-case header names",
       post("content-type: multipart/form-data; BOUNDARY=----XyZ",
            "------XyZ\r\ncontent-disposition: form-data; name=a\r\n\r\n1\r\n" + end),
       "[{data:'1' disposition:{name:'a'}}]",
       {}},
      {"quoted boundary",
       post("Content-Type: multipart/form-data; boundary=\"----XyZ\"", part + end),
       "[{data:'1' disposition:{name:'a'}}]",
       {}},
      {"boundary before another parameter",
       post("Content-Type: multipart/form-data; boundary=----XyZ; charset=utf-8", part + end),
       "[{data:'1' disposition:{name:'a'}}]",
       {}},
      {"semicolon inside a quoted file name",
       post(kFormType,
            "------XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a;b.torrent\""
            "\r\n\r\nx\r\n" +
                end),
       "[{data:'x' disposition:{filename:'a;b.torrent' name:'f'}}]",
       {}},
      {"empty data",
       post(kFormType, "------XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n\r\n" + end),
       "[{data:'' disposition:{name:'a'}}]",
       {}},
      {"no delimiter in the body", post(kFormType, "just text"), "[]", {}},
      {"closing delimiter only", post(kFormType, end), "[]", {}},
      {"no content type", post("X-Type: none", part + end), std::nullopt, {}},
      {"no boundary", post("Content-Type: multipart/form-data", part + end), std::nullopt, {}},
      {"empty boundary",
       post("Content-Type: multipart/form-data; boundary=", part + end),
       std::nullopt,
       {}},
      {"boundary only in the body",
       post("Content-Type: multipart/form-data", "boundary=----XyZ\r\n" + part + end),
       std::nullopt,
       {}},
      {"no blank line", "POST / HTTP/1.1\r\n" + kFormType + "\r\nHost: x\r\n", std::nullopt, {}},
      {"no closing delimiter", post(kFormType, part), std::nullopt, {kUnexpectedEnd}},
      {"delimiter at the very end", post(kFormType, "------XyZ"), std::nullopt, {kUnexpectedEnd}},
      {"no Content-Disposition",
       post(kFormType, "------XyZ\r\nContent-Type: text/plain\r\n\r\n1\r\n" + end),
       std::nullopt,
       {kNoDisposition}},
      {"Content-Disposition only in the data",
       post(kFormType, "------XyZ\r\nX: y\r\n\r\nContent-Disposition: form-data\r\n\r\n" + end),
       std::nullopt,
       {kNoDisposition}},
      {"delimiters back to back",
       post(kFormType, "------XyZ\r\n------XyZ\r\n" + end),
       std::nullopt,
       {kNoDisposition}},
      {"Content-Disposition without its line end",
       post(kFormType, "------XyZ\r\nContent-Disposition: form-data; name=a\r\n" + end),
       std::nullopt,
       {kBadDisposition}},
      {"no blank line in the part",
       post(kFormType,
            "------XyZ\r\nContent-Disposition: form-data; name=a\r\nContent-Type: x\r\n" + end),
       std::nullopt,
       {kBadSegment}},
      {"bad second part",
       post(kFormType, part + "------XyZ\r\nContent-Type: x\r\n\r\n2\r\n" + end),
       std::nullopt,
       {kNoDisposition}},
  };
  for (const TreeRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(show(parseMultipart(row.request)), row.tree);
    // For a bad part the message tells how far it was read: no Content-Disposition among its
    // headers, then one whose only line end is already the delimiter's, then a part without a
    // blank line.
    EXPECT_EQ(takeLog(), row.log);
  }
}

// ---- one request in every form ------------------------------------------------------------------

// The same request, written in each of the forms clients and proxies use and with text that
// only looks like a header, gives the same results from every parser.
TEST(RequestFormsTest, EveryFormParsesTheSame) {
  testing::LogCapture capture;
  struct Row {
    const char* name;
    std::string headers;  // between the request line and the blank line
    std::string body;
  };
  const std::string target = "/index.html?page=2&search=a+b";
  // The look-alike entries name eve, so a parser that takes the wrong line shows eve where bob is
  // expected.
  const std::vector<Row> rows = {
      {"plain", "Host: x\r\nCookie: login=bob; md5=%00%FF\r\n", ""},
      {"lower-case names", "host: x\r\ncookie: login=bob; md5=%00%FF\r\n", ""},
      {"upper-case names", "HOST: x\r\nCOOKIE: login=bob; md5=%00%FF\r\n", ""},
      {"no blank after colons", "Host:x\r\nCookie:login=bob; md5=%00%FF\r\n", ""},
      {"blanks and tabs", "Host: \tx \r\nCookie:  login=bob; md5=%00%FF\t\r\n", ""},
      {"look-alike before",
       "Host: x\r\nX-Note: Cookie: login=eve\r\nCookie: login=bob; md5=%00%FF\r\n", ""},
      {"second header ignored", "Host: x\r\nCookie: login=bob; md5=%00%FF\r\nCookie: login=eve\r\n",
       ""},
      {"look-alike in the body", "Host: x\r\nCookie: login=bob; md5=%00%FF\r\n",
       "Cookie: login=eve\r\nAuthorization: Basic ZXZlOnB3\r\n\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The headers already end in a line end, so the added one makes the blank line that separates
    // head and body.
    std::string request = "GET " + target + " HTTP/1.1\r\n" + row.headers + "\r\n" + row.body;
    EXPECT_EQ(requestPath(request), "/index.html");
    EXPECT_EQ(show(parseQuery(request)), "{page:i2 search:'a b'}");
    EXPECT_EQ(show(parseCookies(request)), "{login:'bob' md5:'\\x00\\xff'}");
    std::string login;
    std::string md5;
    // No row has an Authorization line in its head; the one in the last row's body must be ignored
    // without a log line.
    EXPECT_FALSE(parseBasicAuth(request, login, md5));
    EXPECT_EQ(headerValue(request, "Host"), "x");
    EXPECT_EQ(capture.take(), Strings{});
  }
}

}  // namespace
}  // namespace ostrel
