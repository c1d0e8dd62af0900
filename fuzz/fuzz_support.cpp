#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "seams.h"

#if defined(__SANITIZE_ADDRESS__)
#define KVTPNG32_FUZZ_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVTPNG32_FUZZ_HEAP_HOOKS 1
#endif
#endif
#ifdef KVTPNG32_FUZZ_HEAP_HOOKS
// The sanitizer runtime's interface (declared here: not every compiler ships its headers).
extern "C" {
size_t __sanitizer_get_allocated_size(const volatile void* memory);
int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, size_t),
                                              void (*on_free)(const volatile void*));
}
#endif

namespace kvt::fuzz {

void Fail(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "\n==kvtpng32 fuzz check failed== %s:%d: %s\n", file, line, what.c_str());
  std::fflush(stderr);
  std::abort();
}

namespace {

int OpenInputFile() {
#ifdef MFD_CLOEXEC
  const int memory_file = memfd_create("kvtpng32-fuzz-input", MFD_CLOEXEC);
  if (memory_file >= 0) return memory_file;
#endif
  char pattern[] = "/tmp/kvtpng32-fuzz-input-XXXXXX";
  const int file = mkstemp(pattern);
  FUZZ_CHECK(file >= 0, "cannot create an input file");
  unlink(pattern);  // reached through /proc/self/fd only
  return file;
}

void RemoveScratchFolder();

std::string& ScratchFolderName() {
  static std::string name;
  return name;
}

void RemoveScratchFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(ScratchFolderName(), ignored);
}

}  // namespace

const char* PathHoldingBytes(const uint8_t* data, size_t size) {
  static const int file = OpenInputFile();
  static const std::string path = "/proc/self/fd/" + std::to_string(file);
  FUZZ_CHECK(ftruncate(file, 0) == 0, "cannot empty the input file");
  size_t written = 0;
  while (written < size) {
    const ssize_t n = pwrite(file, data + written, size - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    FUZZ_CHECK(n > 0, "cannot write the input file");
    written += static_cast<size_t>(n);
  }
  return path.c_str();
}

const std::string& ScratchFolder() {
  std::string& name = ScratchFolderName();
  if (name.empty()) {
    std::error_code error;
    std::string base = std::filesystem::is_directory("/dev/shm", error)
                           ? std::string("/dev/shm")
                           : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/kvtpng32-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "cannot create the scratch folder");
    name = pattern;
    std::atexit(RemoveScratchFolder);
  }
  return name;
}

std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  FUZZ_CHECK(dir != nullptr, "cannot list " + folder);
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* file = std::fopen(path.c_str(), "rb");
  FUZZ_CHECK(file != nullptr, "cannot open " + path);
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(file);
  return bytes;
}

void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(file != nullptr, "cannot create " + path);
  FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size(),
             "cannot write " + path);
  FUZZ_CHECK(std::fclose(file) == 0, "cannot close " + path);
}

int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  FUZZ_CHECK(dir != nullptr, "cannot list /proc/self/fd");
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

Holdings CurrentHoldings() {
  return Holdings{LiveHeapBlocks(), LiveGlobalBlocks(), OpenDescriptorCount()};
}

void CheckNothingLeft(const Holdings& before, const char* operation) {
  const Holdings after = CurrentHoldings();
  FUZZ_CHECK(after.libpng_heap_blocks == before.libpng_heap_blocks,
             std::string(operation) + " left libpng heap blocks behind: " +
                 std::to_string(after.libpng_heap_blocks - before.libpng_heap_blocks));
  FUZZ_CHECK(after.global_blocks == before.global_blocks,
             std::string(operation) +
                 " changed the number of global blocks: " + std::to_string(before.global_blocks) +
                 " -> " + std::to_string(after.global_blocks));
  FUZZ_CHECK(after.descriptors == before.descriptors,
             std::string(operation) + " left a descriptor open");
}

