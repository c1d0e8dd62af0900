// The module's inflate against zlib on zlib streams read from files: the benchmark that
// builds for 32-bit Windows too, so that the DLL's inflate is timed against the zlib the
// DLL carries (under Wine, or on Windows).
//
//   kvtpng32_bench_inflate [--rounds N] FILE...
//   kvtpng32_bench_inflate --check N
//
// Each FILE holds a zlib stream (`kvtpng32_bench_engines --write-streams FOLDER` writes the
// benchmark kinds' image data).  Each is inflated in pieces of 8 KiB of input, as libpng
// writes its IDAT chunks, into 256 KiB of output a call, by the module's inflate and by
// zlib, the median of N rounds (default 7); both must give the same bytes.  Prints a
// Markdown table.
//
// --check: the inflate against zlib on N generated streams (tests/support's
// deflate_streams.h), well-formed and with each fault in turn, whole and in pieces, by the
// rule of inflate_runs.h, with the code for the processor's extra instructions and with
// the baseline's; so that the 32-bit build's inflate is checked where it runs.
// Exits 1 at the first stream where the two differ.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "deflate_streams.h"
#include "inflate.h"
#include "inflate_runs.h"
#include "seams.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPiece = 8192;
constexpr size_t kBatch = size_t{256} << 10;

void* Allocate(void*, size_t bytes) {
  return std::malloc(bytes);
}
void Release(void*, void* memory) {
  std::free(memory);
}

bool ReadFile(const char* path, std::vector<uint8_t>* bytes) {
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return false;
  uint8_t buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    bytes->insert(bytes->end(), buffer, buffer + got);
  std::fclose(file);
  return true;
}

// The bytes the stream inflates to, by zlib in one go; empty where it does not end.
std::vector<uint8_t> Reference(const std::vector<uint8_t>& stream) {
  std::vector<uint8_t> out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return out;
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  int result = Z_OK;
  std::vector<uint8_t> buffer(kBatch);
  while (result == Z_OK) {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    result = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buffer.begin(), buffer.end() - z.avail_out);
    if (result == Z_BUF_ERROR) break;
  }
  inflateEnd(&z);
  if (result != Z_STREAM_END) out.clear();
  return out;
}

bool Ours(const std::vector<uint8_t>& stream, std::vector<uint8_t>& out) {
  kvt::InflateOptions options;
  options.allocate = Allocate;
  options.release = Release;
  kvt::Inflater inflater;
  if (!kvt::InflateStart(&inflater, options)) return false;
  const uint8_t* in = stream.data();
  size_t taken = 0, in_left = std::min(kPiece, stream.size());
  uint8_t* at = out.data();
  kvt::InflateStatus status;
  for (;;) {
    size_t room = std::min(kBatch, static_cast<size_t>(out.data() + out.size() - at));
    status = kvt::InflateSome(&inflater, &in, &in_left, &at, &room);
    if (status == kvt::InflateStatus::need_input) {
      taken = static_cast<size_t>(in - stream.data());
      if (taken == stream.size()) break;
      in_left = std::min(kPiece, stream.size() - taken);
    } else if (status != kvt::InflateStatus::output_full) {
      break;
    }
  }
  kvt::InflateEnd(&inflater);
  return status == kvt::InflateStatus::stream_end && at == out.data() + out.size();
}

bool Zlib(const std::vector<uint8_t>& stream, std::vector<uint8_t>& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(std::min(kPiece, stream.size()));
  z.next_out = out.data();
  int result;
  for (;;) {
    const size_t left = static_cast<size_t>(out.data() + out.size() - z.next_out);
    z.avail_out = static_cast<uInt>(std::min(kBatch, left));
    result = inflate(&z, Z_NO_FLUSH);
    if (result != Z_OK) break;
    if (z.avail_in == 0) {
      if (z.total_in == stream.size()) break;
      z.avail_in = static_cast<uInt>(std::min<size_t>(kPiece, stream.size() - z.total_in));
    }
  }
  const bool whole = result == Z_STREAM_END && z.total_out == out.size();
  inflateEnd(&z);
  return whole;
}

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

