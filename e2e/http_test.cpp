// The HTTP server of the real binary as clients see it: response heads, keep-alive, pipelining,
// compression, the POST rules, bans, the shutdown wait and slow clients at the connection
// limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/tracker_process.hpp"
#include "tests/support/inflate.hpp"

namespace ostrel::e2e {
namespace {

using namespace std::chrono_literals;

// Only the request target; get() wraps it in a request. info_hash and peer_id are 20 bytes each,
// the length BitTorrent gives both.
const std::string kAnnounce =
    "/announce?info_hash=aaaaaaaaaaaaaaaaaaaa&peer_id=bbbbbbbbbbbbbbbbbbbb&port=6881&uploaded=0"
    "&downloaded=0&left=0&compact=1";

struct Response {
  std::string head;  // status line and header lines, CR LF included, up to the empty line
  std::string body;

  // The search starts at the CR LF before the name, so neither the status line nor the tail of a
  // longer name matches. The 4 covers that CR LF and ": ". The match is case-sensitive; an absent
  // header gives "<missing>", which then shows in a failed comparison.
  std::string header(const std::string& name) const {
    std::size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<missing>";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// A blocking client socket with a time limit on every read.
class Client {
 public:
  // Retries every 10 ms for up to 10 seconds, with a new socket each time because one whose
  // connect failed cannot be portably reused. On giving up, socket_ stays -1 and the failure is
  // recorded without ending the test; the next send() then returns false.
  explicit Client(int port) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
      ::close(socket_);
      socket_ = -1;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "cannot connect to port " << port;
  }
  ~Client() {
    if (socket_ >= 0) ::close(socket_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
  // closed connection into a false result; otherwise SIGPIPE would end the whole test program.
  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t count = ::send(socket_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (count <= 0) return false;
      done += static_cast<std::size_t>(count);
    }
    return true;
  }

  // One response: the head up to its empty line, then as many body bytes as its
  // Content-Length names. None when the connection ends first or the time runs out.
  std::optional<Response> readResponse(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t headEnd;
    // The buffer is searched before anything is read: a pipelined response may already have
    // arrived together with the one before it.
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    Response response;
    // The + 2 keeps the CR LF of the last header line, which header() needs to find the end of
    // that value, and leaves out the empty line.
    response.head = buffer_.substr(0, headEnd + 2);
    std::string lengthText = response.header("Content-Length");
    std::size_t length = lengthText == "<missing>" ? 0 : std::stoul(lengthText);
    while (buffer_.size() < headEnd + 4 + length) {
      if (!fill(deadline)) return std::nullopt;
    }
    response.body = buffer_.substr(headEnd + 4, length);
    // Removes exactly this response and keeps the start of the next. With headEnd 70 and length 5,
    // the body is bytes 74 to 78 and 79 bytes go.
    buffer_.erase(0, headEnd + 4 + length);
    return response;
  }

  // True when the server closes the connection within the time without sending anything
  // more.
  bool closesSilently(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    // fill() also returns false at the deadline, so closed_ tells a real close from silence. Bytes
    // left over from an earlier read count as something sent, too.
    return closed_ && buffer_.empty();
  }

  std::string unread() const { return buffer_; }

 private:
  // Reads what arrives before the deadline; false at the end of the stream or the deadline.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    // The cast drops fractions, so less than a millisecond left counts as none. The check below
    // also keeps a negative timeout from poll, which would wait without limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{socket_, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t count = ::recv(socket_, chunk, sizeof chunk, 0);
    // 0 is the end of the stream and a negative count an error such as a reset; both mean the
    // connection is gone.
    if (count <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(count));
    return true;
  }

  int socket_ = -1;
  // Bytes received but not yet handed out by readResponse().
  std::string buffer_;
  bool closed_ = false;
};

// `headers` holds whole lines, each with its own CR LF, because the empty line that ends the head
// follows directly.
std::string get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
}

using testing::inflateBody;

// Gives each test its own tracker process. Other files the server needs, such as a ban list, are
// written before startTracker().
class HttpTest : public ::testing::Test {
 protected:
  // Starts the binary on a free port of 127.0.0.1 with `settings` (more "key = value" lines).
  void startTracker(const std::string& settings = "") {
    port_ = freeTcpPort();
    ASSERT_NE(port_, 0);
    // `settings` goes last, so a test's own socket_timeout stands after the default of 2 seconds.
    tracker_.writeFile("vorn.cfg", "port = " + std::to_string(port_) +
                                       "\r\nbind = 127.0.0.1\r\nsocket_timeout = 2\r\n" + settings);
    tracker_.start();
    ASSERT_TRUE(tracker_.waitForOutput("server - start\n")) << tracker_.output();
  }

  // SIGINT asks for the orderly stop, which exits with 0. Tests that check the log for the whole
  // run call this first.
  void stopTracker() {
    tracker_.signal(SIGINT);
    EXPECT_EQ(tracker_.waitForExit(), 0) << tracker_.output();
  }

