// The module interface: constant queries, outcome texts, and the libpng frame.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>

#include "error_text.h"
#include "frame.h"
#include "kvtpng32.h"
#include "png_builder.h"
#include "seams.h"
#include "sweep.h"
#include "test_files.h"

namespace {

using kvt::test::EncodePng;
using kvt::test::PngImage;

TEST(Entry, ConstantQueries) {
  const char* extension = PNGGetFileExtension();
  EXPECT_STREQ(extension, "PNG");
  // Compares addresses, not characters: the pointer from the first call must come back from the
  // second, so a host may keep it without copying the text.
  EXPECT_EQ(PNGGetFileExtension(), extension) << "the same static text every time";
  EXPECT_EQ(PNGGetLibraryVersion(), 0x0100);
  for (DWORD reason : std::initializer_list<DWORD>{DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH,
                                                   DLL_THREAD_DETACH, DLL_PROCESS_DETACH}) {
    EXPECT_EQ(DllEntryPoint(nullptr, reason, nullptr), TRUE);
  }
}

TEST(Outcomes, CodesAndTexts) {
  const struct {
    uint16_t code;
    const char* text;
  } cases[] = {{KVTPNG32_NO_ERROR, "No error"},
               {KVTPNG32_OPEN_ERROR, "Error opening the file"},
               {KVTPNG32_FORMAT_ERROR, "Corrupted or badly formed file"},
               {KVTPNG32_READ_ERROR, "Error reading the file"},
               {KVTPNG32_MEMORY_ERROR, "Error allocating memory"},
               {KVTPNG32_UNSUPPORTED_FUNCTION, "Unsupported function"},
               {KVTPNG32_CREATE_ERROR, "Error creating the file"},
               {KVTPNG32_WRITE_ERROR, "Error writing the file"},
               {KVTPNG32_TOO_MANY_BITS, "Too many bits for the destination"}};
  // The index doubles as the expected code, so the table order pins the public numbers 0 to 8;
  // inserting or reordering a row fails here even if the texts still match.
  for (uint16_t i = 0; i < 9; ++i) {
    EXPECT_EQ(cases[i].code, i);
    EXPECT_STREQ(kvt::GetErrorText(cases[i].code), cases[i].text);
  }
  // 9 is the first value past the table and 65535 the largest a uint16_t holds, so both edges of
  // the unknown range get the fallback text.
  for (uint16_t unknown : {uint16_t{9}, uint16_t{100}, uint16_t{65535}}) {
    EXPECT_STREQ(kvt::GetErrorText(unknown), "Unknown error -- call 1-800-CAT-FOOD");
  }
}

// A read operation that goes as far as png_read_info: enough to exercise every exit of
// the frame with real libpng work.  It owns its stream, as the module's operations do.
struct HeaderState {
  std::string path;
  FILE* stream = nullptr;
  png_uint_32 width = 0;
  int prepared = 0;
  int finished = 0;
};

// Builds the operation that most Frame tests run as it is or copy with one callback replaced. The
// callbacks capture nothing and reach their HeaderState through the void pointer, so the caller
// must pass the address of a live one.
kvt::PngOperation HeaderOperation() {
  kvt::PngOperation op{};
  op.pass = kvt::PngPass::read;
  // The body below returns only NoError, so a ReadError seen by the tests comes from this field,
  // after libpng has given up on the data.
  op.recovery_outcome = kvt::ReadError;
  op.prepare = [](void* s) {
    auto* state = static_cast<HeaderState*>(s);
    ++state->prepared;
    state->stream = std::fopen(state->path.c_str(), "rb");
    return state->stream ? kvt::NoError : kvt::OpenError;
  };
  op.body = [](kvt::PngContext* context, void* s) {
    auto* state = static_cast<HeaderState*>(s);
    png_init_io(context->png, state->stream);
    png_read_info(context->png, context->info);
    png_read_update_info(context->png, context->info);
    state->width = png_get_image_width(context->png, context->info);
    return kvt::NoError;
  };
  op.finish = [](void* s, kvt::Outcome outcome) {
    auto* state = static_cast<HeaderState*>(s);
    ++state->finished;
    // Finish also runs when prepare could not open the file or refused, so the stream may be null
    // here, and fclose must not be given a null pointer.
    if (state->stream) std::fclose(state->stream);
    state->stream = nullptr;
    return outcome;
  };
  return op;
}

class Frame : public testing::Test {
 protected:
  kvt::test::TempDir dir;
};

TEST_F(Frame, EveryExitRunsFinishAndRecordsTheOutcome) {
  PngImage image;
  image.width = 37;
  image.height = 2;
  // One sample for each pixel: 37 * 2 = 74.
  image.samples.assign(74, 9);
  const std::vector<uint8_t> good = EncodePng(image);
  // 20 bytes hold the 8-byte signature, the 8-byte IHDR length and type, and only the 4 width
  // bytes, so reading stops inside the first chunk.
  std::vector<uint8_t> truncated(good.begin(), good.begin() + 20);

  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool create;
    kvt::Outcome expected;
  } cases[] = {{"good.png", good, true, kvt::NoError},
               {"text.png", {'h', 'e', 'l', 'l', 'o'}, true, kvt::ReadError},
               {"truncated.png", truncated, true, kvt::ReadError},
               {"missing.png", {}, false, kvt::OpenError}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderState state{c.create ? dir.File(c.name, c.bytes) : dir.Path(c.name)};
    // Counted after the input file has been written and before the run, so a difference afterwards
    // can only come from the operation.
    const int descriptors = kvt::test::OpenDescriptorCount();
    EXPECT_EQ(kvt::RunPngOperation(HeaderOperation(), &state), c.expected);
    EXPECT_EQ(PNGGetLastError(), c.expected);
    EXPECT_EQ(state.prepared, 1);
    EXPECT_EQ(state.finished, 1);
    EXPECT_EQ(kvt::test::OpenDescriptorCount(), descriptors) << "the stream is closed";
    EXPECT_EQ(kvt::LiveHeapBlocks(), 0) << "libpng's memory is released";
    if (c.expected == kvt::NoError) {
      EXPECT_EQ(state.width, 37u);
    }
  }
}

