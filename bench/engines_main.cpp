// The inflate engines side by side: the module's own, zlib, libdeflate and ISA-L (the last
// two for comparison only; neither is a dependency of the module).
//
//   kvtpng32_bench_engines [--verdicts] [--times] [--sizes 1024,4096] [--kinds rgb8,...]
//                          [--rounds N] [--write-streams FOLDER]
//
// Verdicts: for each way a stream can be wrong (tests/support/deflate_streams.h), a few
// streams made with that fault, and well-formed controls of every block type and code
// shape; one line per fault with how many of its streams each engine takes.  Exits 1
// when the module's inflate takes a stream that zlib refuses, 2 when an engine refuses a
// control that zlib takes (libdeflate and ISA-L are only reported).
//
// Times: each benchmark kind's image data (bench/corpus.h, encoded by libpng) inflated by
// each engine, the median of N rounds (default 7) with the engines in turn within each
// round: the module's inflate and zlib fed as the read feeds them, an IDAT chunk of input
// at a time and 256 KiB of output a call, libdeflate and ISA-L the whole stream at once;
// every engine checks the Adler-32, and all write into the same touched buffer.  Then
// the share of the IDAT chunks' CRC-32 (zlib's crc32, then the module's Crc32) in a read
// that inflates with the module's inflate, estimated as crc / (inflate + crc + unfilter).
// Prints Markdown tables.
//
// --write-streams: writes each kind's image data at each size as a zlib stream,
// FOLDER/KIND-SIZE.zlib, for kvtpng32_bench_inflate (which builds for Windows too), and
// times nothing.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corpus.h"
#include "crc32.h"
#include "deflate_streams.h"
#include "inflate.h"
#include "inflate_runs.h"
#include "png_chunks.h"
#include "unfilter.h"

#ifdef KVTPNG32_BENCH_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#ifdef KVTPNG32_BENCH_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace {

using kvt::test::StreamFault;
using Clock = std::chrono::steady_clock;

void* Allocate(void*, size_t bytes) {
  return std::malloc(bytes);
}
void Release(void*, void* memory) {
  std::free(memory);
}

// ---- the engines, each on a whole stream ---------------------------------------------------

struct Pieces {
  std::vector<size_t> input;  // the stream's pieces, in order (IDAT chunks)
  size_t output;              // bytes of output room a call
};

constexpr size_t kFailed = SIZE_MAX;

// Each engine returns the bytes the stream inflates to, kFailed unless it ends there.
size_t Ours(const std::vector<uint8_t>& stream, bool zlib_wrapper, const Pieces& pieces,
            std::vector<uint8_t>& out) {
  kvt::InflateOptions options;
  options.zlib_wrapper = zlib_wrapper;
  options.allocate = Allocate;
  options.release = Release;
  kvt::Inflater inflater;
  if (!kvt::InflateStart(&inflater, options)) return kFailed;
  const uint8_t* in = stream.data();
  size_t piece = 0;
  size_t in_left = pieces.input.empty() ? stream.size() : pieces.input[0];
  uint8_t* at = out.data();
  kvt::InflateStatus status;
  for (;;) {
    size_t room = std::min(pieces.output, static_cast<size_t>(out.data() + out.size() - at));
    const size_t given = room;
    status = kvt::InflateSome(&inflater, &in, &in_left, &at, &room);
    if (status == kvt::InflateStatus::need_input && ++piece < pieces.input.size()) {
      in_left = pieces.input[piece];
    } else if (status != kvt::InflateStatus::output_full || given == 0) {
      break;
    }
  }
  kvt::InflateEnd(&inflater);
  return status == kvt::InflateStatus::stream_end ? static_cast<size_t>(at - out.data()) : kFailed;
}

