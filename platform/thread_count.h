// thread_count.h: how many threads a piece of work may use, as the library and the tool
// both count them: the processors the process may run on, and the environment variable
// that may choose another number.  The threads themselves are started and joined by
// RunOrderedJobs (ordered_jobs.h).
//
// The tool links these files as well as the library, so that the processors it shares
// among its jobs are the ones the library's writes count.
#ifndef KVTPNG32_PLATFORM_THREAD_COUNT_H
#define KVTPNG32_PLATFORM_THREAD_COUNT_H

#include <cstddef>

namespace kvt {

// The processors this process may run on: its CPU affinity (a taskset, a container's
// cpuset), not all the machine has; at least 1.
unsigned ProcessorCount();

// The count the `length` characters at `text` spell: digits alone, any number of them
// (leading zeros included); a value above `cap` gives `cap`.  0 for anything else: no
// characters, a sign, a space, any other character, or a value of 0.
unsigned CountFromText(const char* text, size_t length, unsigned cap);

// The count the environment variable `name` holds, read as CountFromText reads it, whatever
// its length; 0 when it is unset or holds no count.  On Windows it is read from the process
// environment itself, which a host changes with SetEnvironmentVariable (the C runtime's
// getenv sees a copy made when the runtime started).
unsigned EnvironmentCount(const char* name, unsigned cap);

}  // namespace kvt

#endif
