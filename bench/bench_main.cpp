// The module's read, query and write against libpng used directly, zlib alone and
// libspng, on the same files.  Rows are named operation/contender/kind/size, e.g.
// read/module/rgb8/1024.  The module's read is read/module on one thread
// (KVTPNG32_THREADS=1) and read/module-all with the variable unset; its reads of its own
// files (written from its block, in independent parts) read/own-module-N with N threads
// or own-module-all, against libpng's read of the same file, read/own-ideal; its writes are
// write/module-N/... with N threads or module-all (a thread a core).  Every contender
// is checked once, before its first timed run, to give the module's pixels (for the
// write: libpng's image data, and libpng's very bytes for an image of one segment); a
// contender that fails its check is reported as an error, never timed.  The writes are
// timed by the clock on the wall, since their work is spread over threads, and so is
// read/module-all.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "baselines.h"
#include "corpus.h"
#include "image_write.h"  // the segment size alone: the module is used through its exports
#include "kvtpng32.h"
#include "png_chunks.h"
#include "test_files.h"

namespace kvt::bench {
namespace {

constexpr uint32_t kSizes[] = {256, 1024, 4096};
constexpr uint32_t kQueryOnlySize = 8192;  // the query's flatness, on the rgb8 kind
// KVTPNG32_THREADS of the write rows and of the reads of the module's own files; "" leaves
// it unset.
constexpr const char* kWriteThreads[] = {"1", "2", "4", "8", ""};

std::string& ScratchFolder() {
  static std::string folder = MakeScratchFolder();
  return folder;
}

// One corpus file and what the checks compare against.
struct Case {
  Kind kind;
  uint32_t size;
  std::string path;
  std::vector<uint8_t> idat;
  uint64_t filtered_bytes = 0;          // of the corpus file
  uint64_t written_filtered_bytes = 0;  // of the file the module writes of its block
  uint64_t pixel_bytes = 0;
  std::vector<uint8_t> palette;  // 768 bytes: the colour table the write is given
  bool prepared = false;
  // The module's block (kept for the write), or null when the module cannot read yet.
  HGLOBAL module_block = nullptr;
  // The pixels everything is checked against: the module's, or the ideal's while the
  // module cannot read (then only the baselines are checked against each other).
  std::vector<uint8_t> reference;
  PixelArea reference_area;
  std::string module_problem;
  std::map<std::string, std::string> checked;  // contender -> "" when it passed
  double idat_ratio = 0;                       // the module's IDAT bytes over libpng's
  std::string own_path;  // the file the module writes of its block, once written
};

std::map<std::pair<Kind, uint32_t>, std::unique_ptr<Case>>& Cases() {
  static std::map<std::pair<Kind, uint32_t>, std::unique_ptr<Case>> cases;
  return cases;
}

// Destination buffers shared by all rows of one size, allocated and touched once, so
// that the baselines decode into memory that is already mapped.
uint8_t* SharedBuffer(const char* purpose, uint64_t bytes) {
  static std::map<std::string, std::vector<uint8_t>> buffers;
  std::vector<uint8_t>& buffer = buffers[purpose];
  if (buffer.size() < bytes) buffer.assign(bytes, 1);
  return buffer.data();
}

std::vector<uint8_t> TablePalette(Kind kind, const Image& image) {
  std::vector<uint8_t> palette(768, 0);
  if (kind == Kind::indexed8) {
    palette = image.palette;
  } else if (kind == Kind::mono1) {
    std::memset(&palette[3], 0xFF, 3);
  } else if (kind == Kind::grey8) {
    for (unsigned i = 0; i < 256; ++i) std::memset(&palette[3 * i], static_cast<int>(i), 3);
  }
  palette.resize(768);
  return palette;
}

std::string AdoptModuleBlock(Case& c) {
  HGLOBAL block = PNGReadGraphicFile(c.path.c_str());
  if (!block) {
    return "the module's read gives null, outcome " + std::to_string(PNGGetLastError());
  }
  auto* bytes = static_cast<uint8_t*>(GlobalLock(block));
  BITMAPINFOHEADER header;
  std::memcpy(&header, bytes, sizeof header);
  if (header.biWidth != static_cast<LONG>(c.size) || header.biHeight != static_cast<LONG>(c.size) ||
      header.biBitCount != DibBitCountOf(c.kind)) {
    GlobalUnlock(block);
    GlobalFree(block);
    return "the module's block has an unexpected header";
  }
  const uint8_t* pixels = bytes + header.biSize + 4 * header.biClrUsed;
  c.reference.assign(pixels, pixels + c.pixel_bytes);
  for (uint32_t i = 0; i < header.biClrUsed; ++i) {
    const uint8_t* quad = bytes + header.biSize + 4 * i;
    c.palette[3 * i] = quad[2], c.palette[3 * i + 1] = quad[1], c.palette[3 * i + 2] = quad[0];
  }
  GlobalUnlock(block);
  c.module_block = block;
  return "";
}

Case& Prepare(Kind kind, uint32_t size, bool with_pixels) {
  std::unique_ptr<Case>& slot = Cases()[{kind, size}];
  if (!slot) {
    slot = std::make_unique<Case>();
    Case& c = *slot;
    c.kind = kind;
    c.size = size;
    c.path = ScratchFolder() + "/" + KindName(kind) + "-" + std::to_string(size) + ".png";
    const Image image = MakeImage(kind, size);
    const std::vector<uint8_t> png = EncodeWithLibpng(image);
    kvt::test::WriteFile(c.path, png);
    c.idat = kvt::test::JoinIdat(kvt::test::SplitChunks(png));
    c.filtered_bytes = FilteredImageBytes(LayoutOf(kind), size, size);
    c.written_filtered_bytes = (uint64_t{DibBitCountOf(kind)} * size + 7) / 8 * size + size;
    c.palette = TablePalette(kind, image);
    ShapePixelArea(c.reference_area, kind, size, nullptr);
    c.pixel_bytes = c.reference_area.stride * size;
  }
  Case& c = *slot;
  if (with_pixels && !c.prepared) {
    c.prepared = true;
    c.module_problem = AdoptModuleBlock(c);
    if (!c.module_problem.empty()) {
      c.reference.assign(c.pixel_bytes, 0);
      ShapePixelArea(c.reference_area, kind, size, c.reference.data());
      if (!IdealRead(c.path, c.reference_area)) Fail("libpng cannot read " + c.path);
    }
    ShapePixelArea(c.reference_area, kind, size, c.reference.data());
  }
  return c;
}

// Runs `check` the first time a contender meets a case; returns the problem, if any.
template <typename Check>
const std::string& CheckOnce(Case& c, const std::string& contender, Check check) {
  auto found = c.checked.find(contender);
  if (found == c.checked.end()) found = c.checked.emplace(contender, check()).first;
  return found->second;
}

bool Stop(benchmark::State& state, const std::string& problem) {
  if (problem.empty()) return false;
  state.SkipWithError(problem.c_str());
  for (auto _ : state) {
  }
  return true;
}

// --- read -------------------------------------------------------------------------------

// `threads` is KVTPNG32_THREADS; "" leaves it unset.
void ReadModule(benchmark::State& state, Kind kind, uint32_t size, const char* threads) {
  Case& c = Prepare(kind, size, true);
  if (Stop(state, c.module_problem)) return;
  const kvt::test::ScopedEnvironment variable("KVTPNG32_THREADS", *threads ? threads : nullptr);
  for (auto _ : state) {
    HGLOBAL block = PNGReadGraphicFile(c.path.c_str());
    if (!block) {
      state.SkipWithError("the module's read failed");
      break;
    }
    GlobalFree(block);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.pixel_bytes));
}

// The module's own file of the case: its block written by the module (in parts, where it
// is large enough), once; "" when the write fails.
const std::string& OwnFile(Case& c) {
  if (c.own_path.empty() && c.module_block) {
    const std::string path =
        ScratchFolder() + "/own-" + KindName(c.kind) + "-" + std::to_string(c.size) + ".png";
    if (PNGWriteGraphicFile(path.c_str(), c.module_block)) c.own_path = path;
  }
  return c.own_path;
}

// The module's read of its own file, with KVTPNG32_THREADS at `threads` ("" unset), timed
// on the wall; checked once to give the block it was written from.
void ReadOwnModule(benchmark::State& state, Kind kind, uint32_t size, const char* threads) {
  Case& c = Prepare(kind, size, true);
  if (Stop(state, c.module_problem)) return;
  const std::string& path = OwnFile(c);
  const kvt::test::ScopedEnvironment variable("KVTPNG32_THREADS", *threads ? threads : nullptr);
  const std::string& problem = CheckOnce(c, std::string("own") + threads, [&] {
    if (path.empty()) return std::string("the module cannot write its block");
    HGLOBAL block = PNGReadGraphicFile(path.c_str());
    if (!block)
      return "the module's read of its own file fails, outcome " +
             std::to_string(PNGGetLastError());
    auto* bytes = static_cast<const uint8_t*>(GlobalLock(block));
    BITMAPINFOHEADER header;
    std::memcpy(&header, bytes, sizeof header);
    const bool same = std::memcmp(bytes + header.biSize + 4 * header.biClrUsed, c.reference.data(),
                                  c.pixel_bytes) == 0;
    GlobalUnlock(block);
    GlobalFree(block);
    return same ? std::string() : std::string("the module reads its own file to other pixels");
  });
  if (Stop(state, problem)) return;
  for (auto _ : state) {
    HGLOBAL block = PNGReadGraphicFile(path.c_str());
    if (!block) {
      state.SkipWithError("the module's read failed");
      break;
    }
    GlobalFree(block);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.pixel_bytes));
}

