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
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  // Starts `body` on a new thread; false when the system refuses (logged by the caller).
  bool start(std::function<void()> body);
  bool running() const { return thread_.joinable(); }
  void join();
  // Lets a running thread go on alone; it must then touch only what it owns itself.
  void detach();

 private:
  std::thread thread_;
};

void sleepMilliseconds(int milliseconds);

}  // namespace ostrel::platform
