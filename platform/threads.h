// threads.h: what the platform tells a call that starts threads: the processors the
// process may run on, and the environment that may choose the number of threads.  The
// threads themselves are started and joined by RunOrderedJobs (ordered_jobs.h), whose
// platform part lives in threads_posix.cpp and threads_windows.cpp beside these.
#ifndef KVTPNG32_PLATFORM_THREADS_H
#define KVTPNG32_PLATFORM_THREADS_H

namespace kvt {

// The processors this process may run on; at least 1.
unsigned ProcessorCount();

// The value of the environment variable `name` copied into `value` (`size` bytes, null
// terminated); false when it is not set or does not fit.
bool ReadEnvironment(const char* name, char* value, unsigned size);

}  // namespace kvt

#endif
