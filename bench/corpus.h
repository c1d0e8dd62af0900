// corpus.h: the benchmark's images, made from a fixed seed and encoded with libpng.
//
// Nothing is stored in the repository: every run makes the same pixels, and libpng at its
// defaults (zlib level 6, adaptive filtering for truecolour) turns them into the same
// files, which go to a scratch folder so that the module can open them by path.
#ifndef KVTPNG32_BENCH_CORPUS_H
#define KVTPNG32_BENCH_CORPUS_H

#include <cstdint>
#include <string>
#include <vector>

namespace kvt::bench {

enum class Kind : uint8_t {
  rgb8,        // photo-like truecolour: smooth shading, fine grain
  rgba8,       // the photo with a real alpha channel: opaque, clear and soft edges
  rgb16,       // the photo at 16 bits per sample
  grey8,       // the photo's luminance
  indexed8,    // the photo posterised to a 256-colour palette
  mono1,       // the luminance dithered to 1 bit, like a scanned page
  interlaced,  // the photo as 8-bit truecolour with Adam7 interlacing
  screenshot,  // flat panels, hairlines and glyph-like runs: what a screen grab holds
};

constexpr Kind kAllKinds[] = {Kind::rgb8,     Kind::rgba8, Kind::rgb16,      Kind::grey8,
                              Kind::indexed8, Kind::mono1, Kind::interlaced, Kind::screenshot};

const char* KindName(Kind kind);

// What libpng is given for a kind.
struct PngLayout {
  int color_type;  // PNG_COLOR_TYPE_*
  int bit_depth;
  bool interlaced;
};
PngLayout LayoutOf(Kind kind);

// A square image of `size` pixels in a side: rows top first, each row packed as the PNG
// stores it (big-endian 16-bit samples, 1-bit pixels leftmost in the high bit), with the
// palette for the indexed kind.
struct Image {
  Kind kind;
  uint32_t size;
  size_t row_bytes;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> palette;  // RGB triplets, indexed kind only
};
Image MakeImage(Kind kind, uint32_t size);

// The image as a PNG file, encoded by libpng with its default settings.
std::vector<uint8_t> EncodeWithLibpng(const Image& image);

// Bytes of the inflated image data: one filter byte per row of every Adam7 pass.
uint64_t FilteredImageBytes(const PngLayout& layout, uint32_t width, uint32_t height);

// A scratch folder for the corpus and the written files: $KVTPNG32_BENCH_DIR, else a new
// folder under /dev/shm (memory, so no disk is timed), else under the temporary folder.
std::string MakeScratchFolder();
// Whether the scratch folder is the caller's ($KVTPNG32_BENCH_DIR), to be left in place.
bool KeepsScratchFolder();

// Prints the message and ends the process: a benchmark that cannot set up has nothing to
// measure.
[[noreturn]] void Fail(const std::string& message);

}  // namespace kvt::bench

#endif
