/*
 * Builds the inputs of the hardening tests and measures what a call uses and leaves behind. Seeded
 * pseudo-random numbers fill small images and DIB blocks; the read set encodes the images as PNG
 * files, then cuts, patches or splices a good one and pairs each result with the read's and the
 * query's expected outcomes. Snapshots of what the process holds are meant to be compared before
 * and after a call. Memory use is taken between a start and a stop that share one set of
 * file-level counters, so measurements must not overlap. The heap figures come from sanitizer
 * hooks, the resident ones from /proc.
 */
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "hardening.h"
#include "seams.h"
#include "test_files.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC defines a macro under the address sanitizer, while clang answers through __has_feature. The
// two tests stay nested because a compiler without __has_feature could not parse the call on the
// same #if line.
#define KVTPNG32_HAVE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVTPNG32_HAVE_ASAN 1
#endif
#endif
#ifdef KVTPNG32_HAVE_ASAN
// The sanitizer runtime's interface (declared here: not every compiler ships its headers).
extern "C" {
// C linkage carries no parameter types, so a declaration that differs from the runtime's would
// still link and then misbehave.
size_t __sanitizer_get_current_allocated_bytes();
size_t __sanitizer_get_allocated_size(const volatile void* memory);
int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, size_t),
                                              void (*on_free)(const volatile void*));
int __lsan_do_recoverable_leak_check();
}
#endif

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
// Says only that the header was found at build time; whether valgrind is running is asked at run
// time.
#define KVTPNG32_HAVE_VALGRIND_H 1
#endif
#endif

