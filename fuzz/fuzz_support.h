// fuzz_support.h: what the fuzz targets share: inputs turned into files, and the checks
// that every block the module returns and every call's bookkeeping must pass.
//
// A failed check prints what failed and aborts, which libFuzzer reports as a crash and
// the replay driver as a failing test.
#ifndef KVTPNG32_FUZZ_FUZZ_SUPPORT_H
#define KVTPNG32_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "blocks.h"
#include "holdings.h"
#include "kvtpng32.h"
#include "process.h"
#include "test_files.h"

namespace kvt::fuzz {

[[noreturn]] void Fail(const char* file, int line, const std::string& what);

#define FUZZ_CHECK(condition, what)                                \
  do {                                                             \
    if (!(condition)) ::kvt::fuzz::Fail(__FILE__, __LINE__, what); \
  } while (0)

// A path whose file holds exactly `size` bytes of `data`: one memory-backed file
// (memfd), rewritten for each input, named through /proc/self/fd.  Falls back to a
// temporary file where memfd is not available.
const char* PathHoldingBytes(const uint8_t* data, size_t size);

// A private, empty folder for written files, on a memory-backed file system where there
// is one.  Created once per process and removed at exit.
const std::string& ScratchFolder();

// What a call may leave behind: nothing.  `before` is kvt::test::Now() ahead of the call.
void CheckNothingLeft(const kvt::test::Holdings& before, const char* operation);

// The header of a block as the module makes it, checked field by field: a returned
// block is unlocked, its size is what its header says, and (full blocks) every row's
// bytes past its last pixel are zero.  Returns the header.
BITMAPINFOHEADER CheckReturnedBlock(HGLOBAL block, bool full_block);

// The header (but biSizeImage) and the colour table of a header-only block equal those
// of a full block of the same file.
void CheckQueryAgreesWithRead(HGLOBAL query, HGLOBAL read);

// Beside the block that a file legally needs (0 when none), a call may allocate no more
// than libpng's working set: row buffers for 65,535 pixels, zlib's state, the stream.
// Checks the heap use measured by kvt::test::StartMeasuringMemory(false) and
// StopMeasuringMemory (nothing where those measure nothing).
constexpr uint64_t kWorkingSetBytes = 8u << 20;
void CheckHeapUse(const kvt::test::MemoryUse& use, uint64_t legal_block, const char* operation);

// The code recorded by the last call is `expected`.
void CheckLastError(WORD expected, const char* operation);

}  // namespace kvt::fuzz

#endif
