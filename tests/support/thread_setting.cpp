/*
 * Changes KVTPNG32_THREADS in the process's environment; SetEnvironmentVariableA takes null as
 * removal, while setenv needs unsetenv beside it.
 */
#include "thread_setting.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace kvt::test {

void SetThreads(const char* value) {
#ifdef _WIN32
  SetEnvironmentVariableA("KVTPNG32_THREADS", value);
#else
  if (value) {
    setenv("KVTPNG32_THREADS", value, 1);
  } else {
    unsetenv("KVTPNG32_THREADS");
  }
#endif
}

}  // namespace kvt::test