// libpng reading the module's own file into a buffer that exists already.
void ReadOwnIdeal(benchmark::State& state, Kind kind, uint32_t size) {
  Case& c = Prepare(kind, size, true);
  if (Stop(state, c.module_problem)) return;
  const std::string& path = OwnFile(c);
  PixelArea area;
  ShapePixelArea(area, kind, size, SharedBuffer("ideal", c.pixel_bytes));
  const std::string& problem = CheckOnce(c, "own_ideal", [&] {
    if (path.empty()) return std::string("the module cannot write its block");
    if (!IdealRead(path, area)) return std::string("libpng fails");
    return SamePixels(c.reference_area, area, false)
               ? std::string()
               : std::string("libpng reads the module's file to other pixels");
  });
  if (Stop(state, problem)) return;
  for (auto _ : state) {
    if (!IdealRead(path, area)) state.SkipWithError("libpng fails");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.pixel_bytes));
}

void ReadIdeal(benchmark::State& state, Kind kind, uint32_t size, bool fresh_block) {
  Case& c = Prepare(kind, size, true);
  PixelArea area;
  ShapePixelArea(area, kind, size, SharedBuffer("ideal", c.pixel_bytes));
  const std::string& problem = CheckOnce(c, "ideal", [&] {
    if (!IdealRead(c.path, area)) return std::string("libpng fails");
    return SamePixels(c.reference_area, area, false) ? std::string()
                                                     : std::string("libpng's pixels differ");
  });
  if (Stop(state, problem)) return;
  for (auto _ : state) {
    if (fresh_block) {
      // What a reader that hands out a new block pays on top: fresh zeroed pages.
      auto* pixels = static_cast<uint8_t*>(std::calloc(1, c.pixel_bytes));
      ShapePixelArea(area, kind, size, pixels);
      const bool ok = IdealRead(c.path, area);
      std::free(pixels);
      if (!ok) state.SkipWithError("libpng fails");
    } else if (!IdealRead(c.path, area)) {
      state.SkipWithError("libpng fails");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.pixel_bytes));
}

