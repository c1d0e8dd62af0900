// process.h: what a test needs of its own process: a child to run risky work in, and the
// memory figures around a call (the sanitizer's allocator hooks where there are some).
#ifndef KVTPNG32_TESTS_SUPPORT_PROCESS_H
#define KVTPNG32_TESTS_SUPPORT_PROCESS_H

#include <cstdint>
#include <functional>
#include <string>

namespace kvt::test {

// Runs `body` in a forked process and returns its exit status (or 128 + signal, or -1
// when no child could be made).  The body writes its findings to stderr and returns 0
// when all is well; a child's limits, signal dispositions and user stay with it.  With
// `unprivileged` the child gives up root first (root may write where others may not) and
// exits with kNoUnprivilegedUser when it cannot.
constexpr int kNoUnprivilegedUser = 77;
int RunInChild(const std::function<int()>& body, bool unprivileged = false);

// The user and group a child takes with `unprivileged`.
constexpr unsigned kNobody = 65534;

// Runs `setup` and then `body` in one forked process, as RunInChild does.  When `setup`
// cannot give the child what the body needs, it returns why; the body does not run, the
// reason comes back in `*why` (for the test to skip with) and the status is kNoSetup.
constexpr int kNoSetup = 76;
int RunInChild(const std::function<std::string()>& setup, const std::function<int()>& body,
               std::string* why);

// Gives the calling process a mount namespace of its own, whose mounts at or below
// `folder` no other process sees and which go with it: root's own; another user's inside
// a user namespace of its own, where it keeps its ids and may mount.  For a child with one
// thread (the kernel refuses a user namespace to a process with more, or to one in a
// chroot).  Where "/" is no mount point (a chroot), `folder` is bound onto itself first
// unless it is a mount point already; where the mount holding it passes new mounts on to
// other namespaces, that bind reaches them too (RemoveFolder takes it away).  Returns why
// it could not, or the empty text.
std::string EnterPrivateMountNamespace(const std::string& folder);

// Bytes of heap in use by the whole process (the sanitizer's count where there is one).
uint64_t HeapBytesInUse();
// Resident memory of the process, in bytes.
uint64_t ResidentBytes();
// Whether the sanitizer's allocator runs this process.  It keeps freed memory in a
// quarantine of up to 256 MB and writes a shadow byte for every eight bytes of a new
// block, so resident memory then says little about what the module holds.
bool UnderSanitizerAllocator();
// Whether valgrind runs this process, whose own memory use then shows in the resident set.
bool UnderValgrind();

// Heap and resident memory around a call: the largest single allocation, the peak of
// heap bytes in use above the start, and (when asked for) the growth of the resident
// set's high-water mark.  Allocation figures need the sanitizer's allocator hooks;
// without them `measured` is false.
struct MemoryUse {
  bool measured = false;
  uint64_t largest_allocation = 0;
  uint64_t peak_heap_growth = 0;
  uint64_t peak_resident_growth = 0;
};
void StartMeasuringMemory(bool resident = true);
MemoryUse StopMeasuringMemory();

// Leaks found by LeakSanitizer since the last check; 0 where there is no LeakSanitizer.
int LeaksFound();

}  // namespace kvt::test

#endif
