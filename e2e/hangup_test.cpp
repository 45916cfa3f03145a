// Clients that hang up in the middle of a request, by a reset or by shutting down their sending
// side, in a burst far larger than the connection limit: the server lets each one go as soon as
// the hang-up arrives, so other clients keep being served and no descriptor stays open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/tracker_process.hpp"

namespace ostrel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kHangups = 200;
constexpr int kMaxConns = 64;

const std::string kAnnounce =
    "GET /announce?info_hash=aaaaaaaaaaaaaaaaaaaa&peer_id=bbbbbbbbbbbbbbbbbbbb&port=6881"
    "&uploaded=0&downloaded=0&left=0&compact=1 HTTP/1.1\r\nHost: tracker\r\n\r\n";
// The first part of an announce: no end of the head.
const std::string kTruncatedAnnounce = kAnnounce.substr(0, 60);

enum class Hangup { kReset, kShutDownSending };

int connectTo(int port) {
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(client);
    return -1;
  }
  return client;
}

// Sends the truncated announce and hangs up. A reset closes the socket; a shut-down socket
// stays open (it still receives) and is kept in `open`.
bool sendHalfAndHangUp(int port, Hangup hangup, std::vector<int>& open) {
  const int client = connectTo(port);
  if (client < 0) return false;
  const bool sent = ::send(client, kTruncatedAnnounce.data(), kTruncatedAnnounce.size(),
                           MSG_NOSIGNAL) == static_cast<ssize_t>(kTruncatedAnnounce.size());
  if (hangup == Hangup::kReset) {
    const linger abort{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(client);
  } else {
    ::shutdown(client, SHUT_WR);
    open.push_back(client);
  }
  return sent;
}

// The time from connecting to the complete answer of one announce; a minute when none came.
std::chrono::milliseconds timeAnnounce(int port) {
  const auto started = std::chrono::steady_clock::now();
  const int client = connectTo(port);
  std::string answer;
  if (client >= 0 && ::send(client, kAnnounce.data(), kAnnounce.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(kAnnounce.size())) {
    // The answer ends with the connection ("Connection: Close").
    pollfd watched{client, POLLIN, 0};
    char buffer[4096];
    while (::poll(&watched, 1, 5000) == 1) {
      const ssize_t count = ::recv(client, buffer, sizeof buffer, 0);
      if (count <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(count));
    }
  }
  if (client >= 0) ::close(client);
  if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) return 1min;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               started);
}

std::size_t openDescriptors(const TrackerProcess& tracker) {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(tracker.pid()) + "/fd",
                                              error);
  std::size_t count = 0;
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    ++count;
  }
  return count;
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(HangupTest, ClientsThatHangUpMidRequestGiveTheirSlotsBackAtOnce) {
  struct Case {
    const char* name;
    Hangup hangup;
    // The lines "client error - receive error (...)" it leaves: one per reset that reached the
    // server. A reset whose connection the kernel dropped from a full listen backlog (the
    // client's connect had already returned) never reaches it, so under load a few go missing.
    std::size_t fewestReceiveErrors;
    std::size_t mostReceiveErrors;
  };
  const Case cases[] = {
      {"reset", Hangup::kReset, kHangups / 2, kHangups},
      {"sending side shut down", Hangup::kShutDownSending, 0, 0},
  };
  TrackerProcess tracker;
  const int port = freeTcpPort();
  ASSERT_NE(port, 0);
  // With the timeout of 15 seconds, a hang-up that goes unnoticed holds its slot far longer
  // than any wait below.
  tracker.writeFile("vorn.cfg", "port = " + std::to_string(port) +
                                    "\r\nbind = 127.0.0.1\r\nsocket_timeout = 15\r\n"
                                    "vorn_max_conns = " +
                                    std::to_string(kMaxConns) + "\r\n");
  tracker.start();
  ASSERT_TRUE(tracker.waitForOutput("server - start\n")) << tracker.output();
  ASSERT_LT(timeAnnounce(port), 1min);
  const std::size_t idleDescriptors = openDescriptors(tracker);
  ASSERT_GT(idleDescriptors, 0u);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t errorsBefore = countOf(tracker.output(), "client error - receive error (");
    std::atomic<int> hungUp{0};
    std::atomic<bool> allSent{true};
    std::vector<int> open;
    std::thread burst([&] {
      for (int i = 0; i < kHangups; ++i) {
        if (!sendHalfAndHangUp(port, c.hangup, open)) allSent = false;
        ++hungUp;
      }
    });
    // Sent while the burst is going on, once it has outnumbered the connection limit.
    ASSERT_TRUE(waitFor([&] { return hungUp >= kHangups / 2; }, 10s));
    const std::chrono::milliseconds waited = timeAnnounce(port);
    burst.join();
    EXPECT_TRUE(allSent);
    EXPECT_LT(waited, 100ms);

    const bool closed =
        waitFor([&] { return openDescriptors(tracker) == idleDescriptors; }, 1000ms);
    EXPECT_TRUE(closed) << openDescriptors(tracker) << " descriptors, " << idleDescriptors
                        << " when idle";
    for (int client : open) ::close(client);
    // The tracker's output reaches the test through a pipe, a little after it was written: wait
    // for every line this row can leave, so that none is counted in the next row.
    const auto receiveErrors = [&] {
      return countOf(tracker.output(), "client error - receive error (") - errorsBefore;
    };
    waitFor([&] { return receiveErrors() >= c.mostReceiveErrors; }, 3s);
    EXPECT_GE(receiveErrors(), c.fewestReceiveErrors);
    EXPECT_LE(receiveErrors(), c.mostReceiveErrors);
  }

  // The last row's connections were closed a moment ago: an announce answered after that has
  // had the main thread take them back, so the stop below finds none left to wait for.
  ASSERT_LT(timeAnnounce(port), 1min);
  tracker.signal(SIGINT);
  EXPECT_EQ(tracker.waitForExit(5s), 0) << tracker.output();
  EXPECT_EQ(tracker.output().find("waiting for"), std::string::npos) << tracker.output();
}

}  // namespace
}  // namespace ostrel::e2e
