/*
 * Waits for socket activity through epoll, with an eventfd to wake a waiting thread and a plain
 * poll for a few handles. The key given at registration comes back with each event, so it must
 * stay usable while the socket is watched. Each object owns its descriptor and closes it; valid()
 * tells whether creation succeeded.
 */
#include "platform/poller.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ostrel::platform {

Poller::Poller() : handle_(::epoll_create1(EPOLL_CLOEXEC)) {}

Poller::~Poller() {
  if (handle_ >= 0) ::close(handle_);
}

bool Poller::valid() const {
  return handle_ >= 0;
}

bool Poller::add(SocketHandle socket, void* key) {
  epoll_event event{};
  // Edge-triggered: an event marks a change, so the caller reads or writes until EAGAIN, or data
  // left over may go unreported.
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = key;
  return ::epoll_ctl(handle_, EPOLL_CTL_ADD, socket, &event) == 0;
}

bool Poller::addListener(SocketHandle socket, void* key) {
  epoll_event event{};
  // Level-triggered, so a connection still pending is reported again; the exclusive flag spares
  // other pollers on the same listener a needless wakeup.
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.ptr = key;
  if (::epoll_ctl(handle_, EPOLL_CTL_ADD, socket, &event) == 0) return true;
  if (errno != EINVAL) return false;
  // A kernel without exclusive waits wakes every poller that watches the socket instead.
  event.events = EPOLLIN;
  return ::epoll_ctl(handle_, EPOLL_CTL_ADD, socket, &event) == 0;
}

bool Poller::remove(SocketHandle socket) {
  epoll_event unused{};
  return ::epoll_ctl(handle_, EPOLL_CTL_DEL, socket, &unused) == 0;
}

int Poller::wait(PollEvent* events, int capacity, int timeoutMilliseconds) {
  constexpr int kBatch = 256;
  epoll_event ready[kBatch];
  // Sockets beyond the smaller of the two limits stay ready for the next call.
  int count =
      ::epoll_wait(handle_, ready, capacity < kBatch ? capacity : kBatch, timeoutMilliseconds);
  // A signal that interrupts the wait looks like a timeout.
  if (count < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < count; ++i) {
    const std::uint32_t flags = ready[i].events;
    events[i].key = ready[i].data.ptr;
    events[i].readable = (flags & EPOLLIN) != 0;
    events[i].writable = (flags & EPOLLOUT) != 0;
    events[i].hangup = (flags & (EPOLLRDHUP | EPOLLHUP)) != 0;
    events[i].error = (flags & EPOLLERR) != 0;
  }
  return count;
}

WakeupEvent::WakeupEvent() : handle_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeupEvent::~WakeupEvent() {
  if (handle_ >= 0) ::close(handle_);
}

bool WakeupEvent::valid() const {
  return handle_ >= 0;
}

void WakeupEvent::signal() {
  const std::uint64_t one = 1;
  // A full counter is still raised; nothing else can fail on a valid event.
  [[maybe_unused]] ssize_t written = ::write(handle_, &one, sizeof one);
}

// One read resets the counter to zero, so several signals merge into one wakeup; with nothing
// raised, the non-blocking read returns at once.
void WakeupEvent::clear() {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t read = ::read(handle_, &count, sizeof count);
}

int waitReadable(const SocketHandle* handles, bool* readable, int count, int timeoutMilliseconds) {
  constexpr int kMaxHandles = 8;
  pollfd watched[kMaxHandles];
  int used = 0;
  for (int i = 0; i < count && used < kMaxHandles; ++i) {
    readable[i] = false;
    if (handles[i] == kInvalidSocket) continue;
    watched[used].fd = handles[i];
    watched[used].events = POLLIN;
    watched[used].revents = 0;
    ++used;
  }
  // With no valid handle this simply sleeps for the timeout.
  int result = ::poll(watched, static_cast<nfds_t>(used), timeoutMilliseconds);
  if (result < 0) return errno == EINTR ? 0 : -1;
  int ready = 0;
  // Repeats the skipping above to match slots to handles: for {5, kInvalidSocket, 7}, slot 1
  // belongs to index 2.
  for (int i = 0, slot = 0; i < count && slot < used; ++i) {
    if (handles[i] == kInvalidSocket) continue;
    // An error or hang-up on a listening socket is reported as readable: accept then tells.
    if ((watched[slot].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      readable[i] = true;
      ++ready;
    }
    ++slot;
  }
  return ready;
}

}  // namespace ostrel::platform
