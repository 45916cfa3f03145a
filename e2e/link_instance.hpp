// One of several running copies of the ostrel binary that a test links together, each in a
// scratch directory of its own named after the test and the instance, with its own ports.
#pragma once

#include <string>

#include "e2e/tracker_process.hpp"

namespace ostrel::e2e {

class LinkInstance : public TrackerProcess {
 public:
  // Makes the scratch directory and copies the binary in; picks a free HTTP port.
  explicit LinkInstance(const std::string& name);

  int httpPort() const { return httpPort_; }
  // Writes vorn.cfg: the instance's own HTTP port on 127.0.0.1, then `lines` ("key = value"
  // each, CR LF ended).
  void configure(const std::string& lines) const;
  void start() { TrackerProcess::start(); }
  // SIGINT, then the exit status (-1 when it did not end in time).
  int stop();
  // The number of times `text` occurs in the console output.
  std::size_t countInOutput(const std::string& text) const;
  // The body of the answer to "GET <target>", or empty when there is none.
  std::string get(const std::string& target) const;

 private:
  int httpPort_ = 0;
};

}  // namespace ostrel::e2e
