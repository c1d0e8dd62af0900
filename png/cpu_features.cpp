/*
 * Each query asks the processor on its first call, keeps that answer in a function-local static
 * and consults the test seam afresh on later calls, so a change of the seam takes effect at once.
 */
#include "cpu_features.h"

#include "seams.h"

namespace kvt {

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
bool HaveSse2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2") != 0;
  }();
  // Where KVT_SSE2_ALWAYS is 1, the seam is not consulted.
  return have && (KVT_SSE2_ALWAYS || ExtraInstructionsAllowed());
}

bool HaveSsse3() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return have && ExtraInstructionsAllowed();
}

bool HaveCarrylessMultiply() {
  static const bool have = [] {
    __builtin_cpu_init();
    // Both are needed, as the CRC folding is compiled for sse2 and pclmul together.
    return __builtin_cpu_supports("sse2") && __builtin_cpu_supports("pclmul");
  }();
  return have && ExtraInstructionsAllowed();
}

bool HaveBmi2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2") != 0;
  }();
  return have && ExtraInstructionsAllowed();
}

bool HaveAvx2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have && ExtraInstructionsAllowed();
}
#else
bool HaveSse2() {
  return false;
}
bool HaveSsse3() {
  return false;
}
bool HaveCarrylessMultiply() {
  return false;
}
bool HaveBmi2() {
  return false;
}
bool HaveAvx2() {
  return false;
}
#endif

}  // namespace kvt