void ReadFloor(benchmark::State& state, Kind kind, uint32_t size) {
  Case& c = Prepare(kind, size, true);
  uint8_t* out = SharedBuffer("floor", c.filtered_bytes);
  const std::string& problem = CheckOnce(c, "floor", [&] {
    if (FloorInflate(c.idat, out, c.filtered_bytes) != c.filtered_bytes) {
      return std::string("zlib gives the wrong amount of image data");
    }
    std::vector<uint8_t> pixels(c.pixel_bytes, 0);
    PixelArea area;
    ShapePixelArea(area, kind, size, pixels.data());
    FloorToPixelArea(out, kind, area);
    return SamePixels(c.reference_area, area, false)
               ? std::string()
               : std::string("the inflated data, unfiltered, differs");
  });
  if (Stop(state, problem)) return;
  for (auto _ : state) {
    if (FloorInflate(c.idat, out, c.filtered_bytes) != c.filtered_bytes) {
      state.SkipWithError("zlib fails");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.pixel_bytes));
}

// libdeflate's whole-buffer decompression of the same image data: the floor with the
// decompressor the module might switch to.
void ReadFloorLibdeflate(benchmark::State& state, Kind kind, uint32_t size) {
  Case& c = Prepare(kind, size, true);
  uint8_t* out = SharedBuffer("floor", c.filtered_bytes);
  const std::string& problem = CheckOnce(c, "floor_libdeflate", [&] {
    if (!HaveLibdeflate()) return std::string("built without libdeflate");
    std::vector<uint8_t> expected(c.filtered_bytes);
    if (FloorInflate(c.idat, expected.data(), c.filtered_bytes) != c.filtered_bytes ||
        LibdeflateInflate(c.idat, out, c.filtered_bytes) != c.filtered_bytes ||
        std::memcmp(out, expected.data(), c.filtered_bytes) != 0) {
      return std::string("libdeflate's image data differs from zlib's");
    }
    return std::string();
  });
  if (Stop(state, problem)) return;
  for (auto _ : state) {
    if (LibdeflateInflate(c.idat, out, c.filtered_bytes) != c.filtered_bytes) {
      state.SkipWithError("libdeflate fails");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.pixel_bytes));
}