  TrackerProcess tracker_;
  int port_ = 0;
};

TEST_F(HttpTest, ResponseHeadsAreExactWithHeadersInNameOrder) {
  startTracker();
  struct Case {
    const char* name;
    std::string request;
    std::string head;  // without Content-Length's value when `anyLength`
    bool anyLength;
  };
  const Case cases[] = {
      {"unknown path", get("/nothing"),
       "HTTP/1.1 404 Not Found\r\nConnection: Close\r\nContent-Length: 0\r\n", false},
      {"announce", get(kAnnounce),
       "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: \r\nContent-Type: "
       "text/plain\r\n",
       true},
      {"other method", "PUT /announce HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: Close\r\nContent-Length: 0\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.send(c.request));
    std::optional<Response> response = client.readResponse();
    ASSERT_TRUE(response);
    std::string head = response->head;
    if (c.anyLength) {
      // The length of an announce answer is not fixed: it is checked against the body, then cut
      // out of the head, so that "Content-Length: 57" becomes "Content-Length: " and the rest can
      // be compared exactly. 16 is the length of "Content-Length: ".
      std::string length = response->header("Content-Length");
      EXPECT_EQ(length, std::to_string(response->body.size()));
      head.replace(head.find("Content-Length: ") + 16, length.size(), "");
    } else {
      EXPECT_EQ(response->body, "");
    }
    EXPECT_EQ(head, c.head);
    EXPECT_TRUE(client.closesSilently());
  }
  stopTracker();
}

TEST_F(HttpTest, KeepAliveKeepsTheConnectionAndAnswersPipelinedRequestsInOrder) {
  startTracker();
  Client client(port_);
  // Lower case here and "Keep-Alive" further down: the server has to accept both spellings and
  // answers with its own.
  ASSERT_TRUE(client.send(get("/first", "Connection: keep-alive\r\n")));
  std::optional<Response> first = client.readResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header("Connection"), "Keep-Alive");

  // Two requests in one packet, the second without keep-alive: both are answered, in order,
  // and then the connection ends.
  ASSERT_TRUE(client.send(get("/scrape", "Connection: Keep-Alive\r\n") + get("/second")));
  std::optional<Response> scrape = client.readResponse();
  std::optional<Response> second = client.readResponse();
  ASSERT_TRUE(scrape);
  ASSERT_TRUE(second);
  EXPECT_EQ(scrape->head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(scrape->header("Connection"), "Keep-Alive");
  EXPECT_EQ(second->head.substr(0, 22), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(second->header("Connection"), "Close");
  EXPECT_TRUE(client.closesSilently());
  stopTracker();
}

TEST_F(HttpTest, BodiesAreCompressedInTheCodingTheClientAccepts) {
  startTracker();
  std::string plain;
  {
    Client client(port_);
    ASSERT_TRUE(client.send(get("/scrape")));
    std::optional<Response> response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header("Content-Encoding"), "<missing>");
    plain = response->body;
    // An empty page would make the comparisons below prove nothing. No announce comes in between,
    // so the later scrapes must inflate to this same text.
    ASSERT_FALSE(plain.empty());
  }
  struct Case {
    const char* accepted;
    const char* encoding;
    // As zlib takes it: 15 is the largest window with a zlib header, and 16 more (31) selects the
    // gzip format.
    int windowBits;
  };
  // The first row lists gzip first and still expects deflate: the server's preference decides, not
  // the client's order.
  const Case cases[] = {
      {"gzip, deflate", "deflate", 15},
      {"gzip", "gzip", 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accepted);
    Client client(port_);
    ASSERT_TRUE(
        client.send(get("/scrape", std::string("Accept-Encoding: ") + c.accepted + "\r\n")));
    std::optional<Response> response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header("Content-Encoding"), c.encoding);
    EXPECT_EQ(inflateBody(response->body, c.windowBits), plain);
  }
  stopTracker();
}

TEST_F(HttpTest, PostsWithoutLengthAreClosedAndTooLargeOnesGetThePostFailedPage) {
  startTracker();
  {
    Client client(port_);
    ASSERT_TRUE(client.send("POST /upload.html HTTP/1.1\r\nHost: x\r\n\r\nbody"));
    EXPECT_TRUE(client.closesSilently());
  }
  {
    // Beyond the limit the body is read and dropped; what follows it is the next request.
    const std::size_t length = 600000;
    Client client(port_);
    // Body and next request go out together. Dropping too few bytes would leave some 'a's in front
    // of "GET /after", and dropping too many would eat into it; either way the 404 below would not
    // come.
    ASSERT_TRUE(client.send(
        "POST /upload.html HTTP/1.1\r\nConnection: keep-alive\r\n"
        "Content-Length: " +
        std::to_string(length) + "\r\n\r\n" + std::string(length, 'a') + get("/after")));
    std::optional<Response> response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->head.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(response->header("Content-Type"), "text/html; charset=iso-8859-1");
    EXPECT_EQ(response->body,
              "<html>\n<head>\n<title>VORN POST Decoder</title>\n</head>\n<body>\n<p "
              "class=\"login\">You are not logged in. Click <a href=\"/login.html\">here</a> to "
              "login.</p>\n<h3>POST Failed</h3>\n<p>The POST request is too large.</p>\n"
              "</body>\n</html>\n");
    std::optional<Response> after = client.readResponse();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->head.substr(0, 22), "HTTP/1.1 404 Not Found");
  }
  stopTracker();
  EXPECT_NE(
      tracker_.output().find("client error - malformed HTTP POST request (no Content-Length)\n"),
      std::string::npos);
}

TEST_F(HttpTest, BannedAddressesGetTheBanPage) {
  // The client connects over loopback, so its address is the second entry; the first shows that
  // the search goes past a line that does not match.
  tracker_.writeFile("bans.vorn", "10.0.0.1\r\n127.0.0.1\r\n");
  startTracker();
  Client client(port_);
  ASSERT_TRUE(client.send(get(kAnnounce)));
  std::optional<Response> response = client.readResponse();
  ASSERT_TRUE(response);
  // 27 characters take in the CR, so the reason phrase must end right after "Denied".
  EXPECT_EQ(response->head.substr(0, 27), "HTTP/1.1 403 Access Denied\r");
  EXPECT_EQ(response->body, "<html><h1>403 Access Denied</h1></html>");
  stopTracker();
  EXPECT_NE(tracker_.output().find("Banned IP: 127.0.0.1\n"), std::string::npos);
}

TEST_F(HttpTest, ShutdownWaitsForAClientInTheMiddleOfItsRequest) {
  // Longer than the fixture's 2 seconds, so that the half-sent request is not cut off by the
  // timeout while the shutdown is being observed.
  startTracker("socket_timeout = 15\r\n");
  Client client(port_);
  // A first answer shows the connection accepted; the next request then stops halfway.
  ASSERT_TRUE(client.send(get("/x", "Connection: keep-alive\r\n")));
  ASSERT_TRUE(client.readResponse());
  ASSERT_TRUE(client.send("GET /announce HTTP/1.1\r\n"));
  tracker_.signal(SIGINT);
  ASSERT_TRUE(tracker_.waitForOutput("server - waiting for 1 clients to disconnect\n"))
      << tracker_.output();
  EXPECT_EQ(tracker_.output().find("server - exit\n"), std::string::npos);

  // The finished request arrives during the shutdown: it is dropped unanswered.
  ASSERT_TRUE(client.send("Host: x\r\n\r\n"));
  EXPECT_TRUE(client.closesSilently());
  EXPECT_EQ(tracker_.waitForExit(5s), 0) << tracker_.output();
  EXPECT_NE(tracker_.output().find("server - exit\n"), std::string::npos);
}

TEST_F(HttpTest, TricklingClientsAtTheConnectionLimitDoNotHoldItUp) {
  // Three slots for three slow clients: the fourth client is served only once one of them has lost
  // its connection.
  startTracker("vorn_max_conns = 3\r\nsocket_timeout = 1\r\n");
  std::atomic<bool> stop{false};
  std::vector<std::thread> tricklers;
  for (int i = 0; i < 3; ++i) {
    tricklers.emplace_back([&] {
      Client slow(port_);
      // A byte every 200 ms: each one would restart a wait measured per read.
      const std::string request = get(kAnnounce);
      for (char c : request) {
        // The request has 154 bytes, so sending it all would take about 31 seconds. The loop
        // normally ends sooner, when a send fails after the server has closed the connection or
        // when `stop` is set.
        if (stop || !slow.send(std::string(1, c))) return;
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  std::this_thread::sleep_for(300ms);  // the slow clients hold every connection by now

  // Timed from before the connect, which the kernel can complete while the server is still full.
  // The slow clients began about 300 ms earlier, so with a timeout of 1 second a slot should come
  // free after roughly 700 ms.
  auto started = std::chrono::steady_clock::now();
  Client client(port_);
  ASSERT_TRUE(client.send(get(kAnnounce)));
  std::optional<Response> response = client.readResponse(5s);
  auto waited = std::chrono::steady_clock::now() - started;
  // Set and joined before the response is checked: a failed ASSERT returns at once, and destroying
  // a thread that is still joinable ends the program.
  stop = true;
  for (std::thread& trickler : tricklers) trickler.join();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->head.substr(0, 15), "HTTP/1.1 200 OK");
  // The slow clients are cut off one timeout after their first byte.
  EXPECT_LT(waited, 2500ms);
  stopTracker();
  // Cutting off a slow client is expected to leave no error line in the log.
  EXPECT_EQ(tracker_.output().find("client error"), std::string::npos) << tracker_.output();
}

}  // namespace
}  // namespace ostrel::e2e