namespace kvt::test {
namespace {

constexpr WORD kOk = KVTPNG32_NO_ERROR;
constexpr WORD kFormat = KVTPNG32_FORMAT_ERROR;
constexpr WORD kMemory = KVTPNG32_MEMORY_ERROR;

struct Format {
  uint8_t color_type;
  uint8_t bit_depth;
};
// The 15 pairs of colour type and bit depth that the PNG standard allows.
constexpr Format kFormats[] = {{kGray, 1},       {kGray, 2},    {kGray, 4},    {kGray, 8},
                               {kGray, 16},      {kRgb, 8},     {kRgb, 16},    {kPalette, 1},
                               {kPalette, 2},    {kPalette, 4}, {kPalette, 8}, {kGrayAlpha, 8},
                               {kGrayAlpha, 16}, {kRgba, 8},    {kRgba, 16}};

// A linear congruential generator modulo 2^32. The low bits of such a state repeat quickly (the
// lowest just alternates), so the shift drops eight of them and leaves a 24-bit result.
uint32_t NextRandom(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

// The seed is a copy, so the same arguments give the same image whatever was made before.
PngImage MakeImage(Format format, bool interlaced, bool transparency, uint32_t seed) {
  PngImage image;
  image.width = 5;
  image.height = 3;
  image.bit_depth = format.bit_depth;
  image.color_type = format.color_type;
  image.interlaced = interlaced;
  const unsigned top = (1u << format.bit_depth) - 1;
  unsigned entries = 0;
  if (format.color_type == kPalette) {
    // A 1-bit image gets 2 palette entries and a 2-bit one 4; deeper ones stop at 6.
    entries = std::min(top + 1, 6u);
    for (unsigned i = 0; i < 3 * entries; ++i)
      image.palette.push_back(static_cast<uint8_t>(NextRandom(seed)));
  }
  // Palette samples are indices and must stay below the entry count: at 8 bits they run from 0 to
  // 5, not to 255. Other types use the full range of the depth.
  const unsigned limit = format.color_type == kPalette ? entries - 1 : top;
  const unsigned channels = ChannelsOf(format.color_type);
  for (unsigned i = 0; i < image.width * image.height * channels; ++i) {
    image.samples.push_back(static_cast<uint16_t>(NextRandom(seed) % (limit + 1)));
  }
  if (transparency) {
    if (format.color_type == kGray) {
      // The transparent value is the first pixel's own, so at least one pixel matches it. The RGB
      // branch does the same with the first three samples.
      PutU16(image.trns, image.samples[0]);
      PutU16(image.bkgd, static_cast<uint16_t>(top / 2));
    } else if (format.color_type == kRgb) {
      for (int c = 0; c < 3; ++c) PutU16(image.trns, image.samples[static_cast<size_t>(c)]);
      for (int c = 0; c < 3; ++c) PutU16(image.bkgd, static_cast<uint16_t>(top / (c + 1)));
    } else if (format.color_type == kPalette) {
      // Two alpha entries and background index 1 fit even the smallest palette, which has two
      // entries.
      image.trns = {0, 128};
      image.bkgd = {1};
    } else {
      // PNG forbids tRNS in the types with an alpha channel, so these get a background and a gamma
      // instead. Grey with alpha takes one background value, RGBA three.
      PutU16(image.bkgd, static_cast<uint16_t>(top / 3));
      if (format.color_type == kRgba) {
        PutU16(image.bkgd, static_cast<uint16_t>(top / 2));
        PutU16(image.bkgd, static_cast<uint16_t>(top));
      }
      image.gamma = 45455;
    }
  }
  return image;
}

// Offset of the first chunk of `type` (its length field), or the file's size.
size_t FindChunk(const std::vector<uint8_t>& file, const char* type) {
  for (size_t at = 8; at + 8 <= file.size();) {
    if (std::memcmp(&file[at + 4], type, 4) == 0) return at;
    const uint32_t length = uint32_t{file[at]} << 24 | uint32_t{file[at + 1]} << 16 |
                            uint32_t{file[at + 2]} << 8 | file[at + 3];
    // A chunk is 4 bytes of length, 4 of type, the data and 4 of CRC. IHDR at 8 with 13 data bytes
    // thus leads to the next chunk at 33.
    at += 12 + length;
  }
  return file.size();
}

// The file is taken by value, so the caller's good file stays intact for the next case.
std::vector<uint8_t> Insert(std::vector<uint8_t> file, size_t at, const std::vector<uint8_t>& add) {
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
  return file;
}

}  // namespace

std::vector<SweepFile> ReadSweepSet() {
  std::vector<SweepFile> set;
  uint32_t seed = 7;
  // 15 formats, two layouts and two transparency settings give 60 files, each with its own seed.
  for (const Format& format : kFormats) {
    for (bool interlaced : {false, true}) {
      for (bool transparency : {false, true}) {
        const std::string name = "type" + std::to_string(format.color_type) + "_depth" +
                                 std::to_string(format.bit_depth) +
                                 (interlaced ? "_adam7" : "_plain") + (transparency ? "_trns" : "");
        set.push_back(
            {name, EncodePng(MakeImage(format, interlaced, transparency, seed++)), kOk, kOk});
      }
    }
  }

  PngImage base = MakeImage({kRgb, 8}, false, false, 99);
  // The explicit length of 12 keeps the zero byte between keyword and text; without it the string
  // would end after "Comment".
  base.text_before = {std::string("Comment\0text", 12)};
  const std::vector<uint8_t> good = EncodePng(base);
  const size_t idat = FindChunk(good, "IDAT");
  const size_t iend = FindChunk(good, "IEND");
  // The keyword, its terminating zero and the compression method come ahead of the deflated text.
  std::vector<uint8_t> ztxt_data = {'k', 0, 0};
  const std::vector<uint8_t> text = Deflate(std::vector<uint8_t>(3000, 'z'));
  ztxt_data.insert(ztxt_data.end(), text.begin(), text.end());
  set.push_back({"text_chunks_skipped", Insert(good, iend, Chunk("zTXt", ztxt_data)), kOk, kOk});
  set.push_back({"profile_skipped", Insert(good, idat, SkippedChunk("iCCP")), kOk, kOk});
  set.push_back(
      {"skipped_chunk_before_ihdr", Insert(good, 8, SkippedChunk("zTXt")), kFormat, kMemory});

  set.push_back({"empty_file", {}, kFormat, kMemory});
  set.push_back({"not_png", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, kFormat, kMemory});
  std::vector<uint8_t> bad_header_crc = good;
  // Skips the signature (8), the length and type (8) and the IHDR data (13): byte 29 is the first
  // of the CRC.
  bad_header_crc[8 + 8 + 13] ^= 0x01;
  set.push_back({"bad_ihdr_crc", bad_header_crc, kFormat, kMemory});
  std::vector<uint8_t> zero_width = PngSignature();
  const std::vector<uint8_t> zero_ihdr = Chunk("IHDR", IhdrData(0, 3, 8, kRgb, 0));
  zero_width.insert(zero_width.end(), zero_ihdr.begin(), zero_ihdr.end());
  // Byte 33 is where IHDR ends, so the rest of the good file follows the replaced header.
  zero_width.insert(zero_width.end(), good.begin() + 33, good.end());
  set.push_back({"zero_width", zero_width, kFormat, kMemory});
  set.push_back({"unknown_critical_before_idat", Insert(good, idat, Chunk("ABCD", {1, 2, 3})),
                 kFormat, kMemory});
  set.push_back(
      {"unknown_critical_after_idat", Insert(good, iend, Chunk("ABCD", {1, 2, 3})), kFormat, kOk});
  std::vector<uint8_t> bad_idat_crc = good;
  // The byte just ahead of IEND is the last CRC byte of the chunk before it.
  bad_idat_crc[iend - 1] ^= 0x80;
  set.push_back({"bad_idat_crc", bad_idat_crc, kFormat, kOk});
  set.push_back(
      {"cut_inside_idat",
       std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(idat + 12)),
       kFormat, kOk});
  set.push_back(
      {"missing_iend",
       std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(iend)),
       kFormat, kOk});
  PngImage indexed = MakeImage({kPalette, 8}, false, false, 5);
  std::vector<uint8_t> no_plte = EncodePng(indexed);
  const size_t plte = FindChunk(no_plte, "PLTE");
  // Removes the whole PLTE chunk: 12 bytes of framing and 6 entries of 3 bytes, 30 in all.
  no_plte.erase(no_plte.begin() + static_cast<std::ptrdiff_t>(plte),
                no_plte.begin() + static_cast<std::ptrdiff_t>(plte + 12 + 3 * 6));
  set.push_back({"indexed_without_plte", no_plte, kFormat, kMemory});

