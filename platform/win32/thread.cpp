#include "platform/thread.hpp"

#include <process.h>
#include <windows.h>

#include <memory>

namespace ostrel::platform {

namespace {

unsigned __stdcall runBody(void* argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return 0;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), id_(other.id_) {
  other.handle_ = nullptr;
  other.id_ = 0;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = other.handle_;
    id_ = other.id_;
    other.handle_ = nullptr;
    other.id_ = 0;
  }
  return *this;
}

Thread::~Thread() {
  join();
}

bool Thread::start(std::function<void()> body) {
  // A worker that was started before must have ended; it is collected here. A thread cannot
  // restart the object it runs on.
  if (handle_ != nullptr && id_ == GetCurrentThreadId()) {
    SetLastError(ERROR_POSSIBLE_DEADLOCK);
    return false;
  }
  join();
  auto* argument = new std::function<void()>(std::move(body));
  unsigned id = 0;
  // _beginthreadex rather than CreateThread, so that the C runtime is set up for the thread.
  const std::uintptr_t handle = _beginthreadex(nullptr, 0, runBody, argument, 0, &id);
  if (handle == 0) {
    const DWORD error = GetLastError();
    delete argument;
    SetLastError(error != 0 ? error : ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  handle_ = reinterpret_cast<void*>(handle);
  id_ = id;
  return true;
}

void Thread::join() {
  if (handle_ == nullptr) return;
  // A thread tearing down its own object cannot wait for itself; it is let go instead.
  if (id_ != GetCurrentThreadId()) WaitForSingleObject(handle_, INFINITE);
  CloseHandle(handle_);
  handle_ = nullptr;
  id_ = 0;
}

void Thread::detach() {
  if (handle_ == nullptr) return;
  // Closing the handle does not end the thread; it runs on and is collected by the system.
  CloseHandle(handle_);
  handle_ = nullptr;
  id_ = 0;
}

void sleepMilliseconds(int milliseconds) {
  Sleep(milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0);
}

unsigned usableCores() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

void lowerThisThreadsPriority() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
}

}  // namespace ostrel::platform
