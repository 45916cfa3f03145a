#include "e2e/link_instance.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::e2e {

LinkInstance::LinkInstance(const std::string& name)
    : TrackerProcess(name), httpPort_(freeTcpPort()) {}

void LinkInstance::configure(const std::string& lines) const {
  writeFile("vorn.cfg", "port = " + std::to_string(httpPort_) + "\r\nbind = 127.0.0.1\r\n" + lines);
}

int LinkInstance::stop() {
  signal(SIGINT);
  return waitForExit();
}

std::size_t LinkInstance::countInOutput(const std::string& text) const {
  const std::string all = output();
  std::size_t count = 0;
  for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
    ++count;
  }
  return count;
}

std::string LinkInstance::get(const std::string& target) const {
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(httpPort_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: tracker\r\nConnection: close\r\n\r\n";
    if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char chunk[4096];
      for (;;) {
        pollfd watched{socket, POLLIN, 0};
        if (::poll(&watched, 1, 10000) <= 0) break;
        ssize_t count = ::recv(socket, chunk, sizeof chunk, 0);
        if (count <= 0) break;
        reply.append(chunk, static_cast<std::size_t>(count));
      }
    }
  }
  ::close(socket);
  const std::size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

}  // namespace ostrel::e2e
