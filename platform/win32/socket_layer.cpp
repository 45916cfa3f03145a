#include "platform/socket_layer.hpp"

#include <winsock2.h>

namespace ostrel::platform {

bool startSocketLayer() {
  WSADATA data{};
  const int error = WSAStartup(MAKEWORD(2, 0), &data);
  if (error != 0) {
    // WSAStartup returns its error; nothing else can be asked before the layer runs.
    WSASetLastError(error);
    return false;
  }
  return true;
}

void stopSocketLayer() {
  WSACleanup();
}

}  // namespace ostrel::platform
