// cpu_features.h: what the processor offers beyond the build's baseline, asked once.
//
// Every x86-64 has SSE2; the 32-bit Windows build is for any i686, so there the SSE2 code
// is compiled for SSE2 alone (a target pragma) and taken only where the processor says it
// has it.  SSSE3, carry-less multiplication (PCLMULQDQ), BMI2 and AVX2 are asked for on
// both.  The test seam AllowExtraInstructions(false) makes each answer no (but SSE2 on
// x86-64).
#ifndef KVTPNG32_PNG_CPU_FEATURES_H
#define KVTPNG32_PNG_CPU_FEATURES_H

// Whether SSE2 code can be compiled here, always or for a run-time choice.
#if defined(__SSE2__)
#define KVT_HAVE_SSE2_CODE 1
#define KVT_SSE2_ALWAYS 1
#elif defined(__i386__) && defined(__GNUC__)
#define KVT_HAVE_SSE2_CODE 1
#define KVT_SSE2_ALWAYS 0
#else
#define KVT_HAVE_SSE2_CODE 0
#define KVT_SSE2_ALWAYS 0
#endif

namespace kvt {

bool HaveSse2();
bool HaveSsse3();
bool HaveCarrylessMultiply();  // PCLMULQDQ, with SSE2
bool HaveBmi2();
bool HaveAvx2();

}  // namespace kvt

#endif
