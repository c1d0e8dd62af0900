// The trade-offs of the cut: the image data of every corpus kind written with several
// segment sizes and thread counts, as one part, and with several part sizes at the
// module's segment size; its wall time and its IDAT bytes against what libpng writes for
// the same rows.
//
//   kvtpng32_bench_segments [SIZE [REPEATS]]     (1024 and 3 by default)
//
// Prints one JSON object: the module's segment size, and for each kind libpng's IDAT
// bytes, the module's cut (its segment and part sizes, its parts and IDAT bytes), and for each
// segment size and thread count ("runs") and each part size on 1 and 8 threads
// ("part_runs") the fastest of REPEATS runs (milliseconds) and the IDAT bytes.  Every
// stream is checked once to unfilter to exactly libpng's rows, with libpng's filter types
// but in each part's first row.  Calls the module's internal image-data function directly
// (it links the module's static core), since the cut is no setting of the library.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baselines.h"
#include "corpus.h"
#include "dib.h"
#include "image_write.h"
#include "kvtpng32.h"
#include "png_chunks.h"
#include "test_files.h"

namespace {

using namespace kvt::bench;

constexpr size_t kSegmentSizes[] = {size_t{64} << 10,  size_t{128} << 10, size_t{256} << 10,
                                    size_t{512} << 10, size_t{1} << 20,   size_t{2} << 20,
                                    size_t{4} << 20};
constexpr unsigned kThreads[] = {1, 4, 8};
// Part sizes, each tried at the module's segment size (0: one part).
constexpr size_t kPartSizes[] = {
    0, size_t{512} << 10, size_t{1} << 20, size_t{2} << 20, size_t{4} << 20, size_t{8} << 20};
constexpr unsigned kPartThreads[] = {1, 8};

// The parts `cut` makes of `image`.
uint32_t PartsOf(const kvt::ImageRows& image, const kvt::ImageCut& cut) {
  const uint32_t part_rows = kvt::PartRows(
      image.height, (size_t{image.bit_count} * image.width + 7) / 8 + 1, cut.part_bytes);
  return (image.height - 1) / part_rows + 1;
}

// Fails unless `idat` holds libpng's rows and filter types (but in the first row of each
// part) and is cut into the parts that `cut` makes.
void CheckRows(const std::vector<uint8_t>& idat, const std::vector<uint8_t>& libpng_idat,
               const kvt::ImageRows& image, const kvt::ImageCut& cut) {
  const std::string problem =
      CompareImageData(idat, libpng_idat, image.width, image.height, image.bit_count);
  if (!problem.empty()) Fail(problem);
  if (kvt::test::PartStarts(idat).size() != PartsOf(image, cut)) {
    Fail("the image data is not cut into the parts of its cut");
  }
}

struct Written {
  double milliseconds;
  std::vector<uint8_t> idat;
};

// The image data alone, behind a PNG signature so that the chunk walker takes it apart.
Written WriteOnce(const kvt::ImageRows& rows, const std::string& path, unsigned threads,
                  const kvt::ImageCut& cut) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) Fail("cannot create " + path);
  static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  std::fwrite(kSignature, 1, sizeof kSignature, file);
  const auto start = std::chrono::steady_clock::now();
  const kvt::ImageDataResult result = kvt::WriteImageData(rows, file, threads, cut);
  const bool closed = std::fclose(file) == 0;
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (result != kvt::ImageDataResult::written || !closed) Fail("the image data failed");
  return {ms, kvt::test::JoinIdat(kvt::test::SplitChunks(kvt::test::ReadFile(path)))};
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t size = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1024;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  if (size < 1 || size > 16384 || repeats < 1) Fail("SIZE must be 1 to 16384, REPEATS at least 1");
  const std::string folder = MakeScratchFolder();
  const std::string in = folder + "/segments-in.png";
  const std::string out = folder + "/segments-out.png";

  std::printf("{\"size\": %u, \"repeats\": %d, \"chosen\": %zu, \"kinds\": {", size, repeats,
              kvt::kSegmentBytes);
  bool first_kind = true;
  for (Kind kind : kAllKinds) {
    // Their blocks are the rgb8 block again: the same photo at 8 bits.
    if (kind == Kind::rgb16 || kind == Kind::interlaced) continue;
    kvt::test::WriteFile(in, EncodeWithLibpng(MakeImage(kind, size)));
    HGLOBAL block = PNGReadGraphicFile(in.c_str());
    if (!block) Fail("the module cannot read the corpus file");
    auto* bytes = static_cast<uint8_t*>(GlobalLock(block));
    BITMAPINFOHEADER header;
    std::memcpy(&header, bytes, sizeof header);
    std::vector<uint8_t> palette(768, 0);
    for (uint32_t i = 0; i < header.biClrUsed; ++i) {
      const uint8_t* quad = bytes + header.biSize + 4 * i;
      palette[3 * i] = quad[2], palette[3 * i + 1] = quad[1], palette[3 * i + 2] = quad[0];
    }
    PixelArea area;
    ShapePixelArea(area, kind, size, bytes + header.biSize + 4 * header.biClrUsed);
    if (!IdealWrite(out, area, palette.data())) Fail("libpng cannot write");
    const std::vector<uint8_t> libpng_idat =
        kvt::test::JoinIdat(kvt::test::SplitChunks(kvt::test::ReadFile(out)));

    uint8_t** row_pointers = kvt::CreateRowPointers(bytes);
    const kvt::ImageRows rows{row_pointers, header.biWidth > 0 ? uint32_t(header.biWidth) : 0,
                              uint32_t(header.biHeight), header.biBitCount};
    // The fastest of `repeats` writes, its stream checked once.
    auto best_of = [&](unsigned threads, const kvt::ImageCut& cut) {
      Written best = WriteOnce(rows, out, threads, cut);
      CheckRows(best.idat, libpng_idat, rows, cut);
      for (int r = 1; r < repeats; ++r) {
        const Written again = WriteOnce(rows, out, threads, cut);
        if (again.milliseconds < best.milliseconds) best.milliseconds = again.milliseconds;
      }
      return best;
    };
    const kvt::ImageCut chosen = kvt::CutFor(rows);
    const Written module = WriteOnce(rows, out, 8, chosen);
    CheckRows(module.idat, libpng_idat, rows, chosen);
    std::printf(
        "%s\n  \"%s\": {\"libpng_idat_bytes\": %zu, \"segment\": %zu, \"part\": %zu, "
        "\"parts\": %u, \"idat_bytes\": %zu, \"runs\": [",
        first_kind ? "" : ",", KindName(kind), libpng_idat.size(), chosen.segment_bytes,
        chosen.part_bytes, PartsOf(rows, chosen), module.idat.size());
    first_kind = false;
    bool first_run = true;
    for (size_t segment : kSegmentSizes) {
      for (unsigned threads : kThreads) {
        const Written best = best_of(threads, {segment, 0});
        std::printf(
            "%s\n    {\"segment\": %zu, \"threads\": %u, \"ms\": %.3f, \"idat_bytes\": %zu}",
            first_run ? "" : ",", segment, threads, best.milliseconds, best.idat.size());
        std::fflush(stdout);
        first_run = false;
      }
    }
    std::printf("], \"part_runs\": [");
    first_run = true;
    for (size_t part : kPartSizes) {
      for (unsigned threads : kPartThreads) {
        const Written best = best_of(threads, {chosen.segment_bytes, part});
        std::printf(
            "%s\n    {\"part\": %zu, \"parts\": %u, \"threads\": %u, \"ms\": %.3f, "
            "\"idat_bytes\": %zu}",
            first_run ? "" : ",", part, PartsOf(rows, {chosen.segment_bytes, part}), threads,
            best.milliseconds, best.idat.size());
        std::fflush(stdout);
        first_run = false;
      }
    }
    std::printf("]}");
    kvt::FreeRowPointers(row_pointers);
    GlobalUnlock(block);
    GlobalFree(block);
  }
  std::printf("\n}}\n");
  std::remove(in.c_str());
  std::remove(out.c_str());
  if (!KeepsScratchFolder()) std::remove(folder.c_str());
  return 0;
}
