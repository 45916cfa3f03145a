// The poller on real loopback connections: a peer's close and reset are reported in the event
// apart from its data, also when they arrived together before the first wait.
#include "platform/poller.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/socket.hpp"
#include "tests/support/loopback_pair.hpp"
#include "tests/support/loopback_socket.hpp"

namespace ostrel::platform {
namespace {

enum class Ending { kNone, kShutDownSending, kReset };

#ifdef _WIN32
// Windows' poll may show a peer's shutdown as readable data only, and Wine, where the Windows
// build is tested, reads a reset as a plain close; the read still meets the end at once.
constexpr bool kShutdownIsAHangup = false;
constexpr IoStatus kResetReads[] = {IoStatus::kError, IoStatus::kClosed};
#else
constexpr bool kShutdownIsAHangup = true;
constexpr IoStatus kResetReads[] = {IoStatus::kError, IoStatus::kError};
#endif

// The events for the socket of `key` in one wait of at most `timeoutMilliseconds`, merged.
PollEvent waitFor(Poller& poller, void* key, int timeoutMilliseconds) {
  PollEvent merged;
  PollEvent events[4];
  const int count = poller.wait(events, 4, timeoutMilliseconds);
  for (int i = 0; i < count; ++i) {
    if (events[i].key != key) continue;
    merged.key = key;
    merged.readable = merged.readable || events[i].readable;
    merged.writable = merged.writable || events[i].writable;
    merged.hangup = merged.hangup || events[i].hangup;
    merged.error = merged.error || events[i].error;
  }
  return merged;
}

TEST(PollerTest, ACloseOrResetIsReportedApartFromTheDataBeforeIt) {
  struct Case {
    const char* name;
    std::string data;  // sent by the client before it ends
    Ending ending;
  };
  const Case cases[] = {
      {"data alone", "GET /ann", Ending::kNone},
      {"data, then the sending side shut down", "GET /ann", Ending::kShutDownSending},
      {"sending side shut down without data", "", Ending::kShutDownSending},
      {"data, then a reset", "GET /ann", Ending::kReset},
      {"a reset without data", "", Ending::kReset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackPair pair;
    // Everything is queued before the socket is watched: the first wait reports it all.
    if (!c.data.empty()) {
      ASSERT_TRUE(pair.clientSends(c.data));
    }
    if (c.ending == Ending::kShutDownSending) pair.clientShutsDownSending();
    if (c.ending == Ending::kReset) pair.clientResets();
    bool arrived = false;
    const SocketHandle server = pair.server();
    ASSERT_EQ(waitReadable(&server, &arrived, 1, 5000), 1);

    Poller poller;
    ASSERT_TRUE(poller.valid());
    int key = 0;
    ASSERT_TRUE(poller.add(server, &key));
    const PollEvent event = waitFor(poller, &key, 1000);
    ASSERT_EQ(event.key, &key);
    // Reading on past a short read finds the end that came with the data.
    char buffer[256];
    std::string read;
    IoResult result;
    for (int reads = 0; reads < 8; ++reads) {
      result = receiveSome(server, buffer, sizeof buffer);
      if (result.status != IoStatus::kTransferred) break;
      read.append(buffer, result.count);
    }
    switch (c.ending) {
      case Ending::kNone:
        EXPECT_TRUE(event.readable);
        EXPECT_FALSE(event.hangup);
        EXPECT_FALSE(event.error);
        EXPECT_EQ(read, c.data);
        EXPECT_EQ(result.status, IoStatus::kWouldBlock);
        break;
      case Ending::kShutDownSending:
        EXPECT_TRUE(event.readable || event.hangup);
        if (kShutdownIsAHangup) {
          EXPECT_TRUE(event.hangup);
        }
        EXPECT_FALSE(event.error);
        EXPECT_EQ(read, c.data);
        EXPECT_EQ(result.status, IoStatus::kClosed);
        break;
      case Ending::kReset:
        // A reset may take the unread data with it.
        EXPECT_TRUE(event.hangup || event.error);
        EXPECT_TRUE(result.status == kResetReads[0] || result.status == kResetReads[1])
            << static_cast<int>(result.status);
        break;
    }
    EXPECT_TRUE(poller.remove(server));
  }
}

// A listening socket is reported by level: as long as a client waits, whether or not the
// caller accepted since the last wait, so that a caller may take a few at a time; and no more
// once every client was taken.
TEST(PollerTest, AListenerIsReportedWhileAClientWaitsAndNotAfter) {
  int protocol = 0;
  ASSERT_TRUE(tcpProtocolNumber(protocol));
  const SocketHandle listener = openStreamSocket(protocol);
  ASSERT_NE(listener, kInvalidSocket);
  ASSERT_TRUE(setNonBlocking(listener));
  ASSERT_TRUE(bindSocket(listener, Ipv4Endpoint{0x7f000001, 0}));
  ASSERT_TRUE(listenSocket(listener, 8));
  Ipv4Endpoint bound;
  ASSERT_TRUE(localEndpoint(listener, bound));

  Poller poller;
  int key = 0;
  ASSERT_TRUE(poller.addListener(listener, &key));
  EXPECT_FALSE(waitFor(poller, &key, 0).readable);
  testing::LoopbackSocket first = testing::LoopbackSocket::connectTo(bound.port);
  testing::LoopbackSocket second = testing::LoopbackSocket::connectTo(bound.port);
  ASSERT_TRUE(first.valid() && second.valid());
  std::vector<SocketHandle> accepted;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(waitFor(poller, &key, 5000).readable);
    // Reported again without an accept between the waits.
    EXPECT_TRUE(waitFor(poller, &key, 0).readable);
    SocketHandle client = kInvalidSocket;
    PeerAddress peer;
    ASSERT_EQ(acceptConnection(listener, client, peer), AcceptStatus::kAccepted);
    accepted.push_back(client);
  }
  SocketHandle none = kInvalidSocket;
  PeerAddress peer;
  EXPECT_EQ(acceptConnection(listener, none, peer), AcceptStatus::kNone);
  EXPECT_FALSE(waitFor(poller, &key, 0).readable);
  EXPECT_TRUE(poller.remove(listener));
  for (SocketHandle client : accepted) closeSocket(client);
  closeSocket(listener);
}

}  // namespace
}  // namespace ostrel::platform
