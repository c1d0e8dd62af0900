#include "stop_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace kvt::tool {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free data");

void NoteStopSignal(int signal) {
  int none = 0;
  if (caught.compare_exchange_strong(none, signal)) return;
  // A second signal: the user will not wait for the files under way.
  ::signal(signal, SIG_DFL);
  raise(signal);
}

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int stop : kStopSignals) sigaddset(&set, stop);
  return set;
}

}  // namespace

void CatchStopSignals() {
  for (int stop : kStopSignals) {
    struct sigaction current {};
    if (sigaction(stop, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction handler {};
    handler.sa_handler = NoteStopSignal;
    sigemptyset(&handler.sa_mask);
    sigaction(stop, &handler, nullptr);
  }
}

int CaughtStopSignal() {
  return caught.load();
}

void EndBySignal(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  _exit(128 + signal);  // only if the default action did not end the process
}

sigset_t BlockStopSignals() {
  const sigset_t set = StopSignalSet();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &set, &previous);
  return previous;
}

void RestoreSignalMask(const sigset_t& mask) {
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

const char* StopSignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

}  // namespace kvt::tool
