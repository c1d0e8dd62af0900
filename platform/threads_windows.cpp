// The threads of threads.h on Windows threads.  Slim reader/writer locks and condition
// variables need Windows Vista, which the safe save needs already; threads are started
// through the C runtime, since the jobs use its streams.
#include <process.h>
#include <windows.h>

#include <new>

#include "threads.h"

namespace kvt {
namespace {

struct WindowsMonitor {
  SRWLOCK srw;
  CONDITION_VARIABLE changed;  // woken whenever what the lock guards changes
};
static_assert(sizeof(WindowsMonitor) <= sizeof(Monitor::storage));

WindowsMonitor* Of(Monitor* monitor) {
  return std::launder(reinterpret_cast<WindowsMonitor*>(monitor->storage));
}

unsigned __stdcall ThreadMain(void* opaque) {
  const auto* thread = static_cast<const PlatformThread*>(opaque);
  thread->main(thread->argument);
  return 0;
}

}  // namespace

bool StartThread(PlatformThread* thread, void (*main)(void*), void* argument) {
  thread->main = main;
  thread->argument = argument;
  thread->handle = _beginthreadex(nullptr, 0, ThreadMain, thread, 0, nullptr);
  return thread->handle != 0;
}

void JoinThread(PlatformThread* thread) {
  const HANDLE handle = reinterpret_cast<HANDLE>(thread->handle);
  WaitForSingleObject(handle, INFINITE);
  CloseHandle(handle);
}

void StartMonitor(Monitor* monitor) {
  auto* windows = new (monitor->storage) WindowsMonitor;
  InitializeSRWLock(&windows->srw);
  InitializeConditionVariable(&windows->changed);
}

void LockMonitor(Monitor* monitor) {
  AcquireSRWLockExclusive(&Of(monitor)->srw);
}

void UnlockMonitor(Monitor* monitor) {
  ReleaseSRWLockExclusive(&Of(monitor)->srw);
}

void WaitOnMonitor(Monitor* monitor) {
  WindowsMonitor* own = Of(monitor);
  SleepConditionVariableSRW(&own->changed, &own->srw, INFINITE, 0);
}

void WakeMonitor(Monitor* monitor) {
  WakeAllConditionVariable(&Of(monitor)->changed);
}

// Slim locks and condition variables hold nothing to destroy.
void EndMonitor(Monitor*) {}

// A Windows process has no signals of this kind to keep from the workers.
void BlockSignalsFromOutside(SignalMask*) {}
void RestoreSignals(const SignalMask&) {}

}  // namespace kvt
