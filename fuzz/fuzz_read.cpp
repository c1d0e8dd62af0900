// Fuzz target: the information query and the read on the same arbitrary bytes.
//
// Beyond the sanitizers it checks what every call must keep: a block only with NoError
// and a failure code otherwise; a returned block unlocked and exactly as large as its
// header says, with zero row padding; the query accepting every file the read accepts
// and giving the same header and colour table; nothing held after either call.  The read
// is made three times, the second time with the module's own path forced onto its two
// threads in batches of two rows, the third forced down libpng's path alone, and all give
// the same outcome and the same block byte for byte.
#include <cstddef>
#include <cstdint>

#include "blocks.h"
#include "dib_layout.h"
#include "fuzz_support.h"
#include "seams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvt::fuzz;
  const char* path = PathHoldingBytes(data, size);
  const kvt::test::Holdings before = kvt::test::Now();

  kvt::test::StartMeasuringMemory(false);
  HGLOBAL query = PNGGetFileInformation(path);
  const WORD query_code = PNGGetLastError();
  if (query) {
    FUZZ_CHECK(query_code == KVTPNG32_NO_ERROR, "the query returned a block with a failure code");
    CheckReturnedBlock(query, false);
  } else {
    // Every failure of the query on a file it can open is recorded as MemoryError.
    FUZZ_CHECK(query_code == KVTPNG32_MEMORY_ERROR, "the query failed with an unexpected code");
  }

  HGLOBAL read = PNGReadGraphicFile(path);
  const WORD read_code = PNGGetLastError();
  const kvt::test::MemoryUse use = kvt::test::StopMeasuringMemory();
  // A small file must not make the module hold more than the block it legally needs.
  CheckHeapUse(use, query ? kvt::test::DeclaredBlockBytes(kvt::test::HeaderOf(query)) : 0,
               "the query and the read");
  if (read) {
    FUZZ_CHECK(read_code == KVTPNG32_NO_ERROR, "the read returned a block with a failure code");
    CheckReturnedBlock(read, true);
    FUZZ_CHECK(query != nullptr, "the read accepted a file that the query refused");
    CheckQueryAgreesWithRead(query, read);
  } else {
    FUZZ_CHECK(read_code == KVTPNG32_FORMAT_ERROR || read_code == KVTPNG32_MEMORY_ERROR,
               "the read failed with an unexpected code");
    // MemoryError here means a size limit, which the query applies as well.
    if (read_code == KVTPNG32_MEMORY_ERROR) {
      FUZZ_CHECK(query == nullptr, "the read refused a size that the query accepted");
    }
  }

  kvt::ForceThreadedReads(true);
  HGLOBAL threaded = PNGReadGraphicFile(path);
  const WORD threaded_code = PNGGetLastError();
  kvt::ForceThreadedReads(false);

  kvt::ForceLibpngReads(true);
  HGLOBAL judge = PNGReadGraphicFile(path);
  const WORD judge_code = PNGGetLastError();
  kvt::ForceLibpngReads(false);
  FUZZ_CHECK(judge_code == read_code, "libpng's path gave another outcome");
  FUZZ_CHECK((judge != nullptr) == (read != nullptr), "libpng's path gave another outcome");
  if (read && judge) {
    FUZZ_CHECK(kvt::test::BlockContents(read) == kvt::test::BlockContents(judge),
               "libpng's path gave another block");
  }

  FUZZ_CHECK(threaded_code == judge_code, "the read on two threads gave another outcome");
  FUZZ_CHECK((threaded != nullptr) == (judge != nullptr),
             "the read on two threads gave another outcome");
  if (threaded && judge) {
    FUZZ_CHECK(kvt::test::BlockContents(threaded) == kvt::test::BlockContents(judge),
               "the read on two threads gave another block");
  }

  GlobalFree(query);
  GlobalFree(read);
  GlobalFree(threaded);
  GlobalFree(judge);
  CheckNothingLeft(before, "the query and the read");
  return 0;
}
