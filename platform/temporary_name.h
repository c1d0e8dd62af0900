// temporary_name.h: the names of the save's temporary files, the same on every platform.
//
// A temporary file is called .kvtpng32-<12 letters and digits>.tmp: hidden where a leading
// dot hides, and plainly the module's to anyone who finds one.  The letters are random so
// that two saves rarely pick the same name; uniqueness itself comes from the exclusive
// create, which is retried with a fresh name on a clash.
#ifndef KVTPNG32_PLATFORM_TEMPORARY_NAME_H
#define KVTPNG32_PLATFORM_TEMPORARY_NAME_H

#include <cstddef>
#include <cstdint>

namespace kvt {

// Clashes retried before a save gives up on its folder.
constexpr int kTemporaryNameTries = 64;
// Characters in a temporary name, its terminating zero not counted.
constexpr size_t kTemporaryNameLength = 26;

// Writes a fresh name of kTemporaryNameLength characters and a terminating zero into
// `name`.  Safe from several threads at once.
void WriteTemporaryName(char* name);

// Bits that differ between processes and from one moment to the next (the clock, the
// process id).  Each platform's save defines it; WriteTemporaryName mixes in a counter
// of its own, so that two names in one clock tick still differ.
uint64_t TemporaryNameEntropy();

}  // namespace kvt

#endif
