// What the HTTP server tells of its traffic, for the pages that show it (the info page, the
// metrics page): those pages read it through this seam and never link the server.
#pragma once

#include <cstdint>

namespace ostrel {

struct ServerFigures {
  std::uint64_t bytesReceived = 0;  // of the connections already closed
  std::uint64_t bytesSent = 0;
  std::uint64_t openConnections = 0;
};

// Implemented by the server; read on the main thread, which runs the server's steps.
class ServerFiguresSource {
 public:
  virtual ~ServerFiguresSource() = default;
  virtual ServerFigures serverFigures() const = 0;
};

// The running server's figures: the composition root sets its server here while it runs and
// clears it (null) before the server goes. Pages see "no server" while none is set.
void setServerFiguresSource(const ServerFiguresSource* source);
const ServerFiguresSource* serverFiguresSource();

}  // namespace ostrel
