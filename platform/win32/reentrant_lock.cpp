/*
 * Implements a lock that its owning thread may take again, as a critical section built inside the
 * object's own byte storage. Each successful lock or try_lock needs its own unlock, and no thread
 * may hold the lock when it is destroyed.
 */
#include "platform/reentrant_lock.hpp"

#include <windows.h>

namespace ostrel::platform {

namespace {

CRITICAL_SECTION* sectionOf(unsigned char* storage) {
  return reinterpret_cast<CRITICAL_SECTION*>(storage);
}

}  // namespace

static_assert(sizeof(CRITICAL_SECTION) <= 48 && alignof(CRITICAL_SECTION) <= 8,
              "ReentrantLock's storage must hold a CRITICAL_SECTION");

ReentrantLock::ReentrantLock() {
  InitializeCriticalSection(sectionOf(section_));
}

ReentrantLock::~ReentrantLock() {
  DeleteCriticalSection(sectionOf(section_));
}

void ReentrantLock::lock() {
  EnterCriticalSection(sectionOf(section_));
}

void ReentrantLock::unlock() {
  LeaveCriticalSection(sectionOf(section_));
}

bool ReentrantLock::try_lock() {
  return TryEnterCriticalSection(sectionOf(section_)) != 0;
}

}  // namespace ostrel::platform