size_t Zlib(const std::vector<uint8_t>& stream, bool zlib_wrapper, const Pieces& pieces,
            std::vector<uint8_t>& out) {
  z_stream z{};
  if (inflateInit2(&z, zlib_wrapper ? 0 : -15) != Z_OK) return kFailed;
  z.next_in = const_cast<Bytef*>(stream.data());
  size_t piece = 0;
  z.avail_in = static_cast<uInt>(pieces.input.empty() ? stream.size() : pieces.input[0]);
  z.next_out = out.data();
  int result;
  for (;;) {
    const size_t left = static_cast<size_t>(out.data() + out.size() - z.next_out);
    z.avail_out = static_cast<uInt>(std::min(pieces.output, left));
    result = inflate(&z, Z_NO_FLUSH);
    if (result != Z_OK) break;
    if (z.avail_in == 0) {
      if (++piece >= pieces.input.size()) break;
      z.avail_in = static_cast<uInt>(pieces.input[piece]);
    } else if (left == 0) {
      break;
    }
  }
  const size_t bytes = result == Z_STREAM_END ? z.total_out : kFailed;
  inflateEnd(&z);
  return bytes;
}

#ifdef KVTPNG32_BENCH_HAVE_LIBDEFLATE
size_t Libdeflate(const std::vector<uint8_t>& stream, bool zlib_wrapper, const Pieces&,
                  std::vector<uint8_t>& out) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (!d) return kFailed;
  size_t got = 0;
  const libdeflate_result result =
      zlib_wrapper ? libdeflate_zlib_decompress(d, stream.data(), stream.size(), out.data(),
                                                out.size(), &got)
                   : libdeflate_deflate_decompress(d, stream.data(), stream.size(), out.data(),
                                                   out.size(), &got);
  libdeflate_free_decompressor(d);
  return result == LIBDEFLATE_SUCCESS ? got : kFailed;
}
#endif

#ifdef KVTPNG32_BENCH_HAVE_ISAL
size_t Isal(const std::vector<uint8_t>& stream, bool zlib_wrapper, const Pieces&,
            std::vector<uint8_t>& out) {
  inflate_state state;
  isal_inflate_init(&state);
  state.crc_flag = zlib_wrapper ? IGZIP_ZLIB : IGZIP_DEFLATE;
  state.next_in = const_cast<uint8_t*>(stream.data());
  state.avail_in = static_cast<uint32_t>(stream.size());
  state.next_out = out.data();
  state.avail_out = static_cast<uint32_t>(out.size());
  const int result = isal_inflate(&state);
#if defined(__x86_64__) || defined(__i386__)
  // ISA-L returns with the upper halves of the vector registers in use, which makes the
  // SSE code that runs next (every other engine's) up to twice as slow; the caller clears
  // them.
  if (__builtin_cpu_supports("avx")) __asm__ volatile("vzeroupper");
#endif
  return result == ISAL_DECOMP_OK && state.block_state == ISAL_BLOCK_FINISH ? state.total_out
                                                                            : kFailed;
}
#endif

struct Engine {
  const char* name;
  size_t (*inflate)(const std::vector<uint8_t>&, bool, const Pieces&, std::vector<uint8_t>&);
  bool judged;  // must take every well-formed stream and refuse what zlib refuses
};

const Engine kEngines[] = {
    {"ours", Ours, true},
    {"zlib", Zlib, true},
#ifdef KVTPNG32_BENCH_HAVE_LIBDEFLATE
    {"libdeflate", Libdeflate, false},
#endif
#ifdef KVTPNG32_BENCH_HAVE_ISAL
    {"ISA-L", Isal, false},
#endif
};
constexpr size_t kEngineCount = sizeof kEngines / sizeof kEngines[0];

// ---- verdicts --------------------------------------------------------------------------

// Whether an engine takes a stream: inflates it to its end, in room for 1 MiB.
bool Takes(const Engine& engine, const std::vector<uint8_t>& stream, bool zlib_wrapper) {
  std::vector<uint8_t> out(size_t{1} << 20);
  return engine.inflate(stream, zlib_wrapper, {{}, out.size()}, out) != kFailed;
}