void ReadSpng(benchmark::State& state, Kind kind, uint32_t size) {
  Case& c = Prepare(kind, size, true);
  PixelArea area;
  ShapePixelArea(area, kind, size, SharedBuffer("spng", c.pixel_bytes));
  std::vector<uint8_t> scratch;
  const std::string& problem = CheckOnce(c, "spng", [&] {
    if (!HaveSpng()) return std::string("built without libspng");
    if (!SpngRead(c.path, kind, area, scratch)) return std::string("libspng fails");
    return SamePixels(c.reference_area, area, true) ? std::string()
                                                    : std::string("libspng's pixels differ");
  });
  if (Stop(state, problem)) return;
  for (auto _ : state) {
    if (!SpngRead(c.path, kind, area, scratch)) state.SkipWithError("libspng fails");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.pixel_bytes));
}

// --- query ------------------------------------------------------------------------------

unsigned DibBitsOfDepth(unsigned depth) {
  return depth == 1 ? 1 : depth <= 4 ? 4 : depth <= 8 ? 8 : 24;
}

void QueryModule(benchmark::State& state, Kind kind, uint32_t size) {
  Case& c = Prepare(kind, size, false);
  const std::string& problem = CheckOnce(c, "query", [&] {
    QueriedHeader header{};
    if (!IdealQuery(c.path, header)) return std::string("libpng fails");
    HGLOBAL block = PNGGetFileInformation(c.path.c_str());
    if (!block) {
      return "the module's query gives null, outcome " + std::to_string(PNGGetLastError());
    }
    BITMAPINFOHEADER got;
    std::memcpy(&got, GlobalLock(block), sizeof got);
    GlobalUnlock(block);
    GlobalFree(block);
    const bool same = got.biWidth == static_cast<LONG>(header.width) &&
                      got.biHeight == static_cast<LONG>(header.height) &&
                      got.biBitCount == DibBitsOfDepth(header.pixel_depth);
    return same ? std::string() : std::string("the module's header differs from libpng's");
  });
  if (Stop(state, problem)) return;
  for (auto _ : state) {
    HGLOBAL block = PNGGetFileInformation(c.path.c_str());
    if (!block) {
      state.SkipWithError("the module's query failed");
      break;
    }
    GlobalFree(block);
  }
}

void QueryIdeal(benchmark::State& state, Kind kind, uint32_t size) {
  Case& c = Prepare(kind, size, false);
  QueriedHeader header{};
  if (Stop(state, IdealQuery(c.path, header) && header.width == size ? "" : "libpng fails")) {
    return;
  }
  for (auto _ : state) {
    if (!IdealQuery(c.path, header)) state.SkipWithError("libpng fails");
  }
}

// --- write ------------------------------------------------------------------------------

