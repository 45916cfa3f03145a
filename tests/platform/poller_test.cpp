// The poller on real loopback connections: a peer's close and reset are reported in the event
// apart from its data, also when they arrived together before the first wait.
#include "platform/poller.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/socket.hpp"
#include "tests/support/loopback_pair.hpp"

namespace ostrel::platform {
namespace {

enum class Ending { kNone, kShutDownSending, kReset };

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
    IoStatus lastRead;  // what a read says once the data is taken
  };
  const Case cases[] = {
      {"data alone", "GET /ann", Ending::kNone, IoStatus::kWouldBlock},
      {"data, then the sending side shut down", "GET /ann", Ending::kShutDownSending,
       IoStatus::kClosed},
      {"sending side shut down without data", "", Ending::kShutDownSending, IoStatus::kClosed},
      {"data, then a reset", "GET /ann", Ending::kReset, IoStatus::kError},
      {"a reset without data", "", Ending::kReset, IoStatus::kError},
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
    if (!c.data.empty()) {
      EXPECT_TRUE(event.readable);
    }
    switch (c.ending) {
      case Ending::kNone:
        EXPECT_FALSE(event.hangup);
        EXPECT_FALSE(event.error);
        break;
      case Ending::kShutDownSending:
        EXPECT_TRUE(event.hangup);
        EXPECT_FALSE(event.error);
        break;
      case Ending::kReset:
        EXPECT_TRUE(event.hangup || event.error);
        break;
    }

    // Reading on past a short read finds the end that came with the data.
    char buffer[256];
    std::string read;
    IoResult result;
    for (int reads = 0; reads < 8; ++reads) {
      result = receiveSome(server, buffer, sizeof buffer);
      if (result.status != IoStatus::kTransferred) break;
      read.append(buffer, result.count);
    }
    // A reset may take the unread data with it.
    if (c.ending != Ending::kReset) {
      EXPECT_EQ(read, c.data);
    }
    EXPECT_EQ(result.status, c.lastRead);
    EXPECT_TRUE(poller.remove(server));
  }
}

}  // namespace
}  // namespace ostrel::platform
