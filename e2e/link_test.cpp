// The tracker link between real ostrel instances on 127.0.0.1: one primary and two
// secondaries share their announces; a wrong password is refused; a secondary links again
// after the primary restarts; garbage on the link port leaves the primary serving.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "e2e/link_instance.hpp"
#include "e2e/tracker_process.hpp"

namespace ostrel::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kHash = "HHHHHHHHHHHHHHHHHHHH";

std::string announceTarget(const std::string& peer) {
  return "/announce?info_hash=" + kHash + "&peer_id=" + peer +
         "&port=6881&uploaded=0&downloaded=0&left=5";
}

// True when the instance's scrape lists the torrent with `incomplete` downloaders.
bool scrapeShows(const LinkInstance& instance, int incomplete) {
  const std::string body = instance.get("/scrape");
  return body.find("20:" + kHash + "d8:completei0e10:incompletei" + std::to_string(incomplete) +
                   "ee") != std::string::npos;
}

class LinkE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { linkPort_ = freeTcpPort(); }

  std::string common(const std::string& password) const {
    return "vorn_tlink_port = " + std::to_string(linkPort_) +
           "\r\nvorn_tlink_password = " + password + "\r\nenable_global_torrents = 0\r\n";
  }

  // Starts the primary and waits until its link server listens.
  std::unique_ptr<LinkInstance> startPrimary(const std::string& password = "pw") {
    auto primary = std::make_unique<LinkInstance>("primary");
    primary->configure(common(password) +
                       "vorn_tlink_server = 1\r\nvorn_tlink_bind = 127.0.0.1\r\n");
    primary->start();
    EXPECT_TRUE(primary->waitForOutput("link server - start\n"));
    return primary;
  }

  std::unique_ptr<LinkInstance> startSecondary(const std::string& name,
                                               const std::string& password = "pw") {
    auto secondary = std::make_unique<LinkInstance>(name);
    secondary->configure(common(password) + "vorn_tlink_connect = 127.0.0.1\r\n");
    secondary->start();
    return secondary;
  }

  std::string linkName() const { return "127.0.0.1:" + std::to_string(linkPort_); }

  int linkPort_ = 0;
};

TEST_F(LinkE2eTest, AnAnnounceAtOneSecondaryReachesTheOtherTwoInstances) {
  auto primary = startPrimary();
  auto a = startSecondary("a");
  auto b = startSecondary("b");
  ASSERT_TRUE(waitFor([&] { return primary->countInOutput("client connection established") == 2; }))
      << primary->output();
  ASSERT_TRUE(a->waitForOutput("link (" + linkName() + ") - ready\n"));
  ASSERT_TRUE(b->waitForOutput("link (" + linkName() + ") - ready\n"));

  EXPECT_FALSE(a->get(announceTarget("AAAAAAAAAAAAAAAAAAAA")).empty());
  EXPECT_TRUE(waitFor([&] { return scrapeShows(*primary, 1); })) << primary->get("/scrape");
  EXPECT_TRUE(waitFor([&] { return scrapeShows(*b, 1); })) << b->get("/scrape");
  EXPECT_TRUE(scrapeShows(*a, 1)) << "not sent back to where it came from";

  // And back the other way, from the primary to both secondaries.
  EXPECT_FALSE(primary->get(announceTarget("PPPPPPPPPPPPPPPPPPPP")).empty());
  EXPECT_TRUE(waitFor([&] { return scrapeShows(*a, 2) && scrapeShows(*b, 2); }));
  EXPECT_TRUE(scrapeShows(*primary, 2));

  EXPECT_EQ(b->stop(), 0);
  EXPECT_EQ(a->stop(), 0);
  EXPECT_EQ(primary->stop(), 0);
}

TEST_F(LinkE2eTest, AWrongPasswordIsRefused) {
  auto primary = startPrimary("right");
  auto secondary = startSecondary("wrong", "wrong");
  ASSERT_TRUE(primary->waitForOutput(") - bad password, disconnecting\n")) << primary->output();
  // The secondary does not wait for a verdict: it sends, then notices the closed link — by
  // the close message, or by a failed send or receive when the socket went first.
  EXPECT_FALSE(secondary->get(announceTarget("WWWWWWWWWWWWWWWWWWWW")).empty());
  ASSERT_TRUE(waitFor([&] {
    const std::string output = secondary->output();
    return output.find("link (" + linkName() + ") - other end closing connection\n") !=
               std::string::npos ||
           output.find("link error (" + linkName() + ") - ") != std::string::npos;
  })) << secondary->output();
  EXPECT_FALSE(scrapeShows(*primary, 1)) << primary->get("/scrape");
}

TEST_F(LinkE2eTest, ASecondaryLinksAgainAfterThePrimaryRestarts) {
  auto primary = startPrimary();
  auto secondary = startSecondary("a");
  ASSERT_TRUE(primary->waitForOutput("client connection established"));
  ASSERT_EQ(primary->stop(), 0);
  ASSERT_TRUE(
      secondary->waitForOutput("link (" + linkName() + ") - other end closing connection\n"))
      << secondary->output();

  primary->start();
  ASSERT_TRUE(primary->waitForOutput("link server - start\n"));
  // The next attempt comes a reconnect interval (60 seconds) after the link ended.
  ASSERT_TRUE(primary->waitForOutput("client connection established", 90s)) << secondary->output();
  EXPECT_FALSE(secondary->get(announceTarget("AAAAAAAAAAAAAAAAAAAA")).empty());
  EXPECT_TRUE(waitFor([&] { return scrapeShows(*primary, 1); }));
}

// Writes `bytes` to the link port of 127.0.0.1 and waits until the other end closes.
bool sendAndWaitForClose(int port, const std::string& bytes) {
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool closed = false;
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0) {
    timeval limit{10, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char chunk[256];
    for (;;) {
      ssize_t count = ::recv(socket, chunk, sizeof chunk, 0);
      if (count > 0) continue;
      closed = count == 0 || errno == ECONNRESET;
      break;
    }
  }
  ::close(socket);
  return closed;
}

TEST_F(LinkE2eTest, GarbageOrALengthBombOnTheLinkPortLeavesThePrimaryServing) {
  auto primary = startPrimary();
  EXPECT_TRUE(sendAndWaitForClose(linkPort_, "GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(sendAndWaitForClose(linkPort_, "99999999999999|7|"));
  EXPECT_TRUE(
      sendAndWaitForClose(linkPort_, "19|1|ServerLINK Ver. 0.1" + std::string("4000000|7|")));
  EXPECT_TRUE(primary->waitForOutput(") - unexpected character, disconnecting\n"));
  EXPECT_EQ(primary->countInOutput(") - message too long, disconnecting\n"), 2u);

  // Still serving: its web port, and a real secondary on its link port.
  EXPECT_FALSE(primary->get("/scrape").empty());
  auto secondary = startSecondary("a");
  ASSERT_TRUE(primary->waitForOutput("client connection established")) << primary->output();
  EXPECT_FALSE(secondary->get(announceTarget("AAAAAAAAAAAAAAAAAAAA")).empty());
  EXPECT_TRUE(waitFor([&] { return scrapeShows(*primary, 1); }));
  EXPECT_EQ(primary->stop(), 0);
}

}  // namespace
}  // namespace ostrel::e2e
