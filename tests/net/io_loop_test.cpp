// The I/O loop on real loopback connections: a client that hangs up, in the middle of a request
// or behind a complete one, is let go as soon as the hang-up is there, not when its wait runs
// out; a reset is logged as the failed receive it is. A socket is watched only once a read or a
// send would block: what arrives later, and what the socket cannot take at once, still gets
// through.
#include "net/io_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/http_connection.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_pair.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Far beyond any wait of the tests: a connection handed back within them was not timed out.
constexpr int kTimeoutSeconds = 60;

enum class Ending { kShutDownSending, kReset };

#ifdef _WIN32
// Wine, where the Windows build is tested, reads a reset as a plain close, which ends the
// connection as promptly but without the receive error line.
constexpr bool kResetMayReadAsClose = true;
#else
constexpr bool kResetMayReadAsClose = false;
#endif

class IoLoopTest : public LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    ASSERT_TRUE(loop_.start());
  }
  void TearDown() override {
    // Connections the loop still holds (a failed case) outlive its thread.
    loop_.stop();
    connections_.clear();
    LogCaptureTest::TearDown();
  }

  // Gives the server end of `pair` to the loop, as the server does at accept.
  HttpConnection* startConnection(testing::LoopbackPair& pair) {
    const platform::PeerAddress peer =
        platform::PeerAddress::ipv4(pair.peer().address, pair.peer().port);
    connections_.push_back(
        std::make_unique<HttpConnection>(pair.takeServer(), peer, kTimeoutSeconds, 0));
    HttpConnection* connection = connections_.back().get();
    connection->loop = &loop_;
    loop_.startConnection(connection);
    loop_.flushOrders();
    return connection;
  }

  // Waits, as the main thread does, until the loop hands `connection` back; its state then, or
  // Receiving when it was not handed back within 10 seconds.
  ConnectionState handedBack(HttpConnection* connection) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      loop_.takeReady(ready_);
      for (auto at = ready_.begin(); at != ready_.end(); ++at) {
        if (*at != connection) continue;
        ready_.erase(at);
        return connection->state();
      }
      const platform::SocketHandle handle = loop_.readyHandle();
      bool raised = false;
      const bool maySleep = loop_.beginMainWait();
      if (maySleep) platform::waitReadable(&handle, &raised, 1, 100);
      loop_.endMainWait(raised);
    }
    return ConnectionState::kReceiving;
  }

  // The request cycle without a tracker: "500 Server Error", kept alive when asked.
  void answer(HttpConnection* connection) {
    connection->processRequest(nullptr, false);
    connection->setState(ConnectionState::kSending);
    loop_.sendResponse(connection);
  }

  IoLoop loop_;
  std::vector<std::unique_ptr<HttpConnection>> connections_;
  std::deque<HttpConnection*> ready_;
};

TEST_F(IoLoopTest, AHangUpInTheMiddleOfARequestEndsTheConnectionAtOnce) {
  struct Case {
    const char* name;
    std::string sent;
    Ending ending;
    bool logged;  // "client error - receive error (...)"
  };
  const Case cases[] = {
      {"nothing, then shut down", "", Ending::kShutDownSending, false},
      {"part of a head, then shut down", "GET /announce?info_hash=", Ending::kShutDownSending,
       false},
      {"part of a POST body, then shut down",
       "POST /takeupload HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc", Ending::kShutDownSending,
       false},
      {"part of a head, then reset", "GET /announce?info_hash=", Ending::kReset, true},
      {"part of a POST body, then reset",
       "POST /takeupload HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc", Ending::kReset, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackPair pair;
    // Bytes and hang-up are both there when the loop first looks at the socket.
    if (!c.sent.empty()) {
      ASSERT_TRUE(pair.clientSends(c.sent));
    }
    if (c.ending == Ending::kShutDownSending) {
      pair.clientShutsDownSending();
    } else {
      pair.clientResets();
    }
    const platform::SocketHandle server = pair.server();
    bool arrived = false;
    ASSERT_EQ(platform::waitReadable(&server, &arrived, 1, 5000), 1);
    HttpConnection* connection = startConnection(pair);
    EXPECT_EQ(handedBack(connection), ConnectionState::kDone);
    const Strings log = takeLog();
    if (c.logged && !(kResetMayReadAsClose && log.empty())) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].rfind("client error - receive error (", 0), 0u) << log[0];
    } else {
      EXPECT_EQ(log, Strings{});
    }
  }
}

