#include "e2e/link_instance.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "e2e/tracker_process.hpp"

namespace ostrel::e2e {

LinkInstance::LinkInstance(const std::string& name) : httpPort_(freeTcpPort()) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  directory_ =
      std::filesystem::temp_directory_path() / ("ostrel-e2e-link-" + std::string(test->name()) +
                                                "-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(directory_);
  std::filesystem::create_directories(directory_);
  binary_ = directory_ / "ostrel";
  std::filesystem::copy_file(OSTREL_BINARY, binary_);
}

LinkInstance::~LinkInstance() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::filesystem::remove_all(directory_);
}

void LinkInstance::configure(const std::string& lines) const {
  std::ofstream(directory_ / "vorn.cfg", std::ios::binary)
      << "port = " << httpPort_ << "\r\nbind = 127.0.0.1\r\n"
      << lines;
}

void LinkInstance::start() {
  const std::string outputPath = (directory_ / "console.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  std::string program = binary_.string();
  char* argv[] = {program.data(), nullptr};
  int failure = posix_spawn(&pid_, binary_.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(failure, 0) << "cannot start " << binary_;
}

int LinkInstance::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGINT);
  int status = 0;
  const bool ended = waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
  if (!ended) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string LinkInstance::output() const {
  std::ifstream in(directory_ / "console.txt", std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool LinkInstance::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitFor([&] { return output().find(text) != std::string::npos; }, timeout);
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
