#include "platform/poller.hpp"

#include <winsock2.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/win32/readiness.hpp"

namespace ostrel::platform {

namespace {

// What the poller still waits for on one socket. A direction is cleared when it is reported and
// set again when a read or write finds the socket drained (readiness.hpp).
struct Watch {
  void* key = nullptr;
  bool reading = true;
  bool writing = true;
  bool level = false;  // a listening socket: reported while it is ready, never cleared
};

using Watches = std::unordered_map<SocketHandle, Watch>;

}  // namespace

struct Poller::State {
  Watches watches;
  std::vector<WSAPOLLFD> polled;  // rebuilt for every wait
};

namespace {

// Every watched socket of every poller, so that reads and writes find their watch. Sockets are
// watched and read by the I/O thread, but any thread may read or write a socket.
std::mutex watchLock;
// Each socket maps to the watches of its poller.
std::unordered_map<SocketHandle, Watches*> watchedSockets;

Watch* findWatch(SocketHandle socket) {
  auto owner = watchedSockets.find(socket);
  if (owner == watchedSockets.end()) return nullptr;
  auto watch = owner->second->find(socket);
  return watch == owner->second->end() ? nullptr : &watch->second;
}

// Reported by the system whatever a socket is watched for.
constexpr SHORT kHangupFlags = POLLHUP | POLLERR | POLLNVAL;

}  // namespace

namespace detail {

void watchForReading(SocketHandle socket) {
  std::lock_guard<std::mutex> guard(watchLock);
  if (Watch* watch = findWatch(socket)) watch->reading = true;
}

void watchForWriting(SocketHandle socket) {
  std::lock_guard<std::mutex> guard(watchLock);
  if (Watch* watch = findWatch(socket)) watch->writing = true;
}

}  // namespace detail

Poller::Poller() : state_(new State) {}

Poller::~Poller() {
  std::lock_guard<std::mutex> guard(watchLock);
  for (const auto& entry : state_->watches) watchedSockets.erase(entry.first);
  delete state_;
}

bool Poller::valid() const {
  return state_ != nullptr;
}

bool Poller::add(SocketHandle socket, void* key) {
  std::lock_guard<std::mutex> guard(watchLock);
  if (watchedSockets.count(socket) != 0) {
    WSASetLastError(WSAEINVAL);
    return false;
  }
  state_->watches[socket] = Watch{key, true, true};
  watchedSockets[socket] = &state_->watches;
  return true;
}

bool Poller::addListener(SocketHandle socket, void* key) {
  std::lock_guard<std::mutex> guard(watchLock);
  if (watchedSockets.count(socket) != 0) {
    WSASetLastError(WSAEINVAL);
    return false;
  }
  state_->watches[socket] = Watch{key, true, false, true};
  watchedSockets[socket] = &state_->watches;
  return true;
}

bool Poller::remove(SocketHandle socket) {
  std::lock_guard<std::mutex> guard(watchLock);
  auto owner = watchedSockets.find(socket);
  if (owner == watchedSockets.end() || owner->second != &state_->watches) {
    WSASetLastError(WSAENOTSOCK);
    return false;
  }
  watchedSockets.erase(owner);
  state_->watches.erase(socket);
  return true;
}

int Poller::wait(PollEvent* events, int capacity, int timeoutMilliseconds) {
  std::vector<WSAPOLLFD>& polled = state_->polled;
  polled.clear();
  {
    std::lock_guard<std::mutex> guard(watchLock);
    for (const auto& [socket, watch] : state_->watches) {
      if (!watch.reading && !watch.writing) continue;
      WSAPOLLFD entry{};
      entry.fd = static_cast<SOCKET>(socket);
      entry.events =
          static_cast<SHORT>((watch.reading ? POLLRDNORM : 0) | (watch.writing ? POLLWRNORM : 0));
      polled.push_back(entry);
    }
  }
  if (polled.empty()) {
    // The system refuses an empty set; nothing can become ready but by a later add.
    if (timeoutMilliseconds > 0) Sleep(static_cast<DWORD>(timeoutMilliseconds));
    return 0;
  }
  const int ready = WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeoutMilliseconds);
  if (ready == SOCKET_ERROR) return WSAGetLastError() == WSAEINTR ? 0 : -1;
  int count = 0;
  std::lock_guard<std::mutex> guard(watchLock);
  for (const WSAPOLLFD& entry : polled) {
    if (count == capacity) break;
    if (entry.revents == 0) continue;
    auto found = state_->watches.find(static_cast<SocketHandle>(entry.fd));
    if (found == state_->watches.end()) continue;
    Watch& watch = found->second;
    PollEvent& event = events[count];
    event = PollEvent{};
    event.key = watch.key;
    event.hangup = (entry.revents & POLLHUP) != 0;
    event.error = (entry.revents & (POLLERR | POLLNVAL)) != 0;
    event.readable = watch.reading && (entry.revents & POLLRDNORM) != 0;
    event.writable = watch.writing && (entry.revents & POLLWRNORM) != 0;
    // A hang-up or an error stays raised: it is reported once, and again only after a read or
    // write found the socket drained.
    const bool ended = event.hangup || event.error;
    if (watch.level) {
      if (event.readable || ended) ++count;
      continue;
    }
    if (event.readable || ended) watch.reading = false;
    if (event.writable || ended) watch.writing = false;
    if (event.readable || event.writable || ended) ++count;
  }
  return count;
}

