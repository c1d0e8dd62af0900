// The threads of threads.h on POSIX threads.
#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <initializer_list>
#include <new>

#include "threads.h"

namespace kvt {
namespace {

static_assert(sizeof(pthread_t) <= sizeof(uintptr_t));

struct PosixMonitor {
  pthread_mutex_t mutex;
  pthread_cond_t changed;  // signalled whenever what the lock guards changes
};
static_assert(sizeof(PosixMonitor) <= sizeof(Monitor::storage));
static_assert(sizeof(sigset_t) <= sizeof(SignalMask::storage));

PosixMonitor* Of(Monitor* monitor) {
  return std::launder(reinterpret_cast<PosixMonitor*>(monitor->storage));
}

void* ThreadMain(void* opaque) {
  const auto* thread = static_cast<const PlatformThread*>(opaque);
  thread->main(thread->argument);
  return nullptr;
}

}  // namespace

bool StartThread(PlatformThread* thread, void (*main)(void*), void* argument) {
  thread->main = main;
  thread->argument = argument;
  pthread_t started;
  if (pthread_create(&started, nullptr, ThreadMain, thread) != 0) return false;
  thread->handle = 0;
  std::memcpy(&thread->handle, &started, sizeof started);
  return true;
}

void JoinThread(PlatformThread* thread) {
  pthread_t started;
  std::memcpy(&started, &thread->handle, sizeof started);
  pthread_join(started, nullptr);
}

void StartMonitor(Monitor* monitor) {
  auto* posix = new (monitor->storage) PosixMonitor;
  pthread_mutex_init(&posix->mutex, nullptr);
  pthread_cond_init(&posix->changed, nullptr);
}

void LockMonitor(Monitor* monitor) {
  pthread_mutex_lock(&Of(monitor)->mutex);
}

void UnlockMonitor(Monitor* monitor) {
  pthread_mutex_unlock(&Of(monitor)->mutex);
}

void WaitOnMonitor(Monitor* monitor) {
  PosixMonitor* own = Of(monitor);
  pthread_cond_wait(&own->changed, &own->mutex);
}

void WakeMonitor(Monitor* monitor) {
  pthread_cond_broadcast(&Of(monitor)->changed);
}

void EndMonitor(Monitor* monitor) {
  PosixMonitor* posix = Of(monitor);
  pthread_cond_destroy(&posix->changed);
  pthread_mutex_destroy(&posix->mutex);
}

// Every signal but those the thread's own work raises, which go to the thread that
// raised them (a fault, a pipe without a reader, a file-size limit).  Blocked in the
// workers, the others go to the host's own threads: their handlers never run on a worker,
// and a worker's writes are never interrupted by them.
void BlockSignalsFromOutside(SignalMask* caller) {
  sigset_t outside;
  sigfillset(&outside);
  for (int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPIPE, SIGXFSZ}) {
    sigdelset(&outside, own);
  }
  auto* mask = new (caller->storage) sigset_t;
  pthread_sigmask(SIG_BLOCK, &outside, mask);
}

void RestoreSignals(const SignalMask& caller) {
  pthread_sigmask(SIG_SETMASK, std::launder(reinterpret_cast<const sigset_t*>(caller.storage)),
                  nullptr);
}

}  // namespace kvt
