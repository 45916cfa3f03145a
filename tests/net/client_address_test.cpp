// The client address behind trusted proxies: which header entry is believed, and that nobody
// else can name an address.
#include "net/client_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

TEST(ClientAddressOfTest, BelievesOnlyTrustedProxies) {
  struct Row {
    const char* name;
    // Addresses and ranges separated by commas; an empty text trusts nobody.
    const char* trusted;
    // The address of the connection itself. The headers count only if it is trusted, and it is the
    // answer when they give nothing usable.
    const char* socket;
    const char* headers;  // header lines, each ended by CR LF
    const char* expected;
  };
  const Row rows[] = {
      {"no trusted proxies", "", "10.0.0.5", "X-Forwarded-For: 1.2.3.4\r\n", "10.0.0.5"},
      {"untrusted socket sends the header", "127.0.0.1", "10.0.0.5",
       "X-Forwarded-For: 1.2.3.4\r\nX-Real-IP: 1.2.3.4\r\n", "10.0.0.5"},
      {"trusted proxy, one entry", "127.0.0.1", "127.0.0.1", "X-Forwarded-For: 1.2.3.4\r\n",
       "1.2.3.4"},
      {"header name in any case", "127.0.0.1", "127.0.0.1", "x-forwarded-for:1.2.3.4\r\n",
       "1.2.3.4"},
      {"rightmost untrusted entry wins over what the client wrote", "127.0.0.1", "127.0.0.1",
       "X-Forwarded-For: 6.6.6.6, 1.2.3.4\r\n", "1.2.3.4"},
      {"trusted hops are skipped", "127.0.0.1, 10.0.0.0/8", "127.0.0.1",
       "X-Forwarded-For: 6.6.6.6, 1.2.3.4, 10.1.1.1 , 10.2.2.2\r\n", "1.2.3.4"},
      {"several header lines are one list", "127.0.0.1, 10.0.0.0/8", "127.0.0.1",
       "X-Forwarded-For: 6.6.6.6\r\nHost: x\r\nX-Forwarded-For: 1.2.3.4, 10.0.0.9\r\n", "1.2.3.4"},
      {"every entry trusted: the leftmost", "127.0.0.1, 10.0.0.0/8", "127.0.0.1",
       "X-Forwarded-For: 10.0.0.1, 10.0.0.2\r\n", "10.0.0.1"},
      {"garbage before an untrusted entry makes it unusable", "127.0.0.1", "127.0.0.1",
       "X-Forwarded-For: 1.2.3.4, junk\r\n", "127.0.0.1"},
      {"garbage left of the client does not matter", "127.0.0.1", "127.0.0.1",
       "X-Forwarded-For: junk, 1.2.3.4\r\n", "1.2.3.4"},
      {"unusable forwarded-for falls back to X-Real-IP", "127.0.0.1", "127.0.0.1",
       "X-Forwarded-For: junk\r\nX-Real-IP: 5.6.7.8\r\n", "5.6.7.8"},
      {"X-Real-IP alone", "127.0.0.1", "127.0.0.1", "X-Real-IP:  5.6.7.8 \r\n", "5.6.7.8"},
      {"X-Real-IP not an address", "127.0.0.1", "127.0.0.1", "X-Real-IP: client\r\n", "127.0.0.1"},
      {"no header from a trusted proxy", "127.0.0.1", "127.0.0.1", "Host: x\r\n", "127.0.0.1"},
      {"empty header", "127.0.0.1", "127.0.0.1", "X-Forwarded-For:\r\n", "127.0.0.1"},
      {"IPv6 client in canonical text", "127.0.0.1", "127.0.0.1",
       "X-Forwarded-For: 2001:DB8:0:0::1\r\n", "2001:db8::1"},
      {"IPv4-mapped client as dotted decimal", "127.0.0.1", "127.0.0.1",
       "X-Forwarded-For: ::ffff:1.2.3.4\r\n", "1.2.3.4"},
      {"IPv6 proxy hop trusted by range", "127.0.0.1, fd00::/8", "127.0.0.1",
       "X-Forwarded-For: 1.2.3.4, fd00::7\r\n", "1.2.3.4"},
      {"a header in the body is no header", "127.0.0.1", "127.0.0.1",
       "\r\nX-Forwarded-For: 1.2.3.4\r\n", "127.0.0.1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const AddressSet trusted = AddressSet::parse(row.trusted);
    // The last CR LF ends the head. The row that begins with CR LF ends it right after the request
    // line, so its X-Forwarded-For falls into the body and must be ignored.
    const std::string request = std::string("GET /announce HTTP/1.1\r\n") + row.headers + "\r\n";
    // The answer is the canonical text of an address, not the header's spelling, so that bans and
    // lists can compare it: 2001:DB8:0:0::1 becomes 2001:db8::1.
    EXPECT_EQ(clientAddressOf(row.socket, request, trusted), row.expected);
  }
}

}  // namespace
}  // namespace ostrel
