// thread_setting.h: KVTPNG32_THREADS set for the module's next calls, on either platform
// (the host programs that run under Wine set it as the Linux ones do).
#ifndef KVTPNG32_TESTS_SUPPORT_THREAD_SETTING_H
#define KVTPNG32_TESTS_SUPPORT_THREAD_SETTING_H

namespace kvt::test {

// Sets the variable to `value`, or removes it when `value` is null.
void SetThreads(const char* value);

}  // namespace kvt::test

#endif
