/*
 * Runs an HTTP server on a loopback port and checks its start, nested steps, connection limit and
 * shutdown. The test thread plays both sides: it calls the server's update() in a loop and polls
 * non-blocking clients between the calls, so neither side may wait for the other. Settings and
 * limits go into the process-wide config and globals before a server is built. The server owns the
 * tracker made by the factory, while the fixture keeps a plain pointer to read what was served.
 * Destroying the server runs its shutdown, which some tests time or look up in the log.
 */
#include "net/http_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/globals.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_socket.hpp"

namespace ostrel {
namespace {

using Strings = std::vector<std::string>;
using testing::LoopbackSocket;
using namespace std::chrono_literals;

// A client the test thread drives between server steps: it never blocks.
class TestClient {
 public:
  explicit TestClient(int port)
      : socket_(LoopbackSocket::connectTo(static_cast<std::uint16_t>(port))) {}
  bool connected() const { return socket_.valid(); }
  // Counts only the bytes the socket took, so that sent() can be compared with the server's own
  // total. A remainder is not sent again.
  void send(const std::string& bytes) {
    const long count = socket_.sendSome(bytes);
    if (count > 0) sent_ += static_cast<std::size_t>(count);
  }
  void close() { socket_.close(); }
  // Takes what has arrived; true once the server closed the connection.
  bool poll() {
    // The end is remembered, so polling again after the close reads nothing more and still returns
    // true.
    if (!ended_) ended_ = !socket_.receiveAvailable(received_);
    return ended_;
  }
  const std::string& received() const { return received_; }
  std::size_t sent() const { return sent_; }

 private:
  LoopbackSocket socket_;
  bool ended_ = false;
  std::string received_;
  std::size_t sent_ = 0;
};

// Answers every GET with its path; a path with a hook runs the hook first.
class HookTracker : public RequestHandler {
 public:
  UserRecord checkUser(std::string_view, std::string_view) const override { return {}; }
  bool isBanned(HttpResponse&, std::string_view) const override { return false; }
  void serveGet(HttpResponse& response, std::string_view, std::string_view path, const BDict*,
                const UserRecord&, std::string_view) override {
    // Recorded before the hook runs, so a path served from inside the hook comes after "/slow" in
    // the list.
    served.push_back(std::string(path));
    if (path == "/slow" && slowHook) slowHook();
    response.body = std::string(path);
  }
  void servePost(HttpResponse&, std::string_view, std::string_view, const BDict*, const BList*,
                 const UserRecord&, std::string_view) override {}
  void update() override { ++updates; }

  Strings served;
  std::function<void()> slowHook;
  int updates = 0;
};

// Puts the shared config, stop flag and connection limit back on both sides of a test, so a limit
// of 1 or 3 does not reach the next one.
class HttpServerTest : public LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    config().clear();
    globals().stopRequested = false;
    globals().maxConns = 64;
  }
  void TearDown() override {
    globals().stopRequested = false;
    globals().maxConns = 64;
    config().clear();
    LogCaptureTest::TearDown();
  }

  // A server on a free port of 127.0.0.1 with a HookTracker.
  std::unique_ptr<HttpServer> startServer() {
    config().setInt("port", LoopbackSocket::freePort());
    config().setString("bind", "127.0.0.1");
    auto server = std::make_unique<HttpServer>([this] {
      auto made = std::make_unique<HookTracker>();
      tracker_ = made.get();
      return made;
    });
    // Not an ASSERT, because those can only be used in functions that return void. The log is read
    // only if the check fails.
    EXPECT_FALSE(server->isStopping()) << takeLog().back();
    return server;
  }

  // Runs steps until `done` holds; false after 10 seconds.
  static bool stepUntil(HttpServer& server, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The condition is checked before the first step and again after each one, so a condition that
    // polls clients also drains their sockets as the server advances.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      server.update(true);
    }
    return true;
  }

  static Strings errorLines(const Strings& log) {
    Strings errors;
    for (const std::string& line : log) {
      if (line.find("error") != std::string::npos) errors.push_back(line);
    }
    return errors;
  }

  // Null until startServer() runs, and valid only as long as the server it returned.
  HookTracker* tracker_ = nullptr;
};

