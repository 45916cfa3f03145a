// Threads and sleeping.
#pragma once

#include <functional>
#include <thread>

namespace ostrel::platform {

// A joinable worker thread. The destructor joins a thread that is still running, so a worker
// can never outlive the object that started it.
class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
#ifdef _WIN32
  Thread(Thread&& other) noexcept;
#else
  Thread(Thread&&) noexcept = default;
#endif
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  // Starts `body` on a new thread; false when the system refuses (logged by the caller).
  bool start(std::function<void()> body);
#ifdef _WIN32
  bool running() const {
    return handle_ != nullptr;
  }
#else
  bool running() const {
    return thread_.joinable();
  }
#endif
  void join();
  // Lets a running thread go on alone; it must then touch only what it owns itself.
  void detach();

 private:
#ifdef _WIN32
  void* handle_ = nullptr;  // the thread's handle until it is joined
  unsigned long id_ = 0;
#else
  std::thread thread_;
#endif
};

void sleepMilliseconds(int milliseconds);

// The cores this process may run on (its affinity mask, which taskset narrows), at least 1;
// std::thread::hardware_concurrency counts every core of the machine instead.
unsigned usableCores();

// Lets the calling thread yield to the process's other threads whenever they have work: for
// background writers, so that the threads that answer requests never wait for a core behind
// them. Best effort; nothing happens where the system refuses.
void lowerThisThreadsPriority();

}  // namespace ostrel::platform
