// Fuzz target of a connection's request framing and request cycle: arbitrary bytes arrive in
// chunks (sizes taken from the first input byte); every complete request is processed by a
// small handler, answered, and with keep-alive the next one is framed from what is left.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "http/request_handler.hpp"
#include "net/http_connection.hpp"

namespace {

// Builds its answers from what the connection hands over, the path and the counts of parameters
// and parts, so that parsed data flows into the response.
class EchoHandler final : public ostrel::RequestHandler {
 public:
  ostrel::UserRecord checkUser(std::string_view login, std::string_view) const override {
    ostrel::UserRecord user;
    user.login = std::string(login);
    return user;
  }
  bool isBanned(ostrel::HttpResponse& response, std::string_view address) const override {
    if (address != "10.0.0.9") return false;
    response.status = "403 Access Denied";
    return true;
  }
  void serveGet(ostrel::HttpResponse& response, std::string_view, std::string_view path,
                const ostrel::BDict* params, const ostrel::UserRecord&, std::string_view) override {
    response.headers.setItem("Content-Type", "text/plain");
    response.headers.setItem("X-Path", path);
    response.body.assign(path);
    // A path of "/a" with two parameters gives the body "/a2"; null params add nothing, while an
    // empty dictionary adds "0".
    if (params != nullptr) response.body += std::to_string(params->size());
  }
  void servePost(ostrel::HttpResponse& response, std::string_view, std::string_view,
                 const ostrel::BDict*, const ostrel::BList* parts, const ostrel::UserRecord&,
                 std::string_view) override {
    response.body = parts == nullptr ? "none" : std::to_string(parts->size());
  }
  void update() override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  ostrel::setLogConsoleForTesting(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets only the chunk size and the last constructor argument; the rest is the
  // traffic. A first byte of 200 gives chunks of 1 + 200 % 64 = 9 bytes and the argument 200 % 10
  // = 0.
  const std::size_t chunk = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  ostrel::platform::Ipv4Endpoint peer{};
  ostrel::HttpConnection connection(ostrel::platform::kInvalidSocket, peer, 15, data[0] % 10);
  EchoHandler handler;
  // A counter that grows by one with each chunk takes the place of a clock, so the times passed in
  // depend on the input alone.
  std::int64_t now = 0;
  ostrel::HttpConnection::Progress progress = connection.startReceive(now);
  for (int requests = 0; requests < 8; ++requests) {
    // Feeds only while more is needed: startReceive() may already complete a request from bytes
    // left over, and then nothing new is taken from input.
    while (progress == ostrel::HttpConnection::Progress::kNeedMore && !input.empty()) {
      const std::string_view piece = input.substr(0, chunk);
      input.remove_prefix(piece.size());
      progress = connection.received(piece, ++now);
    }
    if (progress != ostrel::HttpConnection::Progress::kComplete) break;
    connection.setState(ostrel::ConnectionState::kRequestReady);
    connection.processRequest(&handler, false);
    connection.startSend(now);
    // There is no socket to write to, so the whole answer is reported as sent in one step.
    connection.sent(connection.unsent().size(), now);
    if (!connection.keepAlive()) break;
    progress = connection.startReceive(now);
  }
  return 0;
}