  // Sizes the block cannot take: refused before any block or row buffer is made.
  std::vector<uint8_t> too_wide = PngSignature();
  const std::vector<uint8_t> wide_ihdr = Chunk("IHDR", IhdrData(65536, 1, 8, kGray, 0));
  too_wide.insert(too_wide.end(), wide_ihdr.begin(), wide_ihdr.end());
  too_wide.insert(too_wide.end(), good.begin() + static_cast<std::ptrdiff_t>(idat), good.end());
  set.push_back({"wider_than_65535", too_wide, kMemory, kMemory});
  return set;
}

std::vector<uint8_t> BlockBytes(unsigned bit_count, int32_t width, int32_t height, uint32_t seed,
                                uint32_t clr_used_override) {
  const uint32_t colors = bit_count <= 8 ? 1u << bit_count : 0;
  const uint32_t clr_used = clr_used_override == UINT32_MAX ? colors : clr_used_override;
  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4 words, so 16
  // bytes. Width and height must not be negative, as both are converted to unsigned.
  const uint64_t stride = (uint64_t{bit_count} * static_cast<uint64_t>(width) + 31) / 32 * 4;
  BITMAPINFOHEADER header{};
  header.biSize = 40;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = static_cast<WORD>(bit_count);
  header.biCompression = BI_RGB;
  header.biSizeImage = static_cast<DWORD>(stride * static_cast<uint64_t>(height));
  header.biClrUsed = clr_used;
  header.biClrImportant = clr_used;
  std::vector<uint8_t> bytes(40 + 4ull * clr_used + stride * static_cast<uint64_t>(height));
  std::memcpy(bytes.data(), &header, sizeof header);
  // Fills the colour table and the pixels, row padding included, so the padding is not zero.
  for (size_t i = 40; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(NextRandom(seed));
  // The fourth byte of an RGBQUAD is reserved and is set back to zero.
  for (uint32_t i = 0; i < clr_used; ++i) bytes[40 + 4 * i + 3] = 0;
  return bytes;
}

std::vector<SweepBlock> WriteSweepSet() {
  std::vector<SweepBlock> set;
  uint32_t seed = 11;
  for (unsigned bits : {1u, 4u, 8u, 24u}) {
    for (int32_t width : {1, 7, 33}) {
      set.push_back({std::to_string(bits) + "bit_" + std::to_string(width) + "x3",
                     BlockBytes(bits, width, 3, seed++)});
    }
  }
  set.push_back({"24bit_two_rgbquads", BlockBytes(24, 5, 2, seed++, 2)});
  // Noise does not compress: about 27 KB of image data, four IDAT chunks.
  set.push_back({"24bit_noise_96x96", BlockBytes(24, 96, 96, seed++)});
  // 630 KB of image data: three segments, deflated on three threads.
  set.push_back({"24bit_noise_300x700", BlockBytes(24, 300, 700, seed++)});
  return set;
}

// Returns null when the allocation fails; otherwise the block comes back unlocked and is the
// caller's to free.
HGLOBAL BlockFrom(const std::vector<uint8_t>& bytes) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  if (block && !bytes.empty()) {
    std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
    GlobalUnlock(block);
  }
  return block;
}