int Verdicts() {
  constexpr uint32_t kStreams = 6;
  std::printf("\n| stream | zlib, a byte of output a call |");
  for (const Engine& e : kEngines) std::printf(" %s |", e.name);
  std::printf("\n|---|---|");
  for (size_t i = 0; i < kEngineCount; ++i) std::printf("---|");
  std::printf("\n");
  int status = 0;
  std::vector<uint8_t> data(20000);
  for (uint32_t seed = 0; seed < 2 * kStreams; ++seed) {
    // Controls: well-formed streams of every block type and code shape, raw and wrapped.
    kvt::test::StreamRandom random(seed);
    for (uint8_t& byte : data) byte = static_cast<uint8_t>(random() % (seed % 4 == 0 ? 256 : 6));
    const kvt::test::DeflateStream description =
        kvt::test::RandomStream(data, kvt::test::TokensFor(data, random, 32768), random);
    const bool wrapped = seed % 2 == 1;
    std::vector<uint8_t> stream = kvt::test::WriteDeflate(description);
    if (wrapped) stream = kvt::test::ZlibWrap(stream, data);
    for (const Engine& e : kEngines) {
      if (e.judged && !Takes(e, stream, wrapped)) {
        std::printf("%s refuses the well-formed control stream %u\n", e.name, seed);
        status = 2;
      }
    }
  }
  for (unsigned f = 0; f < kvt::test::kStreamFaultCount; ++f) {
    const auto fault = static_cast<StreamFault>(f);
    // Input after the end is for the caller to see: every engine stops at the end.
    if (fault == StreamFault::data_after_end) continue;
    unsigned zlib_takes = 0, takes[kEngineCount] = {};
    for (uint32_t seed = 0; seed < kStreams; ++seed) {
      kvt::test::StreamRandom random(seed * 31 + f);
      for (uint8_t& byte : data) byte = static_cast<uint8_t>(random() % 8);
      const kvt::test::FaultyStream stream =
          kvt::test::MakeFaultyStream(fault, data, seed % 2 == 1, random);
      // zlib with its output a byte at a time, which refuses every distance beyond the
      // declared window.
      const kvt::test::ZlibInflate zlib =
          kvt::test::RunZlibInflate(stream.bytes, stream.zlib_wrapper, 1, size_t{1} << 20);
      const bool zlib_took = zlib.result == Z_STREAM_END;
      zlib_takes += zlib_took;
      for (size_t i = 0; i < kEngineCount; ++i) {
        const bool took = Takes(kEngines[i], stream.bytes, stream.zlib_wrapper);
        takes[i] += took;
        if (took && !zlib_took && kEngines[i].judged) status = 1;
      }
    }
    std::printf("| %s | %u/%u |", kvt::test::StreamFaultName(fault), zlib_takes, kStreams);
    for (unsigned t : takes) std::printf(" %u/%u |", t, kStreams);
    std::printf("\n");
  }
  std::printf(status == 1   ? "\nthe module's inflate takes streams that zlib refuses\n"
              : status == 2 ? "\nan engine refuses a well-formed stream\n"
                            : "\nthe module's inflate takes none of the streams zlib refuses\n");
  return status;
}

// ---- times -----------------------------------------------------------------------------

struct Sample {
  kvt::bench::Kind kind;
  uint32_t size;
  std::vector<uint8_t> stream;  // the IDAT chunks' data joined: the zlib stream
  Pieces pieces;
  std::vector<std::vector<uint8_t>> chunks;  // each IDAT chunk's type and data, for the CRC
  size_t inflated;
};

