/*
 * Measures the memory of the running process and runs test code in forked children, if need be
 * without root or with mounts of its own. StartMeasuringMemory resets counters shared by the whole
 * process, the sanitizer's allocation hooks update them from whichever thread allocates, and
 * StopMeasuringMemory reads them, so only one measurement can run at a time. The second RunInChild
 * builds on the first and brings a setup failure back through a pipe. EnterPrivateMountNamespace
 * fits such a setup: it returns an empty string on success and else the step that failed.
 */
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a macro, Clang through __has_feature; both end in the
// one macro tested below.
#define KVTPNG32_HAVE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVTPNG32_HAVE_ASAN 1
#endif
#endif
#ifdef KVTPNG32_HAVE_ASAN
// The sanitizer runtime's interface (declared here: not every compiler ships its headers).
extern "C" {
size_t __sanitizer_get_current_allocated_bytes();
size_t __sanitizer_get_allocated_size(const volatile void* memory);
int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, size_t),
                                              void (*on_free)(const volatile void*));
int __lsan_do_recoverable_leak_check();
}
#endif

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define KVTPNG32_HAVE_VALGRIND_H 1
#endif
#endif

namespace kvt::test {

uint64_t HeapBytesInUse() {
#ifdef KVTPNG32_HAVE_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  // glibc counts large blocks that it maps on their own in hblkhd, not in uordblks, so both are
  // needed.
  return info.uordblks + info.hblkhd;
#endif
}

namespace {

// Reads a line such as "VmRSS:   1234 kB": strtoull skips the blanks and stops at the unit, and
// 1234 becomes 1263616 bytes. Pass the colon too, so that no longer field name matches. A field
// that is not there gives 0.
uint64_t StatusField(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0)
      return std::strtoull(line.c_str() + length, nullptr, 10) * 1024;
  }
  return 0;
}

std::atomic<bool> measuring{false};
std::atomic<uint64_t> largest{0};
// Signed, because it counts from the start of the measurement: freeing 1000 bytes allocated
// earlier takes it to -1000, and a new block of 600 then gives -400, which leaves the peak at 0.
std::atomic<int64_t> heap_now{0};
std::atomic<int64_t> heap_peak{0};
uint64_t resident_at_start = 0;
bool measuring_resident = false;

#ifdef KVTPNG32_HAVE_ASAN
// Must not allocate, since that would call the hook again; it touches only atomics.
void OnMalloc(const volatile void* memory, size_t size) {
  (void)memory;
  if (!measuring.load(std::memory_order_relaxed)) return;
  if (size > largest.load()) largest.store(size);
  // fetch_add returns the value before the addition, so the size is added once more to get the new
  // level.
  const int64_t now = heap_now.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  if (now > heap_peak.load()) heap_peak.store(now);
}

void OnFree(const volatile void* memory) {
  if (!measuring.load(std::memory_order_relaxed) || !memory) return;
  // The hook runs before the block is released, so its size can still be asked for.
  heap_now.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(memory)));
}

bool InstallHooks() {
  return __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
}
#endif

}  // namespace

bool UnderSanitizerAllocator() {
#ifdef KVTPNG32_HAVE_ASAN
  return true;
#else
  return false;
#endif
}

