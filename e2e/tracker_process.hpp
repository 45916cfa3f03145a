// A running copy of the ostrel binary in a scratch directory of its own, as it is deployed:
// the program works in the directory that holds its executable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ostrel::e2e {

class TrackerProcess {
 public:
  // Makes an empty scratch directory named after the running test (and `instance`, for a test
  // that runs several) and copies the binary in.
  explicit TrackerProcess(const std::string& instance = "");
  ~TrackerProcess();
  TrackerProcess(const TrackerProcess&) = delete;
  TrackerProcess& operator=(const TrackerProcess&) = delete;

  const std::filesystem::path& directory() const { return directory_; }
  void writeFile(const std::string& name, const std::string& bytes) const;
  std::string readFile(const std::string& name) const;

  // Starts the binary by its absolute path from another working directory; console output
  // (both streams) goes to a file.
  void start(const std::vector<std::string>& arguments = {});
  void signal(int signalNumber) const;
  // The exit status, or -1 when the process did not end within the time.
  int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string output() const;
  // The running process, or -1.
  pid_t pid() const { return pid_; }
  // Waits until the console output holds `text`.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  std::filesystem::path directory_;
  std::filesystem::path binary_;
  pid_t pid_ = -1;
};

// A TCP port of 127.0.0.1 that nothing listens on right now.
int freeTcpPort();

// The whole answer (head and body) to one "GET <target>" on a new connection to `port` of
// 127.0.0.1 that the server closes after it; empty when no server answered.
std::string httpGet(int port, const std::string& target);

// Polls `condition` until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace ostrel::e2e
