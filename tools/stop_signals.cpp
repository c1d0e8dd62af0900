#include "stop_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kvt::tool {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free data");

// The lines the handler prints, made before it is installed: it may only copy them out.
// [0] after a first SIGINT, [1] after a first SIGTERM or SIGHUP, [2] after a second signal.
std::string* notices = nullptr;

// The outputs whose saves in place the second signal waits for.
std::atomic<const std::vector<std::string>*> guarded{nullptr};

// A reader of stderr that has gone must not end the process by SIGPIPE in the middle of
// the save that the signal lets finish; the line is lost instead.  sigaction and write are
// async-signal-safe.
void Say(const std::string& line) {
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  const bool ignored = sigaction(SIGPIPE, &ignore, &previous) == 0;
  const int saved = errno;
  for (size_t put = 0; put < line.size();) {
    const ssize_t wrote = write(STDERR_FILENO, line.data() + put, line.size() - put);
    if (wrote <= 0) break;
    put += static_cast<size_t>(wrote);
  }
  errno = saved;
  if (ignored) sigaction(SIGPIPE, &previous, nullptr);
}

// Waits until no output is being written in place, and keeps it so: a shared lock on each
// regular file among the outputs, which waits while a save holds its exclusive lock and
// then keeps any other from taking one.  The descriptors stay open, and so the locks
// held, until the process ends.  open, fstat and fcntl are async-signal-safe; the list
// was made before the handler was installed and is only read.
void WaitForSavesInPlace() {
  const std::vector<std::string>* outputs = guarded.load();
  if (!outputs) return;
  for (const std::string& output : *outputs) {
    const int fd = open(output.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0) continue;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      close(fd);
      continue;
    }
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    while (fcntl(fd, F_OFD_SETLKW, &lock) != 0 && errno == EINTR) {
    }
  }
}

void NoteStopSignal(int signal) {
  int none = 0;
  if (caught.compare_exchange_strong(none, signal)) {
    if (notices) Say(notices[signal == SIGINT ? 0 : 1]);
    return;
  }
  // A second signal: the user will not wait for the files under way, but a file being
  // written in place is let become whole again first.
  if (notices) Say(notices[2]);
  const int saved = errno;
  WaitForSavesInPlace();
  errno = saved;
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

void DescribeStopWork(const std::string& what, bool plural, bool over_bar) {
  static std::string lines[3];
  const char* it = plural ? "them" : "it";
  const std::string start = over_bar ? "\r\033[Kkvtpng: " : "kvtpng: ";
  lines[0] = start + "finishing " + what + "; press Ctrl-C again to abandon " + it + "\n";
  lines[1] = start + "finishing " + what + "; a second signal abandons " + it + "\n";
  lines[2] = start + "abandoning " + what + "\n";
  notices = lines;
}

void GuardOutputs(const std::vector<std::string>* outputs) {
  guarded = outputs;
}

void CatchStopSignals() {
  for (int stop : kStopSignals) {
    struct sigaction current {};
    if (sigaction(stop, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction handler {};
    handler.sa_handler = NoteStopSignal;
    handler.sa_flags = SA_RESTART;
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