bool UnderValgrind() {
#ifdef KVTPNG32_HAVE_VALGRIND_H
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

uint64_t ResidentBytes() {
  return StatusField("VmRSS:");
}

void StartMeasuringMemory(bool resident) {
#ifdef KVTPNG32_HAVE_ASAN
  // A static, so the hooks go in once for the process; a second pair would count every block
  // twice.
  static const bool installed = InstallHooks();
  (void)installed;
#endif
  measuring_resident = resident;
  // Writing 5 resets the high-water mark to the present resident set (Linux 4.0 on).
  if (resident) {
    if (FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", clear);
      std::fclose(clear);
    }
    // Read after the reset, so it is the present resident set. Where the reset could not be
    // written it is the older peak, and only growth beyond that shows.
    resident_at_start = StatusField("VmHWM:");
  }
  largest = 0;
  heap_now = 0;
  heap_peak = 0;
  // Set last, so that neither the file reads above nor half-reset counters enter the measurement.
  measuring = true;
}

MemoryUse StopMeasuringMemory() {
  // Cleared first, so that the allocations made while reading the status file are not counted.
  // Without the hooks both heap figures stay 0.
  measuring = false;
  MemoryUse use;
#ifdef KVTPNG32_HAVE_ASAN
  use.measured = true;
#endif
  use.largest_allocation = largest;
  use.peak_heap_growth = static_cast<uint64_t>(std::max<int64_t>(0, heap_peak));
  if (measuring_resident) {
    const uint64_t resident_peak = StatusField("VmHWM:");
    use.peak_resident_growth =
        resident_peak > resident_at_start ? resident_peak - resident_at_start : 0;
  }
  return use;
}

// Returns the child's exit status, 128 plus the signal number if a signal ended it (139 for signal
// 11), or -1 if it could not be started or waited for.
int RunInChild(const std::function<int()>& body, bool unprivileged) {
  // Output still buffered at the fork would be copied into the child and written twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The user id goes last: once root is given up, the groups could no longer be changed. A
    // caller that is not root stays as it is.
    if (unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      _exit(kNoUnprivilegedUser);
    }
    const int status = body();
    // _exit runs no exit handlers or static destructors of the parent's program and flushes
    // nothing, so the child's output is flushed by hand.
    std::fflush(nullptr);
    _exit(status);
  }
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// The reason must fit the pipe's buffer, because the parent reads only after the child has ended.
// `why` ends up empty when the setup succeeded.
int RunInChild(const std::function<std::string()>& setup, const std::function<int()>& body,
               std::string* why) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  const int status = RunInChild([&] {
    close(ends[0]);
    const std::string reason = setup();
    if (!reason.empty()) {
      const ssize_t written = write(ends[1], reason.data(), reason.size());
      (void)written;
      return kNoSetup;
    }
    // Closed before the body, so that no process the body leaves running can hold the pipe open
    // and keep the parent reading.
    close(ends[1]);
    return body();
  });
  // The parent's own write end must go before the loop, or read would never see the end of the
  // data.
  close(ends[1]);
  why->clear();
  char buffer[256];
  ssize_t n;
  while ((n = read(ends[0], buffer, sizeof buffer)) > 0) why->append(buffer, buffer + n);
  close(ends[0]);
  return status;
}

namespace {

// Writes in a single call, as the kernel demands for the id maps, and opens without creating, so a
// missing file is a failure.
bool WriteText(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// Reads errno, so call it straight after the step that failed.
std::string Failed(const std::string& step) {
  return step + ": " + std::strerror(errno);
}

// Makes the mount at `path` and every mount below it private; false (errno EINVAL when
// `path` is no mount point) when it cannot.
bool MakePrivate(const std::string& path) {
  return mount("none", path.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace

std::string EnterPrivateMountNamespace(const std::string& folder) {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNS) != 0) return Failed("unshare(CLONE_NEWNS)");
  } else {
    // Taken before unshare, because in the new user namespace the ids read as the overflow id
    // until they are mapped.
    const std::string uid = std::to_string(geteuid());
    const std::string gid = std::to_string(getegid());
    // The kernel refuses CLONE_NEWUSER to a process with several threads, so call this early in a
    // forked child.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return Failed("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    }
    // The user keeps its own ids; setgroups must be refused before a gid map is taken.
    if (!WriteText("/proc/self/setgroups", "deny")) return Failed("/proc/self/setgroups");
    // Inside id, outside id, count: "1000 1000 1" maps user 1000 to itself and nobody else.
    if (!WriteText("/proc/self/uid_map", uid + " " + uid + " 1")) {
      return Failed("/proc/self/uid_map");
    }
    if (!WriteText("/proc/self/gid_map", gid + " " + gid + " 1")) {
      return Failed("/proc/self/gid_map");
    }
  }
  // Else a mount made here would reach the namespace we came from where "/" is shared.
  if (MakePrivate("/")) return "";
  if (errno != EINVAL) return Failed("making / private");
  // "/" is no mount point: a chroot.  The folder the mounts go in is made one instead,
  // unless it is one already: bound onto itself, and then made private.
  if (MakePrivate(folder)) return "";
  if (errno != EINVAL) return Failed("making " + folder + " private");
  if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return Failed("binding " + folder + " onto itself");
  }
  // The path now leads to the new bind mount, so the call that failed with EINVAL before can
  // succeed.
  if (!MakePrivate(folder)) return Failed("making " + folder + " private");
  return "";
}

// Nonzero when leaks are found; the process goes on and may check again. In a build without the
// sanitizer, 0 means only that nothing was checked.
int LeaksFound() {
#ifdef KVTPNG32_HAVE_ASAN
  return __lsan_do_recoverable_leak_check();
#else
  return 0;
#endif
}

}  // namespace kvt::test