Sample MakeSample(kvt::bench::Kind kind, uint32_t size) {
  Sample s{kind, size, {}, {{}, size_t{256} << 10}, {}, 0};
  const std::vector<uint8_t> file = kvt::bench::EncodeWithLibpng(kvt::bench::MakeImage(kind, size));
  for (const kvt::test::PngChunk& chunk : kvt::test::SplitChunks(file)) {
    if (chunk.type != "IDAT") continue;
    s.stream.insert(s.stream.end(), chunk.data.begin(), chunk.data.end());
    s.pieces.input.push_back(chunk.data.size());
    std::vector<uint8_t> framed(chunk.type.begin(), chunk.type.end());
    framed.insert(framed.end(), chunk.data.begin(), chunk.data.end());
    s.chunks.push_back(std::move(framed));
  }
  s.inflated = kvt::bench::FilteredImageBytes(kvt::bench::LayoutOf(kind), size, size);
  return s;
}

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Unfilters the inflated rows in place, pass by pass, as the read does.
void UnfilterAll(const kvt::bench::PngLayout& layout, uint32_t size, std::vector<uint8_t>& data) {
  const unsigned channels = layout.color_type == 2   ? 3
                            : layout.color_type == 6 ? 4
                            : layout.color_type == 4 ? 2
                                                     : 1;
  const unsigned bits = channels * static_cast<unsigned>(layout.bit_depth);
  const unsigned bpp = bits < 8 ? 1 : bits / 8;
  const unsigned x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
  const unsigned dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  const kvt::Unfilter unfilter = kvt::UnfilterFor(bpp);
  uint8_t* row = data.data();
  for (int p = 0; p < (layout.interlaced ? 7 : 1); ++p) {
    const size_t w =
        layout.interlaced ? (size > x0[p] ? (size - x0[p] + dx[p] - 1) / dx[p] : 0) : size;
    const size_t h =
        layout.interlaced ? (size > y0[p] ? (size - y0[p] + dy[p] - 1) / dy[p] : 0) : size;
    const size_t row_bytes = (w * bits + 7) / 8;
    if (w == 0 || h == 0) continue;
    std::vector<uint8_t> zeros(row_bytes, 0);
    const uint8_t* above = zeros.data();
    for (size_t y = 0; y < h; ++y, row += row_bytes + 1) {
      kvt::UnfilterRow(unfilter, row[0], row + 1, above, row_bytes);
      above = row + 1;
    }
  }
}

void Times(const std::vector<uint32_t>& sizes, int rounds, const std::string& kinds) {
  std::printf("\n| kind | size | ours | zlib |");
  for (size_t i = 2; i < kEngineCount; ++i) std::printf(" %s |", kEngines[i].name);
  std::printf(
      " ours/zlib | ours/fastest other | zlib's crc32 share | own CRC-32 share |\n"
      "|---|---:|---:|---:|");
  for (size_t i = 2; i < kEngineCount; ++i) std::printf("---:|");
  std::printf("---:|---:|---:|---:|\n");
  for (uint32_t size : sizes) {
    for (kvt::bench::Kind kind : kvt::bench::kAllKinds) {
      if (!kinds.empty() &&
          ("," + kinds + ",").find(std::string(",") + kvt::bench::KindName(kind) + ",") ==
              std::string::npos) {
        continue;
      }
      const Sample s = MakeSample(kind, size);
      std::vector<uint8_t> out(s.inflated, 0);
      std::vector<double> times[kEngineCount];
      std::vector<double> crc_times, own_crc_times, unfilter_times;
      for (int r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < kEngineCount; ++k) {
          const size_t i = (k + static_cast<size_t>(r)) % kEngineCount;
          const Clock::time_point start = Clock::now();
          const size_t bytes = kEngines[i].inflate(s.stream, true, s.pieces, out);
          times[i].push_back(Milliseconds(Clock::now() - start));
          if (bytes != out.size())
            kvt::bench::Fail(std::string(kEngines[i].name) + " failed on " +
                             kvt::bench::KindName(kind));
        }
        Clock::time_point start = Clock::now();
        uLong crc = 0;
        for (const std::vector<uint8_t>& chunk : s.chunks) {
          crc ^= crc32(0, chunk.data(), static_cast<uInt>(chunk.size()));
        }
        crc_times.push_back(Milliseconds(Clock::now() - start));
        start = Clock::now();
        uint32_t own = 0;
        for (const std::vector<uint8_t>& chunk : s.chunks)
          own ^= kvt::Crc32(0, chunk.data(), chunk.size());
        own_crc_times.push_back(Milliseconds(Clock::now() - start));
        if (own != crc) kvt::bench::Fail("the CRC-32s differ");
        kEngines[0].inflate(s.stream, true, s.pieces, out);
        start = Clock::now();
        UnfilterAll(kvt::bench::LayoutOf(kind), size, out);
        unfilter_times.push_back(Milliseconds(Clock::now() - start));
      }
      double median[kEngineCount];
      for (size_t i = 0; i < kEngineCount; ++i) median[i] = Median(times[i]);
      double fastest_other = 0;
      for (size_t i = 2; i < kEngineCount; ++i) {
        if (fastest_other == 0 || median[i] < fastest_other) fastest_other = median[i];
      }
      const double crc = Median(crc_times), own_crc = Median(own_crc_times);
      const double rest = median[0] + Median(unfilter_times);
      std::printf("| %s | %u² |", kvt::bench::KindName(kind), size);
      for (double m : median) std::printf(" %.2f ms |", m);
      std::printf(" %.2f | %.2f | %.1f %% | %.1f %% |\n", median[0] / median[1],
                  fastest_other > 0 ? median[0] / fastest_other : 0.0, 100 * crc / (rest + crc),
                  100 * own_crc / (rest + own_crc));
      std::fflush(stdout);
    }
  }
}

}  // namespace

