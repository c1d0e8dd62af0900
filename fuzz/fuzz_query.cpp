// Fuzz target: the information query alone on arbitrary bytes.  Faster than the read
// target, so it goes deeper into the chunks ahead of the image data.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvt::fuzz;
  const char* path = PathHoldingBytes(data, size);
  const kvt::test::Holdings before = kvt::test::Now();

  kvt::test::StartMeasuringMemory(false);
  HGLOBAL query = PNGGetFileInformation(path);
  const WORD code = PNGGetLastError();
  const kvt::test::MemoryUse use = kvt::test::StopMeasuringMemory();
  CheckHeapUse(use, 0, "the query");
  if (query) {
    FUZZ_CHECK(code == KVTPNG32_NO_ERROR, "the query returned a block with a failure code");
    CheckReturnedBlock(query, false);
  } else {
    FUZZ_CHECK(code == KVTPNG32_MEMORY_ERROR, "the query failed with an unexpected code");
  }
  GlobalFree(query);
  CheckNothingLeft(before, "the query");
  return 0;
}