std::vector<uint8_t> BlockContents(HGLOBAL block) {
  const auto* bytes = static_cast<const uint8_t*>(GlobalLock(block));
  std::vector<uint8_t> copy(bytes, bytes + GlobalSize(block));
  GlobalUnlock(block);
  return copy;
}

unsigned LockCount(HGLOBAL block) {
  return GlobalFlags(block) & GMEM_LOCKCOUNT;
}

Holdings Now() {
  // The values are matched by position and must keep the order of the fields in Holdings.
  return Holdings{LiveHeapBlocks(), LiveGlobalBlocks(), OpenDescriptorCount()};
}

uint64_t HeapBytesInUse() {
#ifdef KVTPNG32_HAVE_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  // glibc counts blocks it maps directly apart from those in its arenas, so large buffers show up
  // only in the second term.
  return info.uordblks + info.hblkhd;
#endif
}

namespace {

// The field name includes its colon. The kernel gives kB, so "VmRSS: 5120 kB" becomes 5242880
// bytes; a field that is not found gives 0.
uint64_t StatusField(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0)
      return std::strtoull(line.c_str() + length, nullptr, 10) * 1024;
  }
  return 0;
}

std::atomic<bool> measuring{false};
std::atomic<uint64_t> largest{0};
// Signed, because blocks made before the start may be freed during the measurement: freeing 100
// old bytes and then allocating 60 leaves -40, and the peak stays 0.
std::atomic<int64_t> heap_now{0};
std::atomic<int64_t> heap_peak{0};
uint64_t resident_at_start = 0;

#ifdef KVTPNG32_HAVE_ASAN
// Runs inside the allocator on whichever thread allocates, so it touches only atomics and must not
// allocate itself.
void OnMalloc(const volatile void* memory, size_t size) {
  (void)memory;
  if (!measuring.load(std::memory_order_relaxed)) return;
  if (size > largest.load()) largest.store(size);
  const int64_t now = heap_now.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  if (now > heap_peak.load()) heap_peak.store(now);
}

void OnFree(const volatile void* memory) {
  if (!measuring.load(std::memory_order_relaxed) || !memory) return;
  heap_now.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(memory)));
}

bool InstallHooks() {
  return __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
}
#endif

}  // namespace

bool UnderSanitizerAllocator() {
#ifdef KVTPNG32_HAVE_ASAN
  return true;
#else
  return false;
#endif
}

bool UnderValgrind() {
#ifdef KVTPNG32_HAVE_VALGRIND_H
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

uint64_t ResidentBytes() {
  return StatusField("VmRSS:");
}

void StartMeasuringMemory() {
#ifdef KVTPNG32_HAVE_ASAN
  // Static, so the hooks go in once per process; a second pair would count an allocation twice.
  static const bool installed = InstallHooks();
  (void)installed;
#endif
  // Writing 5 resets the high-water mark to the present resident set (Linux 4.0 on).
  if (FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", clear);
    std::fclose(clear);
  }
  // The baseline is the high-water mark itself, read after the reset, so if the reset did not
  // work, only growth beyond the older peak is counted.
  resident_at_start = StatusField("VmHWM:");
  largest = 0;
  heap_now = 0;
  heap_peak = 0;
  // Set last, so that the counters start from zero and the file reads above are not counted.
  measuring = true;
}

MemoryUse StopMeasuringMemory() {
  // Cleared first, so that the stream and string used to read the status file do not count.
  measuring = false;
  MemoryUse use;
#ifdef KVTPNG32_HAVE_ASAN
  use.measured = true;
#endif
  use.largest_allocation = largest;
  use.peak_heap_growth = static_cast<uint64_t>(std::max<int64_t>(0, heap_peak));
  const uint64_t resident_peak = StatusField("VmHWM:");
  use.peak_resident_growth =
      resident_peak > resident_at_start ? resident_peak - resident_at_start : 0;
  return use;
}

int RunInChild(int (*child)(void*), void* argument) {
  // Output still buffered at the fork would be copied into the child and written twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int status = child(argument);
    std::fflush(nullptr);
    // Leaves without exit handlers or static destructors, which belong to the parent; hence the
    // flush by hand. Only the low 8 bits of the status reach the parent, so 256 would read as 0.
    _exit(status);
  }
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by signal 11 gives 139. A failed fork or wait gives -1.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

int LeaksFound() {
#ifdef KVTPNG32_HAVE_ASAN
  // The recoverable check reports and returns instead of ending the process, so the test can fail
  // in its own words.
  return __lsan_do_recoverable_leak_check();
#else
  return 0;
#endif
}

}  // namespace kvt::test