int Check(uint32_t streams) {
  for (uint32_t seed = 1; seed <= streams; ++seed) {
    kvt::test::StreamRandom random(seed);
    std::vector<uint8_t> data(random() % 40000);
    const unsigned period = 1 + random() % 8;
    for (size_t i = 0; i < data.size(); ++i) {
      data[i] =
          static_cast<uint8_t>(i >= period && random() % 4 ? data[i - period] : random() % 16);
    }
    const bool wrapped = seed % 2 == 0;
    const unsigned fault = seed % (kvt::test::kStreamFaultCount + 1);
    std::vector<uint8_t> stream;
    bool zlib_wrapper = wrapped;
    if (fault < kvt::test::kStreamFaultCount) {
      const kvt::test::FaultyStream faulty = kvt::test::MakeFaultyStream(
          static_cast<kvt::test::StreamFault>(fault), data, wrapped, random);
      stream = faulty.bytes;
      zlib_wrapper = faulty.zlib_wrapper;
    } else {
      stream = kvt::test::WriteDeflate(
          kvt::test::RandomStream(data, kvt::test::TokensFor(data, random, 32768), random));
      if (wrapped) stream = kvt::test::ZlibWrap(stream, data);
    }
    const kvt::test::ZlibInflate zlib = kvt::test::RunZlibInflate(stream, zlib_wrapper);
    const kvt::test::InflateSplits splits[] = {
        {{}, {}}, {{1 + random() % 64, 1 + random() % 9000}, {1 + random() % 700, 258}}};
    // With the code for the processor's extra instructions, and with the baseline's.
    for (bool extra : {true, false}) {
      kvt::AllowExtraInstructions(extra);
      for (const kvt::test::InflateSplits& split : splits) {
        const std::string difference = kvt::test::VerdictDifference(
            kvt::test::RunOurInflate(stream, zlib_wrapper, split), zlib);
        if (!difference.empty()) {
          std::printf("stream %u%s: %s\n", seed, extra ? "" : " (baseline)", difference.c_str());
          return 1;
        }
      }
    }
    kvt::AllowExtraInstructions(true);
  }
  std::printf("the module's inflate and zlib agree on %u streams\n", streams);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--check") {
    return Check(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
  }
  int rounds = 7, first = 1;
  if (argc > 2 && std::string(argv[1]) == "--rounds") {
    rounds = std::max(1, std::atoi(argv[2]));
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: %s [--rounds N] FILE... | --check N\n", argv[0]);
    return 2;
  }
  std::printf("zlib %s\n\n| stream | ours | zlib | ours/zlib |\n|---|---:|---:|---:|\n",
              zlibVersion());
  for (int i = first; i < argc; ++i) {
    std::vector<uint8_t> stream;
    if (!ReadFile(argv[i], &stream)) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    const std::vector<uint8_t> expected = Reference(stream);
    if (expected.empty()) {
      std::fprintf(stderr, "%s is not a whole zlib stream\n", argv[i]);
      return 1;
    }
    std::vector<uint8_t> out(expected.size());
    std::vector<double> ours, zlib;
    for (int r = 0; r < rounds; ++r) {
      Clock::time_point start = Clock::now();
      const bool ours_whole = Ours(stream, out);
      ours.push_back(Milliseconds(Clock::now() - start));
      if (!ours_whole || out != expected) {
        std::fprintf(stderr, "the module's inflate gives other bytes for %s\n", argv[i]);
        return 1;
      }
      start = Clock::now();
      if (!Zlib(stream, out)) return 1;
      zlib.push_back(Milliseconds(Clock::now() - start));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(zlib.begin(), zlib.end());
    const double o = ours[ours.size() / 2], z = zlib[zlib.size() / 2];
    std::string name = argv[i];
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    std::printf("| %s | %.2f ms | %.2f ms | %.2f |\n", name.c_str(), o, z, o / z);
    std::fflush(stdout);
  }
  return 0;
}
