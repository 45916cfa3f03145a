// A lock that the thread holding it may take again (a critical section on Windows).
#pragma once

#include <mutex>

namespace ostrel::platform {

#ifdef _WIN32

class ReentrantLock {
 public:
  ReentrantLock();
  ~ReentrantLock();
  ReentrantLock(const ReentrantLock&) = delete;
  ReentrantLock& operator=(const ReentrantLock&) = delete;

  void lock();
  void unlock();
  bool try_lock();

 private:
  // Room for a CRITICAL_SECTION, so that this header needs no <windows.h>.
  alignas(8) unsigned char section_[48];
};

#else

class ReentrantLock {
 public:
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

#endif

}  // namespace ostrel::platform