// Builds a server for each case and compares the level, the stop state and the log. A bad address
// or port must request the stop yet still call the factory, while an odd compression level is only
// brought into range: 12 becomes 9 and 0 stays 0. Cases that set no level expect 5.
TEST_F(HttpServerTest, SetUpFailuresRequestTheStopAndStillBuildTheTracker) {
  // Holds its port for the whole test, so the "port in use" case finds it taken.
  LoopbackSocket busy = LoopbackSocket::bound(1);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string errorStart;  // the start of the one error line, or empty
    int level;
  };
  const Case cases[] = {
      {"not an address",
       {{"bind", "host.example"}},
       "server error - unable to bind to host.example\n",
       5},
      {"port 0 as 16 bits", {{"port", "65536"}}, "server error - invalid port 65536\n", 5},
      {"port in use",
       {{"port", std::to_string(busy.localPort())}},
       "server error - unable to bind socket (",
       5},
      {"level above 9", {{"vorn_compression_level", "12"}}, "", 9},
      {"level 0", {{"vorn_compression_level", "0"}}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    globals().stopRequested = false;
    config().clear();
    config().setString("bind", "127.0.0.1");
    config().setInt("port", LoopbackSocket::freePort());
    // Applied after the working address and port, so a case replaces just the setting it is about.
    for (const auto& [key, value] : c.settings) config().setString(key, value);
    bool built = false;
    {
      // The inner block destroys the server before the log is taken; the exit line expected last
      // is written by then.
      HttpServer server([&] {
        built = true;
        return std::make_unique<HookTracker>();
      });
      EXPECT_TRUE(built);
      EXPECT_EQ(server.compressionLevel(), c.level);
      EXPECT_EQ(server.isStopping(), !c.errorStart.empty());
      EXPECT_EQ(server.update(false), !c.errorStart.empty());
    }
    Strings log = takeLog();
    Strings errors = errorLines(log);
    if (c.errorStart.empty()) {
      EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
      ASSERT_EQ(errors.size(), 1u) << errors.back();
      EXPECT_EQ(errors[0].substr(0, c.errorStart.size()), c.errorStart);
    }
    EXPECT_EQ(log.back(), "server - exit\n");
  }
}

// Answers "/slow" with a hook that calls update() again from inside the handler, and expects a
// second client to be served in the meantime.
TEST_F(HttpServerTest, NestedStepsServeOtherClientsAndTotalsCountEveryByte) {
  std::unique_ptr<HttpServer> server = startServer();
  HttpServer* raw = server.get();
  const int port = server->listeningPort();
  // While "/slow" is being answered, nested steps must serve "/fast" completely.
  TestClient* fastClient = nullptr;
  // Runs inside the server's own update(). It waits for a second served path, with a deadline so
  // that a server that ignores nested steps fails the test instead of hanging it.
  tracker_->slowHook = [&] {
    fastClient->send("GET /fast HTTP/1.1\r\n\r\n");
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (tracker_->served.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      raw->update(false);
    }
  };
  TestClient slow(port);
  TestClient fast(port);
  ASSERT_TRUE(slow.connected() && fast.connected());
  // Set before "/slow" is sent, because the hook uses this pointer as soon as that request is
  // handled.
  fastClient = &fast;
  slow.send("GET /slow HTTP/1.1\r\n\r\n");
  // Waits for the connection count to reach zero as well, since a client can see its close before
  // the server has let the connection go.
  ASSERT_TRUE(stepUntil(
      *server, [&] { return slow.poll() && fast.poll() && server->connectionCount() == 0; }));
  EXPECT_EQ(tracker_->served, (Strings{"/slow", "/fast"}));
  EXPECT_EQ(fast.received(),
            "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 5\r\n\r\n/fast");
  EXPECT_EQ(slow.received(),
            "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 5\r\n\r\n/slow");
  EXPECT_GT(tracker_->updates, 0);
  // Each request is 22 bytes and each reply 62, so the totals should be 44 and 124.
  EXPECT_EQ(server->bytesReceived(), slow.sent() + fast.sent());
  EXPECT_EQ(server->bytesSent(), slow.received().size() + fast.received().size());
}

