// A lock that the thread holding it may take again (a critical section on Windows).
#pragma once

#include <mutex>

namespace ostrel::platform {

class ReentrantLock {
 public:
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

}  // namespace ostrel::platform
