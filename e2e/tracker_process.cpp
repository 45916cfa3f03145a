/*
 * Runs a private copy of the tracker binary for a test and watches it from outside, through its
 * files, console text, signals and exit status. The constructor makes the directory and the copy,
 * start() spawns the process, and waitForExit() or the destructor reaps it. A pid_ above 0 stands
 * for a child not yet reaped. Console output goes to a file that is read afresh on each call, so
 * waiting means polling through waitFor().
 */
#include "e2e/tracker_process.hpp"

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
#include <thread>

namespace ostrel::e2e {

namespace {

// Call it only while a test runs: current_test_info() is null otherwise. The process id keeps test
// programs running side by side apart, while trackers alive together in one test need different
// instances.
std::filesystem::path scratchDirectory(const std::string& instance) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("ostrel-e2e-") + test->test_suite_name() + "-" + test->name() +
                     (instance.empty() ? "" : "-" + instance) + "-" + std::to_string(::getpid());
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return std::filesystem::temp_directory_path() / name;
}

}  // namespace

TrackerProcess::TrackerProcess(const std::string& instance)
    : directory_(scratchDirectory(instance)) {
  std::filesystem::remove_all(directory_);
  std::filesystem::create_directories(directory_);
  binary_ = directory_ / "ostrel";
  std::filesystem::copy_file(OSTREL_BINARY, binary_);
}

TrackerProcess::~TrackerProcess() {
  // Kill and reap first, so the process cannot write into the directory while it is being removed.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::filesystem::remove_all(directory_);
}

void TrackerProcess::writeFile(const std::string& name, const std::string& bytes) const {
  std::ofstream(directory_ / name, std::ios::binary) << bytes;
}

std::string TrackerProcess::readFile(const std::string& name) const {
  // A file that does not exist yet reads as empty, so pollers may ask before the process has
  // written it.
  std::ifstream in(directory_ / name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void TrackerProcess::start(const std::vector<std::string>& arguments) {
  std::string outputPath = (directory_ / "console.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in this order: standard error becomes a duplicate of the file just opened, so
  // both streams share one offset and do not overwrite each other.
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Started from elsewhere: the program must find its files beside its executable.
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  std::vector<std::string> argv = {binary_.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  // Taken only once argv is complete, because growing the vector could move the strings and leave
  // these pointers dangling.
  for (std::string& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  int failure = posix_spawn(&pid_, binary_.c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(failure, 0) << "cannot start " << binary_;
}

void TrackerProcess::signal(int signalNumber) const {
  // Without a process, -1 would signal every process this user may signal.
  if (pid_ > 0) ::kill(pid_, signalNumber);
}

// An exit with status 1 gives 1; death by SIGKILL gives 128 + 9 = 137. After a timeout pid_ stays,
// so the wait can be repeated.
int TrackerProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  int status = 0;
  bool ended = waitFor(
      [&] {
        pid_t result = ::waitpid(pid_, &status, WNOHANG);
        return result == pid_;
      },
      timeout);
  if (!ended) return -1;
  // The reaped id may be given to another process, which signal() and the destructor must not hit.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string TrackerProcess::output() const {
  return readFile("console.txt");
}

bool TrackerProcess::waitForOutput(const std::string& text,
                                   std::chrono::milliseconds timeout) const {
  return waitFor([&] { return output().find(text) != std::string::npos; }, timeout);
}

int freeTcpPort() {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(probe);
  return port;
}

std::string httpGet(int port, const std::string& target) {
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string answer;
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: tracker\r\nConnection: close\r\n\r\n";
    if (::send(client, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      pollfd watched{client, POLLIN, 0};
      char buffer[4096];
      // The 10 seconds apply to each wait for data, not to the whole answer; a timeout returns
      // what has arrived so far.
      while (::poll(&watched, 1, 10000) == 1) {
        const ssize_t count = ::recv(client, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(count));
      }
    }
  }
  ::close(client);
  return answer;
}

// The condition is tested before the deadline, so it runs at least once even with a zero timeout.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ostrel::e2e