WakeupEvent::WakeupEvent() {
  // The event is a connected pair of sockets, so that a poll can watch it like any socket. It
  // may exist before the program starts the socket layer, so it holds a start of its own.
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 0), &data) != 0) return;
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  SOCKET writer = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  SOCKET reader = INVALID_SOCKET;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  const bool connected =
      listener != INVALID_SOCKET && writer != INVALID_SOCKET &&
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      ::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      (reader = ::accept(listener, nullptr, nullptr)) != INVALID_SOCKET;
  if (listener != INVALID_SOCKET) ::closesocket(listener);
  u_long on = 1;
  if (!connected || ::ioctlsocket(reader, FIONBIO, &on) != 0 ||
      ::ioctlsocket(writer, FIONBIO, &on) != 0) {
    if (writer != INVALID_SOCKET) ::closesocket(writer);
    if (reader != INVALID_SOCKET) ::closesocket(reader);
    WSACleanup();
    return;
  }
  // A one-byte signal goes out at once.
  BOOL noDelay = TRUE;
  ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
               sizeof noDelay);
  SetHandleInformation(reinterpret_cast<HANDLE>(reader), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(reinterpret_cast<HANDLE>(writer), HANDLE_FLAG_INHERIT, 0);
  handle_ = static_cast<SocketHandle>(reader);
  signalEnd_ = static_cast<SocketHandle>(writer);
}

WakeupEvent::~WakeupEvent() {
  if (handle_ == kInvalidSocket) return;
  ::closesocket(static_cast<SOCKET>(handle_));
  ::closesocket(static_cast<SOCKET>(signalEnd_));
  WSACleanup();
}

bool WakeupEvent::valid() const {
  return handle_ != kInvalidSocket;
}

void WakeupEvent::signal() {
  // A full buffer means the event is raised already.
  const char one = 1;
  ::send(static_cast<SOCKET>(signalEnd_), &one, 1, 0);
}

void WakeupEvent::clear() {
  char drained[64];
  while (::recv(static_cast<SOCKET>(handle_), drained, sizeof drained, 0) > 0) {
  }
  detail::watchForReading(handle_);
}

int waitReadable(const SocketHandle* handles, bool* readable, int count, int timeoutMilliseconds) {
  constexpr int kMaxHandles = 8;
  WSAPOLLFD watched[kMaxHandles];
  int used = 0;
  for (int i = 0; i < count && used < kMaxHandles; ++i) {
    readable[i] = false;
    if (handles[i] == kInvalidSocket) continue;
    watched[used] = WSAPOLLFD{};
    watched[used].fd = static_cast<SOCKET>(handles[i]);
    watched[used].events = POLLRDNORM;
    ++used;
  }
  if (used == 0) {
    if (timeoutMilliseconds > 0) Sleep(static_cast<DWORD>(timeoutMilliseconds));
    return 0;
  }
  const int result = WSAPoll(watched, static_cast<ULONG>(used), timeoutMilliseconds);
  if (result == SOCKET_ERROR) return WSAGetLastError() == WSAEINTR ? 0 : -1;
  int ready = 0;
  for (int i = 0, slot = 0; i < count && slot < used; ++i) {
    if (handles[i] == kInvalidSocket) continue;
    // An error or hang-up on a listening socket is reported as readable: accept then tells.
    if ((watched[slot].revents & (POLLRDNORM | kHangupFlags)) != 0) {
      readable[i] = true;
      ++ready;
    }
    ++slot;
  }
  return ready;
}

}  // namespace ostrel::platform