std::string OutputPath(const Case& c, const char* contender) {
  return ScratchFolder() + "/out-" + contender + "-" + KindName(c.kind) + "-" +
         std::to_string(c.size) + ".png";
}

// What the module's file must be: libpng's bytes for an image of one segment; else the
// same chunks around image data that holds libpng's rows and filter types (but in the
// first row of each independent part).
std::string CompareWithLibpng(Case& c, const std::vector<uint8_t>& module_file,
                              const std::vector<uint8_t>& libpng_file) {
  const std::vector<uint8_t> ours = kvt::test::JoinIdat(kvt::test::SplitChunks(module_file));
  const std::vector<uint8_t> theirs = kvt::test::JoinIdat(kvt::test::SplitChunks(libpng_file));
  c.idat_ratio = static_cast<double>(ours.size()) / static_cast<double>(theirs.size());
  if (module_file == libpng_file) return "";
  if (c.written_filtered_bytes <= kvt::kSegmentBytes)
    return "the module's file differs from libpng's";
  const std::string rows = CompareImageData(ours, theirs, c.size, c.size, DibBitCountOf(c.kind));
  if (!rows.empty()) return rows;
  // The signature, IHDR and, for an indexed file, PLTE.
  const unsigned bits = DibBitCountOf(c.kind);
  const size_t before_idat = 8 + 25 + (bits <= 8 ? 12 + 3 * (size_t{1} << bits) : 0);
  if (std::memcmp(module_file.data(), libpng_file.data(), before_idat) != 0) {
    return "the module's chunks before the image data differ from libpng's";
  }
  return "";
}