TEST_F(IoLoopTest, AHangUpBehindKeptAliveRequestsEndsTheConnectionAfterTheAnswers) {
  const std::string request = "GET /a HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
  const std::string reply =
      "HTTP/1.1 500 Server Error\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    int requests;  // sent back to back, then the sending side is shut down
  };
  const Case cases[] = {{"one request", 1}, {"two requests in one packet", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackPair pair;
    std::string sent;
    for (int i = 0; i < c.requests; ++i) sent += request;
    ASSERT_TRUE(pair.clientSends(sent));
    pair.clientShutsDownSending();
    const platform::SocketHandle server = pair.server();
    bool arrived = false;
    ASSERT_EQ(platform::waitReadable(&server, &arrived, 1, 5000), 1);
    HttpConnection* connection = startConnection(pair);
    for (int i = 0; i < c.requests; ++i) {
      ASSERT_EQ(handedBack(connection), ConnectionState::kRequestReady) << i;
      answer(connection);
    }
    EXPECT_EQ(handedBack(connection), ConnectionState::kDone);
    std::string expected;
    for (int i = 0; i < c.requests; ++i) expected += reply;
    EXPECT_EQ(pair.clientReceivesUntilClosed(5000), expected);
    EXPECT_EQ(takeLog(), Strings{});
  }
}

TEST_F(IoLoopTest, BytesThatComeAfterTheLoopLookedAreStillRead) {
  const std::string request = "GET /a HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
  struct Case {
    const char* name;
    Strings pieces;  // sent one by one with a pause before each
    int requests;    // answered in turn, kept alive
  };
  const Case cases[] = {
      {"a request after a pause", {request}, 1},
      {"a head in two pieces", {"GET /a HTTP/1.1\r\nConn", "ection: keep-alive\r\n\r\n"}, 1},
      {"the next request after the answer", {request, request}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackPair pair;
    HttpConnection* connection = startConnection(pair);
    std::size_t piece = 0;
    for (int i = 0; i < c.requests; ++i) {
      // The rest of this request's pieces, each after the loop has found the socket empty.
      const std::size_t last = c.requests == 1 ? c.pieces.size() : piece + 1;
      for (; piece < last; ++piece) {
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(pair.clientSends(c.pieces[piece]));
      }
      ASSERT_EQ(handedBack(connection), ConnectionState::kRequestReady) << i;
      EXPECT_EQ(connection->requestText(), request);
      answer(connection);
    }
    pair.clientShutsDownSending();
    EXPECT_EQ(handedBack(connection), ConnectionState::kDone);
    EXPECT_EQ(takeLog(), Strings{});
  }
}

TEST_F(IoLoopTest, AnAnswerGoesOutWholeAndTheConnectionCloses) {
  struct Case {
    const char* name;
    std::size_t bodyBytes;
    bool loopAsleep;  // the loop sleeps when the answer is handed to it
  };
  const Case cases[] = {
      {"one send, loop awake", 100, false},
      {"one send, loop asleep", 100, true},
      {"more than the socket takes, loop awake", 8 << 20, false},
      {"more than the socket takes, loop asleep", 8 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackPair pair;
    ASSERT_TRUE(pair.clientSends("GET /big HTTP/1.1\r\n\r\n"));
    const platform::SocketHandle server = pair.server();
    bool arrived = false;
    ASSERT_EQ(platform::waitReadable(&server, &arrived, 1, 5000), 1);
    HttpConnection* connection = startConnection(pair);
    ASSERT_EQ(handedBack(connection), ConnectionState::kRequestReady);
    // Far beyond the loop's look for work before it sleeps.
    if (c.loopAsleep) std::this_thread::sleep_for(20ms);
    connection->processRequest(nullptr, false);
    const std::string body(c.bodyBytes, 'b');
    connection->response().body = body;
    connection->setState(ConnectionState::kSending);
    loop_.sendResponse(connection);
    const std::string received = pair.clientReceivesUntilClosed(10000);
    EXPECT_EQ(handedBack(connection), ConnectionState::kDone);
    const std::string head = "HTTP/1.1 500 Server Error\r\nConnection: Close\r\nContent-Length: " +
                             std::to_string(c.bodyBytes) + "\r\n\r\n";
    ASSERT_EQ(received.size(), head.size() + body.size());
    EXPECT_EQ(received.substr(0, head.size()), head);
    EXPECT_EQ(received.substr(head.size()), body);
    EXPECT_EQ(takeLog(), Strings{});
  }
}

}  // namespace
}  // namespace ostrel
