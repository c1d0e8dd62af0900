// The module interface: constant queries, outcome texts, and the libpng frame.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "kvtpng32.h"
#include "module.h"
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
  EXPECT_EQ(PNGGetFileExtension(), extension) << "the same static text every time";
  EXPECT_EQ(PNGGetLibraryVersion(), 0x0100);
  for (DWORD reason :
       {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH}) {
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
  for (uint16_t i = 0; i < 9; ++i) {
    EXPECT_EQ(cases[i].code, i);
    EXPECT_STREQ(kvt::GetErrorText(cases[i].code), cases[i].text);
  }
  for (uint16_t unknown : {uint16_t{9}, uint16_t{100}, uint16_t{65535}}) {
    EXPECT_STREQ(kvt::GetErrorText(unknown), "Unknown error -- call 1-800-CAT-FOOD");
  }
}

// A read operation that goes as far as png_read_info: enough to exercise every exit of
// the frame with real libpng work.
struct HeaderState {
  std::string path;
  png_uint_32 width;
  int prepared;
  int finished;
};

kvt::PngOperation HeaderOperation() {
  kvt::PngOperation op{};
  op.pass = kvt::PngPass::read;
  op.open_failure = kvt::OpenError;
  op.recovery_outcome = kvt::ReadError;
  op.prepare = [](void* s) {
    ++static_cast<HeaderState*>(s)->prepared;
    return kvt::NoError;
  };
  op.open = [](void* s) { return std::fopen(static_cast<HeaderState*>(s)->path.c_str(), "rb"); };
  op.body = [](kvt::PngContext* context, void* s) {
    png_read_info(context->png, context->info);
    png_read_update_info(context->png, context->info);
    static_cast<HeaderState*>(s)->width = png_get_image_width(context->png, context->info);
    return kvt::NoError;
  };
  op.finish = [](void* s, kvt::Outcome outcome) {
    ++static_cast<HeaderState*>(s)->finished;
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
  image.samples.assign(74, 9);
  const std::vector<uint8_t> good = EncodePng(image);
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
    HeaderState state{c.create ? dir.File(c.name, c.bytes) : dir.Path(c.name), 0, 0, 0};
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
  op.open = [](void*) -> FILE* {
    ADD_FAILURE() << "opened after a refusal";
    return nullptr;
  };
  HeaderState state{dir.Path("never.png"), 0, 0, 0};
  EXPECT_EQ(kvt::RunPngOperation(op, &state), kvt::UnsupportedFunction);
  EXPECT_EQ(state.finished, 1);
  EXPECT_EQ(PNGGetLastError(), kvt::UnsupportedFunction);
}

TEST_F(Frame, FinishMayTurnSuccessIntoFailure) {
  kvt::PngOperation op = HeaderOperation();
  op.finish = [](void*, kvt::Outcome) { return kvt::WriteError; };
  PngImage image;
  image.samples = {0};
  HeaderState state{dir.File("one.png", EncodePng(image)), 0, 0, 0};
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
  image.palette = {1, 2, 3, 4, 5, 6};
  image.samples.assign(25, 1);
  const std::string path = dir.File("sweep.png", EncodePng(image));
  HeaderState state{};
  kvt::Outcome outcome = kvt::NoError;
  const uint64_t runs = kvt::test::SweepAllocations(
      [&] {
        state = HeaderState{path, 0, 0, 0};
        outcome = kvt::RunPngOperation(HeaderOperation(), &state);
      },
      [&](const kvt::test::SweepRun& run) {
        ASSERT_EQ(state.finished, 1);
        if (!run.failed) {
          EXPECT_EQ(outcome, kvt::NoError);
          return;
        }
        ASSERT_TRUE(outcome == kvt::MemoryError || outcome == kvt::ReadError)
            << run.k << ": " << outcome;
      });
  EXPECT_GE(runs, 3u) << "the pass allocates in several places";
}

// A write pass whose stream cannot take its bytes fails although every libpng call
// returned: the lost bytes show only when the stream is closed.
TEST_F(Frame, WriteThatCannotCloseIsAWriteError) {
  if (!kvt::test::FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  kvt::PngOperation op{};
  op.pass = kvt::PngPass::write;
  op.open_failure = kvt::CreateError;
  op.recovery_outcome = kvt::WriteError;
  op.open = [](void*) { return std::fopen("/dev/full", "wb"); };
  op.body = [](kvt::PngContext* context, void*) {
    png_set_IHDR(context->png, context->info, 1, 1, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(context->png, context->info);
    png_byte row[1] = {0};
    png_write_row(context->png, row);
    png_write_end(context->png, nullptr);
    return kvt::NoError;
  };
  EXPECT_EQ(kvt::RunPngOperation(op, nullptr), kvt::WriteError);
  EXPECT_EQ(kvt::LiveHeapBlocks(), 0);
}

TEST(LastError, EachThreadReadsItsOwnCode) {
  kvt::PngOperation refuse{};
  refuse.prepare = [](void*) { return kvt::TooManyBits; };
  kvt::RunPngOperation(refuse, nullptr);
  WORD seen_by_other = 0xFFFF;
  std::thread other([&seen_by_other] { seen_by_other = PNGGetLastError(); });
  other.join();
  EXPECT_EQ(seen_by_other, KVTPNG32_NO_ERROR) << "a new thread starts at 0";
  EXPECT_EQ(PNGGetLastError(), KVTPNG32_TOO_MANY_BITS);
}

}  // namespace