TEST_F(HttpServerTest, AtTheConnectionLimitFurtherClientsWaitInTheBacklog) {
  globals().maxConns = 1;
  std::unique_ptr<HttpServer> server = startServer();
  TestClient idle(server->listeningPort());
  // The idle client must hold the only place before the second one connects, or the second could
  // be accepted first.
  ASSERT_TRUE(stepUntil(*server, [&] { return server->connectionCount() == 1; }));
  TestClient waiting(server->listeningPort());
  // Connected does not mean accepted: the system completes the connection while it is still queued
  // on the listening socket.
  ASSERT_TRUE(waiting.connected());
  waiting.send("GET /late HTTP/1.1\r\n\r\n");
  // Gives the server several chances to take the waiting client wrongly before checking that
  // nothing was served.
  for (int i = 0; i < 3; ++i) server->update(true);
  waiting.poll();
  EXPECT_EQ(waiting.received(), "");
  EXPECT_TRUE(tracker_->served.empty());

  // Closing the idle client frees the one place, and the request already sent by the waiting
  // client can then be answered.
  idle.close();
  ASSERT_TRUE(stepUntil(*server, [&] { return waiting.poll(); }));
  EXPECT_EQ(waiting.received(),
            "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 5\r\n\r\n/late");
}

TEST_F(HttpServerTest, ABurstBeyondTheLimitIsServedInTurnByEveryLoopWithoutPassingIt) {
  // The loops accept for themselves: together they never hold more than the limit, and the
  // clients beyond it are taken as places come free.
  globals().maxConns = 3;
  std::unique_ptr<HttpServer> server = startServer();
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 24; ++i) {
    clients.push_back(std::make_unique<TestClient>(server->listeningPort()));
    ASSERT_TRUE(clients.back()->connected());
    clients.back()->send("GET /c" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
  }
  std::size_t most = 0;
  // Samples the count after each step. The polling stops at the first unfinished client, and later
  // ones are reached in later rounds, their replies waiting in their sockets.
  ASSERT_TRUE(stepUntil(*server, [&] {
    most = std::max(most, server->connectionCount());
    for (auto& client : clients) {
      if (!client->poll()) return false;
    }
    return server->connectionCount() == 0;
  }));
  EXPECT_LE(most, 3u);
  for (int i = 0; i < 24; ++i) {
    const std::string path = "/c" + std::to_string(i);
    // The length follows the path: "/c7" gives 3 and "/c23" gives 4.
    EXPECT_EQ(clients[i]->received(), "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: " +
                                          std::to_string(path.size()) + "\r\n\r\n" + path);
  }
  EXPECT_EQ(tracker_->served.size(), 24u);
  EXPECT_EQ(errorLines(takeLog()), Strings{});
}

TEST_F(HttpServerTest, TheShutdownWaitsForAClientThatNeverSentARequest) {
  // Such a connection has never left the loop that accepted it; the shutdown still counts it
  // and waits until its wait for the request runs out.
  config().setInt("socket_timeout", 1);
  std::unique_ptr<HttpServer> server = startServer();
  TestClient silent(server->listeningPort());
  ASSERT_TRUE(silent.connected());
  // Without this wait the shutdown could begin before the connection is counted, and there would
  // be nothing to wait for.
  ASSERT_TRUE(stepUntil(*server, [&] { return server->connectionCount() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  server.reset();
  // The timeout is one second, but part of it may have passed before the clock was started, so
  // half a second is enough to prove that the shutdown waited.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_TRUE(silent.poll());
  const Strings log = takeLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "server - waiting for 1 clients to disconnect\n"),
            log.end());
  EXPECT_EQ(log.back(), "server - exit\n");
}

}  // namespace
}  // namespace ostrel
