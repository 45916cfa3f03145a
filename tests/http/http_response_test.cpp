// The head of a response as it goes on the wire: header order, line ends, added headers.
#include "http/http_response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ostrel {
namespace {

TEST(AppendResponseHeadTest, WritesCrLfLinesInHeaderNameOrder) {
  struct Case {
    const char* name;
    std::string status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;
  };
  // Names are ordered by byte value, so Content-Type comes before Content-type because T is 0x54
  // and t is 0x74. Dropping the carriage returns from the Location value leaves /x, an empty line
  // and Injected: 1; the empty lines are skipped, so none of them ends the head early. The value
  // of X becomes empty, yet its line is still written.
  const Case cases[] = {
      {"no headers", "404 Not Found", {}, "HTTP/1.1 404 Not Found\r\n\r\n"},
      {"sorted by name",
       "200 OK",
       {{"Content-Type", "text/plain"},
        {"Content-Length", "3"},
        {"Connection", "Close"},
        {"Content-Encoding", "gzip"}},
       "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Encoding: gzip\r\nContent-Length: "
       "3\r\nContent-Type: text/plain\r\n\r\n"},
      {"names are case-sensitive keys",
       "200 OK",
       {{"Content-type", "a"}, {"Content-Type", "b"}},
       "HTTP/1.1 200 OK\r\nContent-Type: b\r\nContent-type: a\r\n\r\n"},
      {"a line feed starts a further header line",
       "200 OK",
       {{"Set-Cookie", "login=bob\nSet-Cookie: md5=00"}},
       "HTTP/1.1 200 OK\r\nSet-Cookie: login=bob\r\nSet-Cookie: md5=00\r\n\r\n"},
      {"carriage returns are dropped and empty lines left out",
       "200 OK",
       {{"Location", "/x\r\n\r\nInjected: 1\r\n"}, {"X", "\r"}},
       "HTTP/1.1 200 OK\r\nLocation: /x\r\nInjected: 1\r\nX: \r\n\r\n"},
      {"status without line ends", "302 Found\r\nX: y", {}, "HTTP/1.1 302 FoundX: y\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response;
    response.status = c.status;
    for (const auto& [name, value] : c.headers) response.headers.setItem(name, value);
    // Text already in out must survive, as the function appends and does not assign.
    std::string out = "kept";
    appendResponseHead(response, out);
    EXPECT_EQ(out, "kept" + c.expected);
  }
}

// An added header replaces one of the same name, so Content-Length is 5 and not 999, and the
// merged result is still in name order.
TEST(AppendResponseHeadTest, MergesTheAddedHeadersByName) {
  HttpResponse response;
  response.headers.setItem("Content-Type", "text/plain");
  response.headers.setItem("Content-Length", "999");
  response.headers.setItem("Accept-Ranges", "none");
  const AddedHeader added[] = {{"Connection", "Close"}, {"Content-Length", "5"}};
  std::string out;
  appendResponseHead(response, added, out);
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nAccept-Ranges: none\r\nConnection: Close\r\nContent-Length: "
            "5\r\nContent-Type: text/plain\r\n\r\n");
  // Needed because the head is appended. The next call also shows that a new HttpResponse has the
  // status 200 OK.
  out.clear();
  appendResponseHead(HttpResponse{}, added, out);
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 5\r\n\r\n");
}

}  // namespace
}  // namespace ostrel