void WriteStreams(const std::vector<uint32_t>& sizes, const std::string& folder) {
  for (uint32_t size : sizes) {
    for (kvt::bench::Kind kind : kvt::bench::kAllKinds) {
      const Sample s = MakeSample(kind, size);
      const std::string path =
          folder + "/" + kvt::bench::KindName(kind) + "-" + std::to_string(size) + ".zlib";
      std::FILE* file = std::fopen(path.c_str(), "wb");
      if (!file || std::fwrite(s.stream.data(), 1, s.stream.size(), file) != s.stream.size() ||
          std::fclose(file) != 0) {
        kvt::bench::Fail("cannot write " + path);
      }
      std::printf("%s\n", path.c_str());
    }
  }
}

int main(int argc, char** argv) {
  bool verdicts = false, times = false;
  std::string streams_folder;
  std::vector<uint32_t> sizes = {1024, 4096};
  int rounds = 7;
  std::string kinds;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--verdicts") {
      verdicts = true;
    } else if (arg == "--times") {
      times = true;
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--write-streams" && i + 1 < argc) {
      streams_folder = argv[++i];
    } else if (arg == "--kinds" && i + 1 < argc) {
      kinds = argv[++i];
    } else if (arg == "--sizes" && i + 1 < argc) {
      sizes.clear();
      for (const char* p = argv[++i]; *p;) {
        char* end;
        sizes.push_back(static_cast<uint32_t>(std::strtoul(p, &end, 10)));
        p = *end ? end + 1 : end;
      }
    } else {
      std::fprintf(stderr,
                   "usage: %s [--verdicts] [--times] [--sizes 1024,4096] [--kinds rgb8,...] "
                   "[--rounds N] [--write-streams FOLDER]\n",
                   argv[0]);
      return 2;
    }
  }
  if (!streams_folder.empty()) {
    WriteStreams(sizes, streams_folder);
    return 0;
  }
  if (!verdicts && !times) verdicts = times = true;
  std::printf("zlib %s", zlibVersion());
#ifdef KVTPNG32_BENCH_HAVE_LIBDEFLATE
  std::printf(", libdeflate %s", LIBDEFLATE_VERSION_STRING);
#endif
#ifdef KVTPNG32_BENCH_HAVE_ISAL
  std::printf(", ISA-L");
#endif
  std::printf("\n");
  const int status = verdicts ? Verdicts() : 0;
  if (times) Times(sizes, rounds, kinds);
  return status;
}