BITMAPINFOHEADER CheckReturnedBlock(HGLOBAL block, bool full_block) {
  const UINT flags = GlobalFlags(block);
  FUZZ_CHECK((flags & GMEM_INVALID_HANDLE) == 0, "the returned handle is not a live block");
  FUZZ_CHECK((flags & GMEM_LOCKCOUNT) == 0, "the returned block is locked");
  const uint64_t size = GlobalSize(block);
  FUZZ_CHECK(size >= sizeof(BITMAPINFOHEADER), "the block is smaller than its header");

  const auto* bytes = static_cast<const uint8_t*>(GlobalLock(block));
  FUZZ_CHECK(bytes != nullptr, "the returned block cannot be locked");
  BITMAPINFOHEADER h;
  std::memcpy(&h, bytes, sizeof h);

  FUZZ_CHECK(h.biSize == 40, "biSize is not 40");
  FUZZ_CHECK(h.biWidth >= 1 && h.biWidth <= 65535, "biWidth out of range");
  FUZZ_CHECK(h.biHeight >= 1 && h.biHeight <= 65535, "biHeight out of range");
  FUZZ_CHECK(h.biPlanes == 1, "biPlanes is not 1");
  const unsigned bits = h.biBitCount;
  FUZZ_CHECK(bits == 1 || bits == 4 || bits == 8 || bits == 24, "odd biBitCount");
  FUZZ_CHECK(h.biCompression == BI_RGB, "biCompression is not BI_RGB");
  const uint32_t colors = bits <= 8 ? 1u << bits : 0;
  FUZZ_CHECK(h.biClrUsed == colors, "biClrUsed does not match the bit count");
  FUZZ_CHECK(h.biClrImportant == colors, "biClrImportant does not match the bit count");
  FUZZ_CHECK(h.biXPelsPerMeter == 0 && h.biYPelsPerMeter == 0, "pels per metre are not 0");

  const uint64_t width = static_cast<uint64_t>(h.biWidth);
  const uint64_t height = static_cast<uint64_t>(h.biHeight);
  const uint64_t stride = (bits * width + 31) / 32 * 4;
  const uint64_t table_end = 40 + 4ull * colors;
  const uint64_t pixels = full_block ? stride * height : 0;
  FUZZ_CHECK(size == table_end + pixels, "block size " + std::to_string(size) +
                                             " does not match its header (" +
                                             std::to_string(table_end + pixels) + ")");
  FUZZ_CHECK(h.biSizeImage == pixels, "biSizeImage does not match the pixel area");
  for (uint32_t i = 0; i < colors; ++i) {
    FUZZ_CHECK(bytes[40 + 4 * i + 3] == 0, "a colour-table entry has rgbReserved set");
  }

  if (full_block) {
    const uint64_t used_bits = bits * width;
    const uint64_t used_bytes = (used_bits + 7) / 8;
    const unsigned spare_bits = static_cast<unsigned>(used_bytes * 8 - used_bits);
    const auto spare_mask = static_cast<uint8_t>((1u << spare_bits) - 1);
    for (uint64_t row = 0; row < height; ++row) {
      const uint8_t* r = bytes + table_end + row * stride;
      FUZZ_CHECK((r[used_bytes - 1] & spare_mask) == 0,
                 "stored row " + std::to_string(row) + " has bits set past its last pixel");
      for (uint64_t i = used_bytes; i < stride; ++i) {
        FUZZ_CHECK(r[i] == 0, "stored row " + std::to_string(row) + " has padding that is not 0");
      }
    }
  }
  GlobalUnlock(block);
  FUZZ_CHECK((GlobalFlags(block) & GMEM_LOCKCOUNT) == 0, "checking left the block locked");
  return h;
}

void CheckQueryAgreesWithRead(HGLOBAL query, HGLOBAL read) {
  const auto* q = static_cast<const uint8_t*>(GlobalLock(query));
  const auto* r = static_cast<const uint8_t*>(GlobalLock(read));
  FUZZ_CHECK(q && r, "cannot lock the blocks to compare them");
  BITMAPINFOHEADER qh, rh;
  std::memcpy(&qh, q, sizeof qh);
  std::memcpy(&rh, r, sizeof rh);
  qh.biSizeImage = rh.biSizeImage = 0;
  FUZZ_CHECK(std::memcmp(&qh, &rh, sizeof qh) == 0, "the query and the read give other headers");
  FUZZ_CHECK(std::memcmp(q + 40, r + 40, 4ull * qh.biClrUsed) == 0,
             "the query and the read give other colour tables");
  GlobalUnlock(query);
  GlobalUnlock(read);
}

namespace {

bool watching = false;
uint64_t largest_allocation = 0;
int64_t heap_now = 0;
int64_t heap_peak = 0;

#ifdef KVTPNG32_FUZZ_HEAP_HOOKS
void OnMalloc(const volatile void* memory, size_t size) {
  (void)memory;
  if (!watching) return;
  if (size > largest_allocation) largest_allocation = size;
  heap_now += static_cast<int64_t>(size);
  if (heap_now > heap_peak) heap_peak = heap_now;
}

void OnFree(const volatile void* memory) {
  if (watching && memory) heap_now -= static_cast<int64_t>(__sanitizer_get_allocated_size(memory));
}
#endif

}  // namespace

void StartHeapWatch() {
#ifdef KVTPNG32_FUZZ_HEAP_HOOKS
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
  (void)installed;
#endif
  largest_allocation = 0;
  heap_now = 0;
  heap_peak = 0;
  watching = true;
}

void StopHeapWatch() {
  watching = false;
}

void CheckHeapUse(uint64_t legal_block, const char* operation) {
  const uint64_t largest_allowed = std::max(legal_block, kWorkingSetBytes);
  FUZZ_CHECK(largest_allocation <= largest_allowed,
             std::string(operation) + " allocated " + std::to_string(largest_allocation) +
                 " bytes at once; the file's block needs " + std::to_string(legal_block));
  FUZZ_CHECK(heap_peak <= static_cast<int64_t>(legal_block + kWorkingSetBytes),
             std::string(operation) + " held " + std::to_string(heap_peak) +
                 " bytes; the file's block needs " + std::to_string(legal_block));
}

uint64_t FullBlockBytes(HGLOBAL header_block) {
  BITMAPINFOHEADER h;
  std::memcpy(&h, GlobalLock(header_block), sizeof h);
  GlobalUnlock(header_block);
  const uint64_t stride = (uint64_t{h.biBitCount} * static_cast<uint64_t>(h.biWidth) + 31) / 32 * 4;
  return 40 + 4ull * h.biClrUsed + stride * static_cast<uint64_t>(h.biHeight);
}

void CheckLastError(WORD expected, const char* operation) {
  const WORD code = PNGGetLastError();
  FUZZ_CHECK(code == expected, std::string(operation) + " recorded code " + std::to_string(code) +
                                   ", expected " + std::to_string(expected));
}

}  // namespace kvt::fuzz