TEST_F(Frame, PrepareRefusalTouchesNothing) {
  kvt::PngOperation op = HeaderOperation();
  op.prepare = [](void*) { return kvt::UnsupportedFunction; };
  op.body = [](kvt::PngContext*, void*) {
    ADD_FAILURE() << "ran after a refusal";
    return kvt::NoError;
  };
  HeaderState state{dir.Path("never.png")};
  EXPECT_EQ(kvt::RunPngOperation(op, &state), kvt::UnsupportedFunction);
  // Prepare opened nothing, yet finish still runs exactly once; cleanup must therefore cope with a
  // state that was never set up.
  EXPECT_EQ(state.finished, 1);
  EXPECT_EQ(PNGGetLastError(), kvt::UnsupportedFunction);
}

TEST_F(Frame, FinishMayTurnSuccessIntoFailure) {
  kvt::PngOperation op = HeaderOperation();
  // The body succeeds, so the WriteError expected below can only be finish's return value, which
  // both the caller and the last error must see.
  op.finish = [](void*, kvt::Outcome) { return kvt::WriteError; };
  PngImage image;
  image.samples = {0};
  HeaderState state{dir.File("one.png", EncodePng(image))};
  EXPECT_EQ(kvt::RunPngOperation(op, &state), kvt::WriteError);
  EXPECT_EQ(PNGGetLastError(), kvt::WriteError);
}

// Failing each allocation in turn reaches every allocation point of the pass, including
// those inside libpng and zlib; each must end in the memory outcome or the recovery
// outcome with everything released.
TEST_F(Frame, AllocationFailureSweepReleasesEverything) {
  PngImage image;
  image.width = 5;
  image.height = 5;
  image.color_type = kvt::test::kPalette;
  // Two RGB entries; the samples are all index 1 and so pick the second, (4, 5, 6).
  image.palette = {1, 2, 3, 4, 5, 6};
  image.samples.assign(25, 1);
  const std::string path = dir.File("sweep.png", EncodePng(image));
  HeaderState state{};
  kvt::Outcome outcome = kvt::NoError;
  const uint64_t runs = kvt::test::SweepAllocations(
      [&] {
        // A fresh state for each run keeps the counters from adding up; otherwise finished would
        // be 2 on the second run and the check below would fail.
        state = HeaderState{path};
        outcome = kvt::RunPngOperation(HeaderOperation(), &state);
      },
      [&](const kvt::test::SweepRun& run) {
        ASSERT_EQ(state.finished, 1);
        // No allocation was made to fail in this run, so the operation has to succeed as usual.
        if (!run.reached) {
          EXPECT_EQ(outcome, kvt::NoError);
          return;
        }
        ASSERT_TRUE(outcome == kvt::MemoryError || outcome == kvt::ReadError)
            << run.k << ": " << outcome;
      });
  // Guards against a sweep that passes because it hardly failed anything.
  EXPECT_GE(runs, 3u) << "the pass allocates in several places";
}

TEST(LastError, EachThreadReadsItsOwnCode) {
  // The body stays unset and the state is null: prepare refuses before a body is needed, and
  // neither callback looks at its pointer.
  kvt::PngOperation refuse{};
  refuse.prepare = [](void*) { return kvt::TooManyBits; };
  refuse.finish = [](void*, kvt::Outcome outcome) { return outcome; };
  kvt::RunPngOperation(refuse, nullptr);
  // Starts at a value that is not the expected 0, so the check cannot pass unless the thread
  // really stored its result.
  WORD seen_by_other = 0xFFFF;
  std::thread other([&seen_by_other] { seen_by_other = PNGGetLastError(); });
  other.join();
  EXPECT_EQ(seen_by_other, KVTPNG32_NO_ERROR) << "a new thread starts at 0";
  EXPECT_EQ(PNGGetLastError(), KVTPNG32_TOO_MANY_BITS);
}

}  // namespace
