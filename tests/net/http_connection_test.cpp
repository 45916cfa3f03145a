/*
 * Drives one HTTP connection without a socket, from the arriving bytes to the bytes ready to send.
 * The tests call startReceive, hand in chunks with received until a request is complete, let
 * processRequest ask a fake tracker, and call startSend before they look at the head and body. The
 * first group checks where requests begin and end and when they time out; the second checks the
 * answers, compression, the access log and the client address behind proxies. Times are passed in
 * as milliseconds, so no test waits. The log setup and the stop flag are global, so tests that
 * touch them must put them in order again.
 */
#include "net/http_connection.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/globals.hpp"
#include "http/address_set.hpp"
#include "http/request_handler.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace ostrel {
namespace {

using Progress = HttpConnection::Progress;
using Strings = std::vector<std::string>;

const platform::PeerAddress kPeer = platform::PeerAddress::ipv4(0x01020304, 5555);

class ReceiveTest : public LogCaptureTest {};

TEST_F(ReceiveTest, FramesRequestsFromTheBytesAsTheyArrive) {
  const std::string get1 = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string get2 = "GET /b HTTP/1.1\r\n\r\n";
  const std::string postHead = "POST /upload.html HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  // The declared length is larger than what a connection keeps of one request, so this head starts
  // the too large POST.
  const std::string bigHead = "POST /upload.html HTTP/1.1\r\nContent-Length: 600000\r\n\r\n";
  const std::string big(600000, 'b');
  // The request line alone is longer than kMaxRequestBytes and has no line end.
  const std::string noEnd = "GET /" + std::string(kMaxRequestBytes, 'x');
  struct Case {
    const char* name;
    Strings chunks;
    // What the last chunk must give; each chunk before it must ask for more.
    Progress expected;
    std::string request;  // the request text once complete
    std::string next;     // what the next request starts with
    Strings log;
  };
  // A GET ends at the empty line, a POST after as many body bytes as Content-Length says; what
  // follows belongs to the next request. With a length of 5, "abc" and then "de" fill the body and
  // the GET behind it stays whole. The length must stand in the head and fit 32 bits: 4294967296
  // is one too many. For the too large POST the surplus is dropped but still counted, or the rest
  // of its body would be read as the next request.
  const Case cases[] = {
      {"GET in one piece", {get1}, Progress::kComplete, get1, "", {}},
      {"GET byte by byte, head end split",
       {"GET /a HTTP/1.1\r\nHost: x\r", "\n", "\r", "\n"},
       Progress::kComplete,
       get1,
       "",
       {}},
      {"two GETs in one packet", {get1 + get2}, Progress::kComplete, get1, get2, {}},
      {"GET and the start of the next", {get1 + "GE"}, Progress::kComplete, get1, "GE", {}},
      {"GET head still open", {"GET /a HTTP/1.1\r\n"}, Progress::kNeedMore, "", "", {}},
      {"POST with its body in parts",
       {postHead + "ab", "cde"},
       Progress::kComplete,
       postHead + "abcde",
       "",
       {}},
      {"POST and a pipelined GET",
       {postHead + "abc", "de" + get2},
       Progress::kComplete,
       postHead + "abcde",
       get2,
       {}},
      {"POST with an empty body",
       {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n" + get2},
       Progress::kComplete,
       "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       get2,
       {}},
      {"POST without Content-Length",
       {"POST / HTTP/1.1\r\nHost: x\r\n\r\nabc"},
       Progress::kFailed,
       "",
       "",
       {"client error - malformed HTTP POST request (no Content-Length)\n"}},
      {"Content-Length only in the body",
       {"POST / HTTP/1.1\r\nHost: x\r\n\r\nContent-Length: 3\r\n"},
       Progress::kFailed,
       "",
       "",
       {"client error - malformed HTTP POST request (no Content-Length)\n"}},
      {"Content-Length beyond 32 bits",
       {"POST / HTTP/1.1\r\nContent-Length: 4294967296\r\n\r\n"},
       Progress::kFailed,
       "",
       "",
       {"client error - malformed HTTP POST request (error parsing Content-Length)\n"}},
      {"POST head without end at the limit",
       {"POST / HTTP/1.1\r\nContent-Length: 1\r\nX: " + std::string(kMaxRequestBytes, 'x')},
       Progress::kFailed,
       "",
       "",
       {"client error - malformed HTTP POST request\n"}},
      {"GET head without end at the limit is handed on",
       {noEnd},
       Progress::kComplete,
       noEnd,
       "",
       {}},
      {"too large POST keeps only up to the limit",
       {bigHead + big.substr(0, 1000), big.substr(1000) + get2},
       Progress::kComplete,
       (bigHead + big).substr(0, kMaxRequestBytes),
       get2,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // There is no socket to read from; the test plays the network by calling received.
    HttpConnection connection(platform::kInvalidSocket, kPeer, 15, 5);
    // startReceive reports progress too, because bytes left from an earlier request may already
    // form a whole one. A new connection has none.
    Progress progress = connection.startReceive(0);
    EXPECT_EQ(progress, Progress::kNeedMore);
    std::size_t total = 0;
    for (const std::string& chunk : c.chunks) {
      // If an earlier chunk completed the request, the row would no longer test the split it
      // describes.
      ASSERT_EQ(progress, Progress::kNeedMore) << "complete before the last chunk";
      progress = connection.received(chunk, 0);
      total += chunk.size();
    }
    EXPECT_EQ(progress, c.expected);
    // All bytes that arrived are counted, also those of the next request and those dropped from a
    // too large body.
    EXPECT_EQ(connection.bytesReceived(), total);
    EXPECT_EQ(takeLog(), c.log);
    // Open and failed requests have no finished text to compare and no next request.
    if (c.expected != Progress::kComplete) continue;
    // The size is compared first and the text only as true or false, so a mismatch does not print
    // hundreds of thousands of characters.
    EXPECT_EQ(connection.requestText().size(), c.request.size());
    EXPECT_TRUE(connection.requestText() == c.request);
    // Starting again drops the finished request and moves the leftover bytes to the front. A whole
    // GET among them completes at once, without another call of received; "GE" or nothing has to
    // wait.
    Progress next = connection.startReceive(0);
    EXPECT_EQ(connection.requestText(), c.next);
    EXPECT_EQ(next, c.next == get2 ? Progress::kComplete : Progress::kNeedMore);
  }
}

TEST_F(ReceiveTest, WaitsCountFromTheFirstByteAndPostsDoubleTheTimeoutOnce) {
  // The timeout is 2 seconds, the clock values are milliseconds.
  HttpConnection connection(platform::kInvalidSocket, kPeer, 2, 5);
  connection.startReceive(1000);
  EXPECT_EQ(connection.deadline(), 3000);  // idle: the timeout from the start of the wait
  connection.received("GE", 1500);
  EXPECT_EQ(connection.deadline(), 3500);  // the head: the timeout from its first byte
  connection.received("T / HTTP/1.1\r\n", 3000);
  EXPECT_EQ(connection.deadline(), 3500);  // later bytes do not restart it

  const std::string post = "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n";
  // Two POSTs on one connection: the doubled timeout must start from the configured 2 seconds each
  // time, giving 4 and 4 rather than 4 and 8.
  for (std::int64_t start : {10000, 20000}) {
    SCOPED_TRACE(start);
    // In the first round this also gives up the GET that was left open above; its bytes must not
    // stand in front of the POST.
    connection.startReceive(start);
    EXPECT_EQ(connection.received(post, start + 500), Progress::kNeedMore);
    // The body: twice the configured timeout from the end of the head, for every POST.
    EXPECT_EQ(connection.deadline(), start + 500 + 4000);
    EXPECT_EQ(connection.timeoutSeconds(), 4);
    EXPECT_EQ(connection.received("ab", start + 600), Progress::kComplete);
  }
}

// Records what the request cycle asks and answers with fixed bodies.
class FakeTracker : public RequestHandler {
 public:
  // The call is recorded even for empty credentials and then reads "checkUser" with two spaces
  // after it. The expected lists depend on that.
  UserRecord checkUser(std::string_view login, std::string_view md5) const override {
    calls.push_back("checkUser " + std::string(login) + " " + std::string(md5));
    UserRecord user;
    user.login = std::string(login);
    return user;
  }
  // A ban fills in the whole answer, so neither serveGet nor servePost should be called after it.
  bool isBanned(HttpResponse& response, std::string_view clientAddress) const override {
    if (clientAddress != banned) return false;
    response.status = "403 Access Denied";
    response.body = "banned";
    return true;
  }
  void serveGet(HttpResponse& response, std::string_view clientAddress, std::string_view path,
                const BDict* params, const UserRecord&, std::string_view) override {
    // A null params pointer and a missing x look the same in the record: both give "x=-".
    const BString* x = params != nullptr ? params->getString("x") : nullptr;
    calls.push_back("GET " + std::string(path) + " " + std::string(clientAddress) +
                    " x=" + (x != nullptr ? x->getValue() : "-"));
    response.status = path == "/missing" ? "404 Not Found" : "200 OK";
    if (path == "/stop") globals().stopRequested = true;  // as the admin panel's shutdown does
    response.headers.setItem("Content-Type", "text/plain");
    // Two paths leave the body empty, one with 200 and one with 404, to show the head of an answer
    // without content.
    if (path != "/empty" && path != "/missing") response.body = "hello";
  }
  void servePost(HttpResponse& response, std::string_view, std::string_view path, const BDict*,
                 const BList* parts, const UserRecord&, std::string_view) override {
    // The number of form parts shows whether the body was parsed; "-" stands for no parts at all.
    // The status is not set here, so the 200 OK in the expected head is the one the response
    // already had.
    calls.push_back("POST " + std::string(path) +
                    " parts=" + (parts != nullptr ? std::to_string(parts->size()) : "-"));
    response.body = "posted";
  }
  void update() override {}

  // Mutable because checkUser is const and still has to record its call.
  mutable Strings calls;
  std::string banned = "9.9.9.9";
};

class ProcessRequestTest : public LogCaptureTest {};

TEST_F(ProcessRequestTest, BuildsTheResponseTheServerSends) {
  // One form part between two boundary lines. The Content-Length below is computed from this text,
  // so the form can be changed without counting.
  const std::string form =
      "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XX--\r\n";
  const std::string multipart =
      "POST /upload.html HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XX\r\n"
      "Content-Length: " +
      std::to_string(form.size()) + "\r\n\r\n" + form;
  // The cookie's %3C must be decoded before checkUser sees "a<b", and the name must be escaped
  // again as &lt; in the error page.
  const std::string big =
      "POST /upload.html HTTP/1.1\r\nCookie: login=a%3Cb; md5=m\r\n"
      "Content-Length: 600000\r\n\r\n" +
      std::string(600000, 'z');
  struct Case {
    const char* name;
    std::string request;
    // Passed to processRequest as the server's own state; while it is set, keep-alive is refused.
    bool stopping;
    bool banned;
    // Compared byte for byte, so the order of the headers is part of what is expected.
    std::string head;
    std::string body;
    Strings calls;
    Strings log;
  };
  // checkUser is asked first in each row, even for a banned address and an unknown method. A ban,
  // a method other than GET and POST, and a too large POST are then answered without serveGet or
  // servePost. Keep-alive needs the client to ask for it and no stop under way, even one that the
  // handler itself has just asked for.
  const Case cases[] = {
      {"GET with keep-alive",
       "GET /a?x=1 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n",
       false,
       false,
       "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 5\r\nContent-Type: "
       "text/plain\r\n\r\n",
       "hello",
       {"checkUser  ", "GET /a 1.2.3.4 x=1"},
       {}},
      {"keep-alive refused while stopping",
       "GET /a HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n",
       true,
       false,
       "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 5\r\nContent-Type: "
       "text/plain\r\n\r\n",
       "hello",
       {"checkUser  ", "GET /a 1.2.3.4 x=-"},
       {}},
      {"a handler that asks for the stop closes its own connection",
       "GET /stop HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n",
       false,
       false,
       "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 5\r\nContent-Type: "
       "text/plain\r\n\r\n",
       "hello",
       {"checkUser  ", "GET /stop 1.2.3.4 x=-"},
       {}},
      {"HTTP/1.1 without Connection closes, empty body is not compressed",
       "GET /empty HTTP/1.1\r\nAccept-Encoding: deflate\r\n\r\n",
       false,
       false,
       "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 0\r\nContent-Type: "
       "text/plain\r\n\r\n",
       "",
       {"checkUser  ", "GET /empty 1.2.3.4 x=-"},
       {}},
      {"credentials from the cookies",
       "GET /missing HTTP/1.1\r\nCookie: login=bob; md5=abc\r\n\r\n",
       false,
       false,
       "HTTP/1.1 404 Not Found\r\nConnection: Close\r\nContent-Length: 0\r\nContent-Type: "
       "text/plain\r\n\r\n",
       "",
       {"checkUser bob abc", "GET /missing 1.2.3.4 x=-"},
       {}},
      {"a cookie without md5 gives no credentials",
       "GET /missing HTTP/1.1\r\nCookie: login=bob\r\n\r\n",
       false,
       false,
       "HTTP/1.1 404 Not Found\r\nConnection: Close\r\nContent-Length: 0\r\nContent-Type: "
       "text/plain\r\n\r\n",
       "",
       {"checkUser  ", "GET /missing 1.2.3.4 x=-"},
       {}},
      {"another method",
       "PUT /a HTTP/1.1\r\n\r\n",
       false,
       false,
       "HTTP/1.1 400 Bad Request\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n",
       "",
       {"checkUser  "},
       {}},
      {"banned address",
       "GET /a HTTP/1.1\r\n\r\n",
       false,
       true,
       "HTTP/1.1 403 Access Denied\r\nConnection: Close\r\nContent-Length: 6\r\n\r\n",
       "banned",
       {"checkUser  "},
       {"Banned IP: 1.2.3.4\n"}},
      {"POST with a form",
       multipart,
       false,
       false,
       "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 6\r\n\r\n",
       "posted",
       {"checkUser  ", "POST /upload.html parts=1"},
       {}},
      {"too large POST",
       big,
       false,
       false,
       "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 244\r\nContent-Type: text/html; "
       "charset=iso-8859-1\r\n\r\n",
       "<html>\n<head>\n<title>VORN POST Decoder</title>\n</head>\n<body>\n<p "
       "class=\"login\">You are logged in as a&lt;b. Click <a "
       "href=\"/login.html?logout=1\">here</a> to logout.</p>\n<h3>POST Failed</h3>\n<p>The "
       "POST request is too large.</p>\n</body>\n</html>\n",
       {"checkUser a<b m"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTracker tracker;
    if (c.banned) tracker.banned = "1.2.3.4";
    HttpConnection connection(platform::kInvalidSocket, kPeer, 15, 5);
    connection.startReceive(0);
    ASSERT_EQ(connection.received(c.request, 0), Progress::kComplete);
    connection.processRequest(&tracker, c.stopping);
    EXPECT_EQ(connection.state(), ConnectionState::kResponseReady);
    // The head can be compared only after this step, which finishes the response for sending.
    connection.startSend(0);
    std::string head;
    connection.appendHead(head);
    EXPECT_EQ(head, c.head);
    EXPECT_EQ(connection.response().body, c.body);
    // What waits to be sent is the head directly followed by the body, with nothing between or
    // after.
    EXPECT_EQ(connection.unsent(), c.head + c.body);
    EXPECT_EQ(tracker.calls, c.calls);
    EXPECT_EQ(takeLog(), c.log);
    // The connection's own decision must agree with what the head tells the client, or one side
    // would wait for a connection that the other closes.
    EXPECT_EQ(connection.keepAlive(), c.head.find("Keep-Alive") != std::string::npos);
    // The /stop row sets this global flag; left on, it would make later rows and tests close their
    // connections.
    globals().stopRequested = false;
  }
}

TEST_F(ProcessRequestTest, CompressesAndCountsTheCompressedLength) {
  // The sending side compresses: the head and the access-log line give the length sent.
  testing::TempDir directory;
  // The access log goes to a directory of its own, so whatever is found there comes from this
  // test.
  configureLogs("", directory.path() + "/", 0);
  FakeTracker tracker;
  HttpConnection connection(platform::kInvalidSocket, kPeer, 15, 9);
  connection.startReceive(0);
  connection.received("GET /a HTTP/1.1\r\nAccept-Encoding: gzip, deflate\r\n\r\n", 0);
  connection.processRequest(&tracker, false);
  connection.startSend(0);
  // Closing the files makes sure the line is written out before the directory is read.
  closeLogFiles();
  const HttpResponse& response = connection.response();
  ASSERT_NE(response.headers.getString("Content-Encoding"), nullptr);
  EXPECT_EQ(response.headers.getString("Content-Encoding")->view(), "deflate");
  std::string head;
  connection.appendHead(head);
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\n"),
            std::string::npos)
      << head;
  // The length in the head has to be that of the compressed body; a client on a kept connection
  // would otherwise cut the answer at the wrong place.
  EXPECT_EQ(connection.unsent(), head + response.body);
  char out[64];
  // On the way in this is the room in the buffer, on the way out the number of bytes unpacked, 5
  // for "hello".
  uLongf length = sizeof out;
  // uncompress takes the zlib format, with its header and checksum, which is what "deflate" means
  // as a content encoding; a raw deflate stream would fail here.
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(out), &length,
                       reinterpret_cast<const Bytef*>(response.body.data()), response.body.size()),
            Z_OK);
  EXPECT_EQ(std::string(out, length), "hello");
  std::string text;
  // The name of the log file is not assumed: the contents of all files in the directory are put
  // together.
  for (const auto& entry : std::filesystem::directory_iterator(directory.path()))
    text += testing::readBytes(entry.path().string());
  EXPECT_NE(text.find("] \"GET /a HTTP/1.1\" 200 " + std::to_string(response.body.size()) + "\n"),
            std::string::npos)
      << text;
}

TEST_F(ProcessRequestTest, WritesTheAccessLogLine) {
  testing::TempDir directory;
  configureLogs("", directory.path() + "/", 0);
  FakeTracker tracker;
  HttpConnection connection(platform::kInvalidSocket, kPeer, 15, 0);
  connection.startReceive(0);
  connection.received("GET /a?x=1 HTTP/1.1\r\nCookie: login=bob; md5=m\r\n\r\n", 0);
  connection.processRequest(&tracker, false);
  connection.startSend(0);
  closeLogFiles();
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(directory.path()))
    text += testing::readBytes(entry.path().string());
  // These 15 characters end with the bracket that opens the time. The time differs on each run, so
  // the check goes on behind it. The name comes from the user that checkUser returned.
  EXPECT_EQ(text.substr(0, 15), "1.2.3.4 - bob [");
  // The log keeps the request line with its query, and the 5 is the length of "hello", sent
  // uncompressed.
  EXPECT_NE(text.find("] \"GET /a?x=1 HTTP/1.1\" 200 5\n"), std::string::npos) << text;
}

TEST_F(ProcessRequestTest, TheClientBehindATrustedProxyIsWhatBansHandlersAndTheLogSee) {
  // The peer is 1.2.3.4 unless a row names another; the tracker bans 9.9.9.9.
  std::uint8_t ipv6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};
  // The bytes spell 2001:db8::7.
  const platform::PeerAddress ipv6Peer = platform::PeerAddress::ipv6(ipv6, 5555);
  std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 9};
  const platform::PeerAddress mappedPeer = platform::PeerAddress::ipv6(mapped, 5555);
  struct Row {
    const char* name;
    const char* trusted;
    const char* forwarded;
    std::string call;    // what the tracker was asked, "" when the ban answered
    const char* logged;  // the access line's address
    // Rows that do not name a peer use 1.2.3.4.
    platform::PeerAddress peer = kPeer;
  };
  const Row rows[] = {
      {"no trusted proxies", "", "5.5.5.5", "GET /a 1.2.3.4 x=-", "1.2.3.4 "},
      {"peer not trusted", "10.0.0.0/8", "5.5.5.5", "GET /a 1.2.3.4 x=-", "1.2.3.4 "},
      {"peer trusted", "1.2.3.0/24", "5.5.5.5", "GET /a 5.5.5.5 x=-", "5.5.5.5 "},
      {"forwarded address banned", "1.2.3.4", "9.9.9.9", "", "9.9.9.9 "},
      {"banned peer hides behind nothing", "", "9.9.9.9", "GET /a 1.2.3.4 x=-", "1.2.3.4 "},
      {"ipv6 peer", "", "5.5.5.5", "GET /a 2001:db8::7 x=-", "2001:db8::7 ", ipv6Peer},
      {"ipv6 peer not trusted", "2001:db8::1", "5.5.5.5", "GET /a 2001:db8::7 x=-", "2001:db8::7 ",
       ipv6Peer},
      {"ipv6 peer trusted", "2001:db8::/32", "5.5.5.5", "GET /a 5.5.5.5 x=-", "5.5.5.5 ", ipv6Peer},
      {"ipv6 proxy forwards ipv6", "2001:db8::/32", "2001:DB8::0:1", "GET /a 2001:db8::1 x=-",
       "2001:db8::1 ", ipv6Peer},
      {"mapped peer is dotted", "", "5.5.5.5", "GET /a 1.2.3.9 x=-", "1.2.3.9 ", mappedPeer},
      {"mapped peer trusted as ipv4", "1.2.3.0/24", "5.5.5.5", "GET /a 5.5.5.5 x=-", "5.5.5.5 ",
       mappedPeer},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir directory;
    // A new directory for each row, so the text read below starts with that row's line.
    configureLogs("", directory.path() + "/", 0);
    const AddressSet trusted = AddressSet::parse(row.trusted);
    FakeTracker tracker;
    HttpConnection connection(platform::kInvalidSocket, row.peer, 15, 0);
    // The connection is given a pointer, so the set is declared before it and outlives it.
    connection.setTrustedProxies(&trusted);
    connection.startReceive(0);
    connection.received(
        std::string("GET /a HTTP/1.1\r\nX-Forwarded-For: ") + row.forwarded + "\r\n\r\n", 0);
    connection.processRequest(&tracker, false);
    connection.startSend(0);
    closeLogFiles();
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(directory.path()))
      text += testing::readBytes(entry.path().string());
    // The expected text ends with a space, so a longer address that merely begins the same does
    // not pass.
    EXPECT_EQ(text.substr(0, std::strlen(row.logged)), row.logged);
    // The first call is always checkUser.
    EXPECT_EQ(tracker.calls.size() > 1 ? tracker.calls.back() : "", row.call);
    EXPECT_EQ(connection.response().status, row.call.empty() ? "403 Access Denied" : "200 OK");
  }
}

}  // namespace
}  // namespace ostrel
