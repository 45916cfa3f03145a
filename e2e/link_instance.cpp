/*
 * Drives one tracker process through its configuration file, signals, console output and HTTP
 * port. configure() comes before start(), since the process learns the port picked here from
 * vorn.cfg.
 */
#include "e2e/link_instance.hpp"

#include <signal.h>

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
  // Moving on by one byte counts overlapping matches too: "aa" occurs twice in "aaa".
  for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
    ++count;
  }
  return count;
}

std::string LinkInstance::get(const std::string& target) const {
  const std::string reply = httpGet(httpPort_, target);
  const std::size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

}  // namespace ostrel::e2e
