#include "platform/thread.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#ifdef __linux__
#include <sched.h>
#endif
#include <chrono>
#include <system_error>

namespace ostrel::platform {

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Thread::~Thread() {
  join();
}

bool Thread::start(std::function<void()> body) {
  // A worker that was started before must have ended; it is collected here. A thread cannot
  // restart the object it runs on.
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    errno = EDEADLK;
    return false;
  }
  join();
  try {
    thread_ = std::thread(std::move(body));
  } catch (const std::system_error& error) {
    errno = error.code().value() != 0 ? error.code().value() : EAGAIN;
    return false;
  }
  return true;
}

void Thread::join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The object is being torn down by its own thread, which cannot wait for itself.
    thread_.detach();
    return;
  }
  thread_.join();
}

void Thread::detach() {
  if (thread_.joinable()) thread_.detach();
}

void sleepMilliseconds(int milliseconds) {
  if (milliseconds <= 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

unsigned usableCores() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}

void lowerThisThreadsPriority() {
#if defined(__linux__)
  // On Linux a nice value is a thread's own: this one takes the lowest share of a busy core.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
#endif
}

}  // namespace ostrel::platform