// "" for all the cores, else a thread count.
void WriteModule(benchmark::State& state, Kind kind, uint32_t size, const char* threads) {
  Case& c = Prepare(kind, size, true);
  if (Stop(state, c.module_problem)) return;
  const kvt::test::ScopedEnvironment variable("KVTPNG32_THREADS", *threads ? threads : nullptr);
  const std::string path = OutputPath(c, "module");
  const std::string& problem = CheckOnce(c, std::string("write") + threads, [&] {
    const std::string ideal_path = OutputPath(c, "ideal");
    if (!PNGWriteGraphicFile(path.c_str(), c.module_block)) {
      return "the module's write fails, outcome " + std::to_string(PNGGetLastError());
    }
    if (!IdealWrite(ideal_path, c.reference_area, c.palette.data())) {
      return std::string("libpng fails");
    }
    return CompareWithLibpng(c, kvt::test::ReadFile(path), kvt::test::ReadFile(ideal_path));
  });
  if (Stop(state, problem)) return;
  for (auto _ : state) {
    if (!PNGWriteGraphicFile(path.c_str(), c.module_block)) {
      state.SkipWithError("the module's write failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.pixel_bytes));
  state.counters["idat_ratio"] = c.idat_ratio;
  state.counters["one_segment"] = c.written_filtered_bytes <= kvt::kSegmentBytes ? 1 : 0;
}

void WriteIdeal(benchmark::State& state, Kind kind, uint32_t size) {
  Case& c = Prepare(kind, size, true);
  const std::string path = OutputPath(c, "ideal");
  const std::string& problem = CheckOnce(c, "ideal_write", [&] {
    if (!IdealWrite(path, c.reference_area, c.palette.data())) return std::string("libpng fails");
    // What libpng wrote reads back to the same pixels.
    std::vector<uint8_t> pixels(c.pixel_bytes, 0);
    PixelArea area;
    ShapePixelArea(area, kind, size, pixels.data());
    // An indexed file reads back as its indices, a truecolour one as blue-green-red.
    return IdealRead(path, area) && SamePixels(c.reference_area, area, false)
               ? std::string()
               : std::string("libpng's file reads back differently");
  });
  if (Stop(state, problem)) return;
  for (auto _ : state) {
    if (!IdealWrite(path, c.reference_area, c.palette.data())) state.SkipWithError("libpng fails");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.pixel_bytes));
}

// The fastest repetition: on a shared machine other work only ever adds time, so the
// minimum is the steadiest estimate of what the code itself costs.
double Fastest(const std::vector<double>& times) {
  return *std::min_element(times.begin(), times.end());
}

benchmark::internal::Benchmark* Register(const std::string& name,
                                         std::function<void(benchmark::State&)> function,
                                         benchmark::TimeUnit unit) {
  return benchmark::RegisterBenchmark(name.c_str(), std::move(function))
      ->Unit(unit)
      ->ComputeStatistics("min", Fastest);
}

std::string RowName(const char* operation, const char* contender, Kind kind, uint32_t size) {
  return std::string(operation) + "/" + contender + "/" + KindName(kind) + "/" +
         std::to_string(size);
}

void RegisterAll() {
  using benchmark::kMicrosecond;
  using benchmark::kMillisecond;
  for (uint32_t size : kSizes) {
    for (Kind kind : kAllKinds) {
      auto name = [&](const char* operation, const char* contender) {
        return RowName(operation, contender, kind, size);
      };
      Register(
          name("read", "module"), [=](benchmark::State& s) { ReadModule(s, kind, size, "1"); },
          kMillisecond);
      Register(
          name("read", "module-all"), [=](benchmark::State& s) { ReadModule(s, kind, size, ""); },
          kMillisecond)
          ->UseRealTime();
      Register(
          name("read", "ideal"), [=](benchmark::State& s) { ReadIdeal(s, kind, size, false); },
          kMillisecond);
      Register(
          name("read", "ideal_newblock"),
          [=](benchmark::State& s) { ReadIdeal(s, kind, size, true); }, kMillisecond);
      Register(
          name("read", "floor"), [=](benchmark::State& s) { ReadFloor(s, kind, size); },
          kMillisecond);
      Register(
          name("read", "floor_libdeflate"),
          [=](benchmark::State& s) { ReadFloorLibdeflate(s, kind, size); }, kMillisecond);
      Register(
          name("read", "spng"), [=](benchmark::State& s) { ReadSpng(s, kind, size); },
          kMillisecond);
      // The module's own files: at 1024 x 1024 one part, at 4096 x 4096 in parts.
      if (size >= 1024) {
        for (const char* threads : kWriteThreads) {
          const std::string contender = std::string("own-module-") + (*threads ? threads : "all");
          Register(
              name("read", contender.c_str()),
              [=](benchmark::State& s) { ReadOwnModule(s, kind, size, threads); }, kMillisecond)
              ->UseRealTime();
        }
        Register(
            name("read", "own-ideal"), [=](benchmark::State& s) { ReadOwnIdeal(s, kind, size); },
            kMillisecond);
      }
      Register(
          name("query", "module"), [=](benchmark::State& s) { QueryModule(s, kind, size); },
          kMicrosecond);
      Register(
          name("query", "ideal"), [=](benchmark::State& s) { QueryIdeal(s, kind, size); },
          kMicrosecond);
      for (const char* threads : kWriteThreads) {
        const std::string contender = std::string("module-") + (*threads ? threads : "all");
        Register(
            name("write", contender.c_str()),
            [=](benchmark::State& s) { WriteModule(s, kind, size, threads); }, kMillisecond)
            ->UseRealTime();
      }
      Register(
          name("write", "ideal"), [=](benchmark::State& s) { WriteIdeal(s, kind, size); },
          kMillisecond)
          ->UseRealTime();
    }
  }
  const Kind kind = Kind::rgb8;
  const uint32_t size = kQueryOnlySize;
  Register(
      RowName("query", "module", kind, size),
      [=](benchmark::State& s) { QueryModule(s, kind, size); }, kMicrosecond);
  Register(
      RowName("query", "ideal", kind, size),
      [=](benchmark::State& s) { QueryIdeal(s, kind, size); }, kMicrosecond);
}

// Removes the corpus and the written files unless the folder was given by the caller.
void CleanUp() {
  for (auto& entry : Cases()) {
    if (entry.second->module_block) GlobalFree(entry.second->module_block);
  }
  if (KeepsScratchFolder()) return;
  const std::string command = "rm -rf '" + ScratchFolder() + "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot remove the scratch folder\n");
}

}  // namespace
}  // namespace kvt::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kvt::bench::RegisterAll();
  benchmark::AddCustomContext("scratch_folder", kvt::bench::ScratchFolder());
  benchmark::AddCustomContext("libspng", kvt::bench::HaveSpng() ? "yes" : "no");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kvt::bench::CleanUp();
  return 0;
}
