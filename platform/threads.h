// threads.h: what the ordered jobs and the two stages (ordered_jobs.cpp) need of the
// platform's threads, in a POSIX form (threads_posix.cpp) and a Windows form
// (threads_windows.cpp): start a thread, join it, a monitor (a lock and the condition its
// waiters wait on) and the signal mask a new thread starts with.
//
// The platform's own threads and not std::thread: std::thread reports a thread that
// cannot start by an exception, which the module neither throws nor catches (it goes on
// with the workers it has), and mingw-w64's win32 thread model has no std::thread at all.
#ifndef KVTPNG32_PLATFORM_THREADS_H
#define KVTPNG32_PLATFORM_THREADS_H

#include <cstddef>
#include <cstdint>

namespace kvt {

// A started thread, until it is joined.  Lives in the starter's frame: the new thread
// reads `main` and `argument` from it.
struct PlatformThread {
  uintptr_t handle;
  void (*main)(void* argument);
  void* argument;
};

// Starts main(argument) on a new thread, recorded in `thread`; false when the system
// refuses it.
bool StartThread(PlatformThread* thread, void (*main)(void*), void* argument);

// Waits until the thread has returned, and releases it.
void JoinThread(PlatformThread* thread);

// A lock and the condition its waiters wait on, in the platform's form, kept in place.
struct Monitor {
  alignas(std::max_align_t) unsigned char storage[128];
};

// Makes `monitor` ready; EndMonitor releases it once no thread uses it any more.
void StartMonitor(Monitor* monitor);
void EndMonitor(Monitor* monitor);

void LockMonitor(Monitor* monitor);
void UnlockMonitor(Monitor* monitor);
void WaitOnMonitor(Monitor* monitor);  // unlocks, sleeps until woken, locks again
void WakeMonitor(Monitor* monitor);

// The calling thread's signal mask, kept while the threads start.
struct SignalMask {
  alignas(std::max_align_t) unsigned char storage[128];
};

// Blocks, on the calling thread, the signals that come from outside the process's work
// (SIGINT, SIGTERM, SIGCHLD, ...), keeping in `caller` the mask it had: the threads
// started until RestoreSignals take the blocked mask, and so those signals go to the
// host's own threads, as though the workers were not there.  The signals their own work
// raises (a fault, SIGPIPE, SIGXFSZ) stay theirs.  Nothing on Windows.
void BlockSignalsFromOutside(SignalMask* caller);
void RestoreSignals(const SignalMask& caller);

}  // namespace kvt

#endif
