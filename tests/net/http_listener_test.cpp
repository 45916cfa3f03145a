// The listening socket for each form of the `bind` setting: which families it takes, the client
// address a handler sees for each, and the line that says where it listens.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/globals.hpp"
#include "net/http_server.hpp"
#include "platform/socket_layer.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_socket.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
using NativeSocket = SOCKET;
constexpr NativeSocket kNoSocket = INVALID_SOCKET;
void closeNative(NativeSocket socket) {
  ::closesocket(socket);
}
#else
using NativeSocket = int;
constexpr NativeSocket kNoSocket = -1;
void closeNative(NativeSocket socket) {
  ::close(socket);
}
#endif

// A blocking client of the loopback address of one family that sends one request.
class FamilyClient {
 public:
  // Connecting blocks until the system accepts or refuses it. A refusal is a result the test
  // compares, so it only leaves connected_ false and reports no failure here.
  FamilyClient(bool ipv6, std::uint16_t port)
      : socket_(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0)) {
    if (socket_ == kNoSocket) return;
    // One storage for both address forms, so connect() can take the shared base member whichever
    // family was filled in.
    union {
      sockaddr base;
      sockaddr_in v4;
      sockaddr_in6 v6;
    } address{};
    int length = 0;
    if (ipv6) {
      address.v6.sin6_family = AF_INET6;
      address.v6.sin6_addr = in6addr_loopback;
      address.v6.sin6_port = htons(port);
      length = sizeof address.v6;
    } else {
      address.v4.sin_family = AF_INET;
      address.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.v4.sin_port = htons(port);
      length = sizeof address.v4;
    }
    connected_ = ::connect(socket_, &address.base, length) == 0;
  }
  // A refused client still owns an open socket, so the close depends on the handle and not on
  // connected_.
  ~FamilyClient() {
    if (socket_ != kNoSocket) closeNative(socket_);
  }
  FamilyClient(const FamilyClient&) = delete;
  FamilyClient& operator=(const FamilyClient&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& bytes) {
    ::send(socket_, bytes.data(), static_cast<int>(bytes.size()), 0);
  }

  // Whether this host has an IPv6 loopback a socket can be bound to.
  static bool hasIpv6Loopback() {
    // Support for the family alone is not enough, since a socket may be created where ::1 is not
    // configured; only the bind shows that. The port stays zero, so the system picks a free one
    // and the probe cannot collide with a port in use.
    const NativeSocket probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (probe == kNoSocket) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound =
        ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    closeNative(probe);
    return bound;
  }

 private:
  NativeSocket socket_;
  bool connected_ = false;
};

// Keeps the client address of every request.
class AddressTracker : public RequestHandler {
 public:
  UserRecord checkUser(std::string_view, std::string_view) const override { return {}; }
  bool isBanned(HttpResponse&, std::string_view) const override { return false; }
  void serveGet(HttpResponse& response, std::string_view clientAddress, std::string_view,
                const BDict*, const UserRecord&, std::string_view) override {
    // The view is copied into a string because the list is read after the handler has returned.
    addresses.push_back(std::string(clientAddress));
    response.body = "ok";
  }
  void servePost(HttpResponse&, std::string_view, std::string_view, const BDict*, const BList*,
                 const UserRecord&, std::string_view) override {}
  void update() override {}

  std::vector<std::string> addresses;
};

// Settings and globals are shared by the whole process, so they are reset on both sides of a test.
// The socket layer is started before a test opens its first socket and stopped after the test body
// has closed them.
class HttpListenerTest : public LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    ASSERT_TRUE(platform::startSocketLayer());
    config().clear();
    globals().stopRequested = false;
  }
  void TearDown() override {
    globals().stopRequested = false;
    config().clear();
    platform::stopSocketLayer();
    LogCaptureTest::TearDown();
  }
};

// Starts one server per row, then tries both loopback families against it. Which connections
// succeed shows the families taken, and the tracker's list shows the address text handlers were
// given.
TEST_F(HttpListenerTest, EachBindTakesItsFamiliesAndNamesClientsInTheirOwnText) {
  if (!FamilyClient::hasIpv6Loopback()) GTEST_SKIP() << "this host has no ::1";
  struct Row {
    const char* name;
    const char* bind;
    bool ipv4Served;
    bool ipv6Served;
    const char* listening;  // the start of the address in the listening line
  };
  const Row rows[] = {
      {"empty: both families", "", true, true, "[::]:"},
      {"ipv4 any", "0.0.0.0", true, false, "0.0.0.0:"},
      {"ipv6 loopback", "::1", false, true, "[::1]:"},
      {"ipv4-mapped: ipv4", "::ffff:127.0.0.1", true, false, "127.0.0.1:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The constructor receives only the tracker factory, so port and bind have to be in the config
    // before the server is built.
    const int port = testing::LoopbackSocket::freePort();
    config().setInt("port", port);
    config().setString("bind", row.bind);
    AddressTracker* tracker = nullptr;
    // The factory gives the tracker away and keeps a plain pointer, which is used only while this
    // row's server exists.
    HttpServer server([&tracker] {
      auto made = std::make_unique<AddressTracker>();
      tracker = made.get();
      return made;
    });
    ASSERT_TRUE(server.listened());
    // Stays empty when no such line was logged, and the search below then fails.
    std::string listening;
    for (const std::string& line : takeLog()) {
      if (line.find("server - listening on") != std::string::npos) listening = line;
    }
    // For "::1" and port 50000 the text looked for is "listening on [::1]:50000"; the brackets
    // keep the address apart from the port.
    EXPECT_NE(listening.find(std::string("listening on ") + row.listening + std::to_string(port)),
              std::string::npos)
        << listening;

    std::vector<std::string> expected;
    // Both connects come before the first server step: the system completes them for a listening
    // socket, so a blocking connect does not hold up this thread.
    FamilyClient ipv4(false, static_cast<std::uint16_t>(port));
    FamilyClient ipv6(true, static_cast<std::uint16_t>(port));
    EXPECT_EQ(ipv4.connected(), row.ipv4Served);
    EXPECT_EQ(ipv6.connected(), row.ipv6Served);
    if (ipv4.connected()) {
      ipv4.send("GET /a HTTP/1.0\r\n\r\n");
      expected.push_back("127.0.0.1");
    }
    if (ipv6.connected()) {
      ipv6.send("GET /a HTTP/1.0\r\n\r\n");
      expected.push_back("::1");
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // A request that never reaches the tracker ends this loop at the deadline, and the comparison
    // below reports it instead of the test hanging.
    while (tracker->addresses.size() < expected.size() &&
           std::chrono::steady_clock::now() < deadline) {
      server.update(true);
    }
    // Two clients may be served in either order, so both lists are sorted before they are
    // compared.
    std::sort(tracker->addresses.begin(), tracker->addresses.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tracker->addresses, expected);
  }
}

}  // namespace
}  // namespace ostrel
