// kvtpng32_host: a host program that drives the module the way an imaging application
// does: it loads the library at run time (LoadLibrary on Windows, dlopen elsewhere),
// finds the exports by name and exchanges global memory blocks with them.
//
//   kvtpng32_host MODULE WORK_FOLDER [PNG_FOLDER]
//
// It writes a set of generated PNG files into WORK_FOLDER/gen, then takes every *.png
// of PNG_FOLDER (when given; else of the folder KVTPNG32_PNGSUITE names; else, in the
// Linux build, of tests/data/pngsuite) and of WORK_FOLDER/gen in name order: it queries
// each file, reads it, writes the block back into WORK_FOLDER/out and reads the written
// file again.  It writes one large block again on 1, 3 and 7 threads (KVTPNG32_THREADS; 3
// once more spelt in 100 characters), writes two larger ones, in independent parts, and
// reads them back on 1, 3 and 7 threads and on all, whole and with a byte changed after a
// part's end, then runs the failure cases of the write, among
// them a save over a file with a second name and, on the file system that
// KVTPNG32_HOST_SMALL_FOLDER names (one too small for the large image), its failure, and
// saves into the append-only folder that KVTPNG32_HOST_APPEND_ONLY_FOLDER names.  Each
// step prints one line with the outcome code and a digest of the block or the file, named
// by file name only, so that two builds of the module can be compared line for line.
// Exits 0 when every step ran (whatever the outcomes), 1 when the host itself could not
// run.
//
//   kvtpng32_host MODULE --save-in-place-until-killed FOLDER
//
// writes two images as FOLDER/a.png and FOLDER/b.png, gives FOLDER/target.png (a copy of
// a.png) a second name, and then saves the two in turn over FOLDER/target.png until it is
// killed, for scripts/windows-check to kill at random moments.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "block_builder.h"
#include "dib_layout.h"
#include "kvtpng32.h"
#include "kvtpng32_exports.h"
#include "png_builder.h"
#include "thread_setting.h"

namespace {

using kvt::test::PngImage;
using kvt::test::SetThreads;

// The exports of the list, typed as the public headers declare them, and global memory:
// the system's on Windows, the library's own elsewhere.
struct Module {
#define KVTPNG32_FIELD(name) decltype(&::name) name;
  KVTPNG32_MODULE_EXPORTS(KVTPNG32_FIELD)
  KVTPNG32_MEMORY_EXPORTS(KVTPNG32_FIELD)
#undef KVTPNG32_FIELD
};

// ---- the platform's loader, folders and files ---------------------------------------

#ifdef _WIN32
template <typename F>
bool Find(HMODULE library, const char* name, F* function) {
  *function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library, name)));
  if (!*function) std::fprintf(stderr, "kvtpng32_host: no export %s\n", name);
  return *function != nullptr;
}

bool LoadModule(const char* path, Module* module) {
  HMODULE library = LoadLibraryA(path);
  if (!library) {
    std::fprintf(stderr, "kvtpng32_host: LoadLibrary(%s) failed: %lu\n", path,
                 static_cast<unsigned long>(GetLastError()));
    return false;
  }
  bool found = true;
#define KVTPNG32_FIND(name) found = Find(library, #name, &module->name) && found;
#define KVTPNG32_SYSTEM(name) module->name = &::name;
  KVTPNG32_MODULE_EXPORTS(KVTPNG32_FIND)
  KVTPNG32_MEMORY_EXPORTS(KVTPNG32_SYSTEM)
#undef KVTPNG32_SYSTEM
#undef KVTPNG32_FIND
  return found;
}

bool MakeFolder(const std::string& path) {
  return CreateDirectoryA(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool MakeHardLink(const std::string& existing, const std::string& name) {
  return CreateHardLinkA(name.c_str(), existing.c_str(), nullptr) != 0;
}

std::vector<std::string> ListPngFiles(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA entry;
  HANDLE search = FindFirstFileA((folder + "/*.png").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    // The pattern also matches by short names and in any case; keep exact ".png" names.
    const std::string name = entry.cFileName;
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && name.size() > 4 &&
        name.compare(name.size() - 4, 4, ".png") == 0) {
      names.push_back(name);
    }
  } while (FindNextFileA(search, &entry));
  FindClose(search);
  return names;
}
#else
template <typename F>
bool Find(void* library, const char* name, F* function) {
  *function = reinterpret_cast<F>(dlsym(library, name));
  if (!*function) std::fprintf(stderr, "kvtpng32_host: no export %s\n", name);
  return *function != nullptr;
}

bool LoadModule(const char* path, Module* module) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "kvtpng32_host: dlopen(%s) failed: %s\n", path, dlerror());
    return false;
  }
  bool found = true;
#define KVTPNG32_FIND(name) found = Find(library, #name, &module->name) && found;
  KVTPNG32_MODULE_EXPORTS(KVTPNG32_FIND)
  KVTPNG32_MEMORY_EXPORTS(KVTPNG32_FIND)
#undef KVTPNG32_FIND
  return found;
}

bool MakeFolder(const std::string& path) {
  struct stat info;
  return mkdir(path.c_str(), 0755) == 0 ||
         (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
}

bool MakeHardLink(const std::string& existing, const std::string& name) {
  return link(existing.c_str(), name.c_str()) == 0;
}

std::vector<std::string> ListPngFiles(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) names.push_back(name);
  }
  closedir(dir);
  return names;
}
#endif

struct Entry {
  std::string name;
  uint64_t bytes;
};

// The entries of a folder other than "." and "..", whatever their names, with their sizes.
std::vector<Entry> ListEntries(const std::string& folder) {
  std::vector<Entry> entries;
#ifdef _WIN32
  WIN32_FIND_DATAA entry;
  HANDLE search = FindFirstFileA((folder + "/*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return entries;
  do {
    if (std::strcmp(entry.cFileName, ".") != 0 && std::strcmp(entry.cFileName, "..") != 0) {
      entries.push_back(
          {entry.cFileName, uint64_t{entry.nFileSizeHigh} << 32 | entry.nFileSizeLow});
    }
  } while (FindNextFileA(search, &entry));
  FindClose(search);
#else
  DIR* dir = opendir(folder.c_str());
  if (!dir) return entries;
  while (dirent* entry = readdir(dir)) {
    struct stat info {};
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      const bool sized = fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0;
      entries.push_back({entry->d_name, sized ? static_cast<uint64_t>(info.st_size) : 0});
    }
  }
  closedir(dir);
#endif
  return entries;
}

size_t ListAllFiles(const std::string& folder) {
  return ListEntries(folder).size();
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool written =
      bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

// The file's bytes; `exists` false when it cannot be opened.
std::vector<uint8_t> ReadBytes(const std::string& path, bool* exists) {
  std::vector<uint8_t> bytes;
  FILE* file = std::fopen(path.c_str(), "rb");
  *exists = file != nullptr;
  if (!file) return bytes;
  uint8_t buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + got);
  std::fclose(file);
  return bytes;
}

// `text += " " + part` in a form that GCC 12's string warnings do not misread.
void Append(std::string& text, const std::string& part) {
  text += ' ';
  text += part;
}

// ---- digests ---------------------------------------------------------------------------

// 64-bit FNV-1a: enough to tell two byte strings apart in a comparison of builds.
uint64_t Digest(const uint8_t* bytes, uint64_t count) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (uint64_t i = 0; i < count; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3u;
  }
  return hash;
}

std::string Hex(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The block's header fields and the digest of the bytes it declares: header and colour
// table, plus the rows for a full block.  A block smaller than it declares is reported.
std::string DescribeBlock(const Module& module, HGLOBAL block, bool full) {
  const SIZE_T size = module.GlobalSize(block);
  const auto* bytes = static_cast<const uint8_t*>(module.GlobalLock(block));
  if (!bytes) return "unlockable";
  if (size < sizeof(BITMAPINFOHEADER)) {
    module.GlobalUnlock(block);
    return "short-header size=" + std::to_string(size);
  }
  BITMAPINFOHEADER header;
  std::memcpy(&header, bytes, sizeof header);
  const uint64_t declared = kvt::test::DeclaredBlockBytes(header, full);
  char text[160];
  std::snprintf(
      text, sizeof text, "%ldx%ldx%u colors=%lu image=%lu", static_cast<long>(header.biWidth),
      static_cast<long>(header.biHeight), static_cast<unsigned>(header.biBitCount),
      static_cast<unsigned long>(header.biClrUsed), static_cast<unsigned long>(header.biSizeImage));
  std::string description = text;
  if (declared > size) {
    Append(description, "short-block size=" + std::to_string(size));
  } else {
    Append(description, "digest=" + Hex(Digest(bytes, declared)));
  }
  module.GlobalUnlock(block);
  return description;
}

std::string DescribeFile(const std::string& path) {
  bool exists;
  const std::vector<uint8_t> bytes = ReadBytes(path, &exists);
  if (!exists) return "absent";
  return "bytes=" + std::to_string(bytes.size()) +
         " digest=" + Hex(Digest(bytes.data(), bytes.size()));
}

// ---- generated files -----------------------------------------------------------------

PngImage Image(uint32_t width, uint32_t height, uint8_t depth, uint8_t color_type, bool interlaced,
               uint32_t seed) {
  PngImage image;
  image.width = width;
  image.height = height;
  image.bit_depth = depth;
  image.color_type = color_type;
  image.interlaced = interlaced;
  kvt::test::Noise lcg{seed};
  const uint32_t limit = color_type == kvt::test::kPalette ? 0 : 1u << depth;
  const uint64_t count = uint64_t{width} * height * kvt::test::ChannelsOf(color_type);
  if (color_type == kvt::test::kPalette) {
    const unsigned entries = depth == 8 ? 200 : 1u << depth;
    for (unsigned i = 0; i < entries * 3; ++i)
      image.palette.push_back(static_cast<uint8_t>(lcg.Next32()));
    for (uint64_t i = 0; i < count; ++i)
      image.samples.push_back(static_cast<uint16_t>(lcg.Next32() % entries));
  } else {
    for (uint64_t i = 0; i < count; ++i)
      image.samples.push_back(static_cast<uint16_t>(lcg.Next32() % limit));
  }
  return image;
}

struct Generated {
  std::string name;
  std::vector<uint8_t> bytes;
};

std::vector<Generated> GeneratedFiles() {
  using namespace kvt::test;
  std::vector<Generated> files;
  uint32_t seed = 1;
  for (const PngFormat& kind : kPngFormats) {
    for (bool interlaced : {false, true}) {
      files.push_back({"gen-c" + std::to_string(kind.color_type) + "-d" +
                           std::to_string(kind.bit_depth) + (interlaced ? "-i" : "-n") + ".png",
                       EncodePng(Image(13, 7, kind.bit_depth, kind.color_type, interlaced, seed))});
    }
    ++seed;
  }
  PngImage gray_trns = Image(9, 5, 8, kGray, false, 40);
  gray_trns.trns = {0, 17};
  gray_trns.bkgd = {0, 200};
  files.push_back({"gen-gray-trns-bkgd.png", EncodePng(gray_trns)});
  PngImage rgb_trns = Image(9, 5, 8, kRgb, false, 41);
  rgb_trns.trns = {0, 10, 0, 20, 0, 30};
  files.push_back({"gen-rgb-trns.png", EncodePng(rgb_trns)});
  PngImage rgba_bkgd = Image(9, 5, 16, kRgba, false, 42);
  rgba_bkgd.bkgd = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
  files.push_back({"gen-rgba16-bkgd.png", EncodePng(rgba_bkgd)});
  PngImage palette_trns = Image(9, 5, 4, kPalette, false, 43);
  palette_trns.trns = {0, 128, 255};
  files.push_back({"gen-palette-trns.png", EncodePng(palette_trns)});
  files.push_back({"gen-wide-rgb.png", EncodePng(Image(1031, 2, 8, kRgb, false, 44))});
  files.push_back({"gen-tall-gray1.png", EncodePng(Image(1, 600, 1, kGray, true, 45))});
  // Image data of several segments, written on several threads.
  files.push_back({"gen-large-rgb.png", EncodePng(Image(900, 640, 8, kRgb, false, 46))});
  files.push_back({"gen-large-palette.png", EncodePng(Image(1500, 600, 8, kPalette, false, 47))});
  // Composited over bKGD across many batches of the read's own path.
  PngImage large_rgba = Image(1024, 700, 16, kRgba, false, 48);
  large_rgba.bkgd = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
  files.push_back({"gen-large-rgba16-bkgd.png", EncodePng(large_rgba)});

  // Colour profiles are never read: whatever the profile holds, each file reads to the
  // block of gen-iccp-none.png.
  const std::vector<uint8_t> plain = EncodePng(Image(6, 4, 8, kRgb, false, 46));
  const size_t ihdr_end = 8 + 12 + 13;
  const std::vector<uint8_t> valid_profile = IccpData(IccProfile("RGB ", 4096));
  std::vector<uint8_t> damaged_profile = valid_profile;
  for (size_t i = 12; i < 20; ++i) damaged_profile[i] ^= 0x5A;
  files.push_back({"gen-iccp-none.png", plain});
  files.push_back(
      {"gen-iccp-valid.png", InsertBytes(plain, ihdr_end, Chunk("iCCP", valid_profile))});
  files.push_back(
      {"gen-iccp-oversized.png",
       InsertBytes(plain, ihdr_end, Chunk("iCCP", IccpData(IccProfile("RGB ", 2 << 20))))});
  files.push_back(
      {"gen-iccp-broken.png", InsertBytes(plain, ihdr_end, Chunk("iCCP", damaged_profile))});
  // The other chunks that are skipped unread: fine after IHDR, refused ahead of it.
  const char* const skipped[] = {"tEXt", "zTXt", "iTXt", "sPLT", "pCAL", "sCAL", "eXIf", "iCCP"};
  std::vector<uint8_t> all_skipped = plain;
  for (const char* type : skipped) {
    all_skipped = InsertBytes(all_skipped, ihdr_end, SkippedChunk(type));
    files.push_back({std::string("gen-bad-") + type + "-before-ihdr.png",
                     InsertBytes(plain, 8, SkippedChunk(type))});
  }
  files.push_back({"gen-skipped-chunks.png", all_skipped});

  // Damaged files.
  const std::vector<uint8_t> good = EncodePng(Image(16, 16, 8, kRgb, false, 50));
  files.push_back({"gen-bad-empty.png", {}});
  files.push_back({"gen-bad-not-png.png", {'n', 'o', 't', ' ', 'a', ' ', 'P', 'N', 'G', '\n'}});
  files.push_back(
      {"gen-bad-truncated.png",
       std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2))});
  std::vector<uint8_t> bad_crc = good;
  bad_crc[good.size() - 20] ^= 0x40;  // inside the IDAT data
  files.push_back({"gen-bad-crc.png", bad_crc});
  files.push_back({"gen-bad-no-iend.png", std::vector<uint8_t>(good.begin(), good.end() - 12)});
  std::vector<uint8_t> too_wide = PngSignature();
  const std::vector<uint8_t> wide_header = Chunk("IHDR", IhdrData(70000, 1, 8, kGray, 0));
  too_wide.insert(too_wide.end(), wide_header.begin(), wide_header.end());
  const std::vector<uint8_t> wide_data = Chunk("IDAT", Deflate(std::vector<uint8_t>(70001, 0)));
  too_wide.insert(too_wide.end(), wide_data.begin(), wide_data.end());
  const std::vector<uint8_t> end = Chunk("IEND", {});
  too_wide.insert(too_wide.end(), end.begin(), end.end());
  files.push_back({"gen-bad-too-wide.png", too_wide});
  return files;
}

// ---- the runs ----------------------------------------------------------------------------

void Line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
}

std::string Code(const Module& module) {
  return "code=" + std::to_string(module.PNGGetLastError());
}

// Query, read, write back, read the written file.  Returns the number of blocks seen.
int RunFile(const Module& module, const std::string& folder, const std::string& name,
            const std::string& out_folder) {
  const std::string path = folder + "/" + name;
  int blocks = 0;
  HGLOBAL info = module.PNGGetFileInformation(path.c_str());
  std::string line = "info " + name + " " + Code(module);
  if (info) {
    Append(line, DescribeBlock(module, info, false));
    module.GlobalFree(info);
    ++blocks;
  }
  Line(line);

  HGLOBAL block = module.PNGReadGraphicFile(path.c_str());
  line = "read " + name + " " + Code(module);
  std::string read_description;
  if (block) {
    read_description = DescribeBlock(module, block, true);
    Append(line, read_description);
    ++blocks;
  }
  Line(line);
  if (!block) return blocks;

  const std::string written = out_folder + "/" + name;
  const WORD result = module.PNGWriteGraphicFile(written.c_str(), block);
  Line("write " + name + " result=" + std::to_string(result) + " " + Code(module) + " " +
       DescribeFile(written));
  module.GlobalFree(block);
  if (!result) return blocks;

  HGLOBAL again = module.PNGReadGraphicFile(written.c_str());
  line = "reread " + name + " " + Code(module);
  if (again) {
    const std::string description = DescribeBlock(module, again, true);
    Append(line, description == read_description ? "same" : "differs " + description);
    module.GlobalFree(again);
    ++blocks;
  }
  Line(line);
  return blocks;
}

// One large block written on 1, 3 and 7 threads: the same file every time.
void RunThreadCounts(const Module& module, const std::string& gen, const std::string& out) {
  const std::string name = "gen-large-rgb.png";
  HGLOBAL block = module.PNGReadGraphicFile((gen + "/" + name).c_str());
  if (!block) {
    Line("threads " + name + " unreadable " + Code(module));
    return;
  }
  // 3 in 100 characters: longer than any fixed buffer the variable might be read into.
  const std::string long_three = std::string(99, '0') + "3";
  const struct {
    const char* label;
    const char* value;
  } counts[] = {{"1", "1"}, {"3", "3"}, {"7", "7"}, {"0...03", long_three.c_str()}};
  for (const auto& count : counts) {
    SetThreads(count.value);
    const std::string written = out + "/threads-" + count.label + ".png";
    const WORD result = module.PNGWriteGraphicFile(written.c_str(), block);
    Line("threads=" + std::string(count.label) + " write " + name +
         " result=" + std::to_string(result) + " " + Code(module) + " " + DescribeFile(written));
  }
  SetThreads(nullptr);
  module.GlobalFree(block);
}

// Large blocks written by the module, in independent parts, and read back on 1, 3 and 7
// threads and on a thread a core: the block written every time; then the file with the
// first byte after a part's end changed: the same failure every time.
void RunParts(const Module& module, const std::string& work) {
  using kvt::test::kPalette;
  using kvt::test::kRgb;
  const std::string folder = work + "/parts";
  if (!MakeFolder(folder)) {
    Line("parts no-folder");
    return;
  }
  // 2.25 MB of filtered indexed data and 8.7 MB of truecolour data: two parts each.
  const struct {
    const char* name;
    PngImage image;
  } images[] = {{"parts-palette", Image(1500, 1500, 8, kPalette, false, 50)},
                {"parts-rgb", Image(1700, 1700, 8, kRgb, false, 51)}};
  static const uint8_t kPartEnd[] = {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF};
  for (const auto& large : images) {
    const std::string source = folder + "/" + large.name + "-source.png";
    const std::string written = folder + "/" + large.name + ".png";
    HGLOBAL block = nullptr;
    if (WriteBytes(source, kvt::test::EncodePng(large.image))) {
      block = module.PNGReadGraphicFile(source.c_str());
    }
    if (!block) {
      Line(std::string("parts ") + large.name + " unreadable " + Code(module));
      continue;
    }
    const std::string expected = DescribeBlock(module, block, true);
    const WORD saved = module.PNGWriteGraphicFile(written.c_str(), block);
    module.GlobalFree(block);
    Line(std::string("parts write ") + large.name + " result=" + std::to_string(saved) + " " +
         Code(module) + " " + DescribeFile(written));
    bool exists = false;
    std::vector<uint8_t> damaged = ReadBytes(written, &exists);
    const auto end =
        std::search(damaged.begin(), damaged.end(), std::begin(kPartEnd), std::end(kPartEnd));
    if (end + sizeof kPartEnd < damaged.end()) end[sizeof kPartEnd] ^= 0x40;
    const std::string broken = folder + "/" + large.name + "-damaged.png";
    WriteBytes(broken, damaged);
    for (const char* threads : {"1", "3", "7", static_cast<const char*>(nullptr)}) {
      SetThreads(threads);
      const std::string label = threads ? threads : "all";
      for (const std::string& path : {written, broken}) {
        HGLOBAL read = module.PNGReadGraphicFile(path.c_str());
        const std::string code = Code(module);
        std::string line =
            "parts threads=" + label + " read " + path.substr(folder.size() + 1) + " " + code;
        if (read) {
          const std::string description = DescribeBlock(module, read, true);
          Append(line, description);
          Append(line, description == expected ? "as-written" : "NOT-AS-WRITTEN");
          module.GlobalFree(read);
        }
        Line(line);
      }
    }
    SetThreads(nullptr);
  }
}

// A 2x2 block with the given header fields, `bytes` long (0: the size it declares).
HGLOBAL MakeBlock(const Module& module, WORD bits, DWORD clr_used, DWORD compression,
                  SIZE_T bytes) {
  const SIZE_T declared = static_cast<SIZE_T>(kvt::test::kInfoHeaderBytes + 4ull * clr_used +
                                              2 * kvt::test::StrideOf(bits, 2));
  HGLOBAL block = module.GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes ? bytes : declared);
  auto* memory = static_cast<uint8_t*>(module.GlobalLock(block));
  if (!memory) return block;
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = 2;
  header.biHeight = 2;
  header.biPlanes = 1;
  header.biBitCount = bits;
  header.biCompression = compression;
  header.biClrUsed = clr_used;
  std::memcpy(memory, &header, sizeof header);
  for (DWORD i = 0; i < clr_used; ++i) memory[sizeof header + 4 * i] = static_cast<uint8_t>(i);
  module.GlobalUnlock(block);
  return block;
}

// A save over a file that has a second name, in `folder`: written in place, so that both
// names show the new contents, or, where the write fails (a file system too small for
// them), the old ones.  The files are removed afterwards.
void RunHardLinked(const Module& module, const std::string& label, const std::string& folder,
                   HGLOBAL block, const std::vector<uint8_t>& old_bytes) {
  const std::string name = folder + "/linked.png";
  const std::string other = folder + "/linked-other.png";
  std::remove(name.c_str());
  std::remove(other.c_str());
  if (!WriteBytes(name, old_bytes) || !MakeHardLink(name, other)) {
    Line("write " + label + " no-hard-link");
  } else {
    const WORD result = module.PNGWriteGraphicFile(name.c_str(), block);
    Line("write " + label + " result=" + std::to_string(result) + " " + Code(module) + " name " +
         DescribeFile(name) + " other-name " + DescribeFile(other) +
         " folder-files=" + std::to_string(ListAllFiles(folder)));
  }
  std::remove(name.c_str());
  std::remove(other.c_str());
}

// How many files other than `known` the folder holds: those with bytes, and whether at
// most one is empty.
std::string OtherFiles(const std::string& folder, const std::vector<std::string>& known) {
  size_t with_bytes = 0;
  size_t empty = 0;
  for (const Entry& entry : ListEntries(folder)) {
    if (std::find(known.begin(), known.end(), entry.name) != known.end()) continue;
    ++(entry.bytes ? with_bytes : empty);
  }
  return " others-with-bytes=" + std::to_string(with_bytes) +
         " empty-others=" + (empty <= 1 ? std::string("at-most-1") : std::to_string(empty));
}

// Saves into `folder`, one that takes new files but lets none be renamed or removed (an
// append-only folder): a file there is refused, twice, and keeps its bytes, and so is one
// with a second name, which would be written in place; a new file is saved, and refused
// the next time like any file there.  The folder may keep no other file with bytes in it,
// and at most one empty file, whatever the number of tries.
void RunAppendOnly(const Module& module, const std::string& folder, HGLOBAL block,
                   const std::vector<uint8_t>& old_bytes) {
  const std::string existing = folder + "/existing.png";
  const std::string linked = folder + "/linked.png";
  const std::string other_name = folder + "/linked-other.png";
  const std::string fresh = folder + "/new.png";
  if (!WriteBytes(existing, old_bytes) || !WriteBytes(linked, old_bytes) ||
      !MakeHardLink(linked, other_name)) {
    Line("write append-only-folder cannot-make-its-files");
    return;
  }
  const auto save = [&](const std::string& name, int attempts, std::string& line) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
      const WORD result = module.PNGWriteGraphicFile(name.c_str(), block);
      Append(line, "result=" + std::to_string(result) + " " + Code(module));
    }
    Append(line, DescribeFile(name));
  };
  std::string line = "write append-only-folder existing";
  save(existing, 2, line);
  Append(line, "linked");
  save(linked, 1, line);
  Append(line, "new");
  save(fresh, 2, line);
  Line(line + OtherFiles(folder, {"existing.png", "linked.png", "linked-other.png", "new.png"}));
}

// A new file in an append-only folder on a file system too small for it: the save fails,
// and the name holds none of the image (Linux: no file; Windows, where the file had to be
// made under its name: an empty one), nor does any other file.
void RunAppendOnlyDiskFull(const Module& module, const std::string& folder, HGLOBAL block) {
  const std::string name = folder + "/large.png";
  const WORD result = module.PNGWriteGraphicFile(name.c_str(), block);
  bool exists = false;
  const bool holds_bytes = !ReadBytes(name, &exists).empty();
  Line("write append-only-folder-disk-full new result=" + std::to_string(result) + " " +
       Code(module) + (holds_bytes ? " " + DescribeFile(name) : std::string(" no-bytes")) +
       OtherFiles(folder, {"large.png"}));
}

// The write's failure cases; each also shows that an existing file survives it.
void RunWriteFailures(const Module& module, const std::string& work) {
  const std::string existing = work + "/out/existing.png";
  const std::vector<uint8_t> old_bytes =
      kvt::test::EncodePng(Image(3, 3, 8, kvt::test::kRgb, false, 60));
  struct Case {
    const char* name;
    WORD bits;
    DWORD clr_used;
    DWORD compression;
    SIZE_T bytes;
  };
  const Case cases[] = {
      {"bits-32", 32, 0, BI_RGB, 0},          {"bits-16", 16, 0, BI_RGB, 0},
      {"compressed-rle8", 8, 256, 1, 0},      {"colors-wrong", 8, 100, BI_RGB, 0},
      {"block-too-small", 24, 0, BI_RGB, 48},
  };
  for (const Case& c : cases) {
    WriteBytes(existing, old_bytes);
    HGLOBAL block = MakeBlock(module, c.bits, c.clr_used, c.compression, c.bytes);
    const WORD result = module.PNGWriteGraphicFile(existing.c_str(), block);
    Line(std::string("fail write ") + c.name + " result=" + std::to_string(result) + " " +
         Code(module) + " existing " + DescribeFile(existing));
    module.GlobalFree(block);
  }
  WriteBytes(existing, old_bytes);
  const WORD null_result = module.PNGWriteGraphicFile(existing.c_str(), nullptr);
  Line("fail write null-handle result=" + std::to_string(null_result) + " " + Code(module) +
       " existing " + DescribeFile(existing));

  HGLOBAL good = MakeBlock(module, 24, 0, BI_RGB, 0);
  // A block at the lock count's limit: refused before it is locked, so that it keeps its
  // 255 locks.
  WriteBytes(existing, old_bytes);
  int locks = 0;
  while (locks < 255 && module.GlobalLock(good)) ++locks;
  WORD result = module.PNGWriteGraphicFile(existing.c_str(), good);
  Line("fail write locked-255 locks=" + std::to_string(locks) +
       " result=" + std::to_string(result) + " " + Code(module) +
       " lock-count-after=" + std::to_string(module.GlobalFlags(good) & GMEM_LOCKCOUNT) +
       " existing " + DescribeFile(existing));
  while (locks-- > 0) module.GlobalUnlock(good);
  const std::string missing_folder = work + "/no-such-folder/x.png";
  result = module.PNGWriteGraphicFile(missing_folder.c_str(), good);
  Line("fail write missing-folder result=" + std::to_string(result) + " " + Code(module) + " " +
       DescribeFile(missing_folder));
  result = module.PNGWriteGraphicFile((work + "/out").c_str(), good);
  Line("fail write onto-folder result=" + std::to_string(result) + " " + Code(module));
  result = module.PNGWriteGraphicFile(existing.c_str(), good);
  Line("write replaces-existing result=" + std::to_string(result) + " " + Code(module) + " " +
       DescribeFile(existing));
  const std::string linked_folder = work + "/linked";
  if (MakeFolder(linked_folder))
    RunHardLinked(module, "hard-linked", linked_folder, good, old_bytes);
  // KVTPNG32_HOST_SMALL_FOLDER: a folder on a file system too small for the large image
  // (a 64 KiB tmpfs that scripts/windows-check mounts where it may).
  const char* small = std::getenv("KVTPNG32_HOST_SMALL_FOLDER");
  HGLOBAL large = module.PNGReadGraphicFile((work + "/gen/gen-large-rgb.png").c_str());
  if (!small || !*small) {
    Line("write hard-linked-disk-full skipped: KVTPNG32_HOST_SMALL_FOLDER unset");
  } else if (!large) {
    Line("write hard-linked-disk-full unreadable " + Code(module));
  } else {
    RunHardLinked(module, "hard-linked-disk-full", small, large, old_bytes);
  }
  // KVTPNG32_HOST_APPEND_ONLY_FOLDER: an empty folder that takes new files but lets none be
  // renamed or removed (chattr +a, which scripts/windows-check sets where it may), and
  // KVTPNG32_HOST_FULL_APPEND_ONLY_FOLDER one such on the small file system.
  const char* append_only = std::getenv("KVTPNG32_HOST_APPEND_ONLY_FOLDER");
  const char* full_append_only = std::getenv("KVTPNG32_HOST_FULL_APPEND_ONLY_FOLDER");
  if (!append_only || !*append_only) {
    Line("write append-only-folder skipped: KVTPNG32_HOST_APPEND_ONLY_FOLDER unset");
  } else {
    RunAppendOnly(module, append_only, good, old_bytes);
  }
  if (!full_append_only || !*full_append_only) {
    Line("write append-only-folder-disk-full skipped: KVTPNG32_HOST_FULL_APPEND_ONLY_FOLDER unset");
  } else if (large) {
    RunAppendOnlyDiskFull(module, full_append_only, large);
  }
  if (large) module.GlobalFree(large);
  // A short name in a folder whose path is just within the 260 characters of the classic
  // Windows limit: the target fits, a temporary name beside it does not.  The lengths, not
  // the names, go into the line, since the work folder's path differs between platforms.
  constexpr size_t kDeepFolderLength = 236;
  const std::string out_prefix = work + "/out/";
  if (out_prefix.size() + 8 < kDeepFolderLength) {
    const std::string deep = out_prefix + std::string(kDeepFolderLength - out_prefix.size(), 'd');
    const std::string target = deep + "/x.png";
    if (MakeFolder(deep)) {
      result = module.PNGWriteGraphicFile(target.c_str(), good);
      Line("write deep-folder length=" + std::to_string(target.size()) +
           " result=" + std::to_string(result) + " " + Code(module) + " " + DescribeFile(target) +
           " folder-files=" + std::to_string(ListAllFiles(deep)));
    }
  }
  // An existing file whose full name is longer than 260 characters, in a folder whose own
  // name is not: replaced like any other, also where the system cannot tell an open file's
  // final path at that length.
  constexpr size_t kLongFolderLength = 200;
  constexpr size_t kLongNameLength = 280;
  if (out_prefix.size() + 8 < kLongFolderLength) {
    const std::string folder = out_prefix + std::string(kLongFolderLength - out_prefix.size(), 'e');
    const std::string target =
        folder + "/" + std::string(kLongNameLength - kLongFolderLength - 5, 'f') + ".png";
    if (MakeFolder(folder)) {
      const WORD created = module.PNGWriteGraphicFile(target.c_str(), good);
      const std::string created_code = Code(module);
      result = module.PNGWriteGraphicFile(target.c_str(), good);
      Line("write long-name length=" + std::to_string(target.size()) + " created=" +
           std::to_string(created) + " " + created_code + " replaced=" + std::to_string(result) +
           " " + Code(module) + " folder-files=" + std::to_string(ListAllFiles(folder)));
    }
  }
#ifdef _WIN32
  const char* device = "NUL";
#else
  const char* device = "/dev/null";
#endif
  result = module.PNGWriteGraphicFile(device, good);
  Line("write device result=" + std::to_string(result) + " " + Code(module));
  module.GlobalFree(good);

  const std::string absent = work + "/no-such-file.png";
  HGLOBAL none = module.PNGGetFileInformation(absent.c_str());
  Line("fail info missing-file " + Code(module) + (none ? " block" : " null"));
  if (none) module.GlobalFree(none);
  none = module.PNGReadGraphicFile(absent.c_str());
  Line("fail read missing-file " + Code(module) + (none ? " block" : " null"));
  if (none) module.GlobalFree(none);

  // What the out folder holds now: a failed write leaves nothing behind.
  Line("out-folder entries=" + std::to_string(ListAllFiles(work + "/out")));
}

// Saves two images in turn over a file with a second name, for ever: the kill test.
int SaveInPlaceUntilKilled(const Module& module, const std::string& folder) {
  const std::vector<uint8_t> a =
      kvt::test::EncodePng(Image(500, 400, 8, kvt::test::kRgb, false, 70));
  const std::vector<uint8_t> b =
      kvt::test::EncodePng(Image(700, 500, 8, kvt::test::kRgb, false, 71));
  const std::string target = folder + "/target.png";
  if (!WriteBytes(folder + "/a.in", a) || !WriteBytes(folder + "/b.in", b)) return 1;
  HGLOBAL blocks[2] = {module.PNGReadGraphicFile((folder + "/a.in").c_str()),
                       module.PNGReadGraphicFile((folder + "/b.in").c_str())};
  if (!blocks[0] || !blocks[1]) return 1;
  std::remove((folder + "/a.in").c_str());
  std::remove((folder + "/b.in").c_str());
  if (!module.PNGWriteGraphicFile((folder + "/a.png").c_str(), blocks[0]) ||
      !module.PNGWriteGraphicFile((folder + "/b.png").c_str(), blocks[1]) ||
      !module.PNGWriteGraphicFile(target.c_str(), blocks[0]) ||
      !MakeHardLink(target, folder + "/second.png")) {
    return 1;
  }
  std::fputs("saving\n", stdout);
  std::fflush(stdout);
  for (unsigned i = 1;; ++i) module.PNGWriteGraphicFile(target.c_str(), blocks[i % 2]);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);  // the same line ends as elsewhere
#endif
  if (argc < 3) {
    std::fprintf(stderr, "usage: kvtpng32_host MODULE WORK_FOLDER [PNG_FOLDER]\n");
    return 1;
  }
  Module module{};
  if (!LoadModule(argv[1], &module)) return 1;
  if (argc == 4 && std::strcmp(argv[2], "--save-in-place-until-killed") == 0) {
    return SaveInPlaceUntilKilled(module, argv[3]);
  }
  const std::string work = argv[2];
  const std::string gen = work + "/gen";
  const std::string out = work + "/out";
  if (!MakeFolder(work) || !MakeFolder(gen) || !MakeFolder(out)) {
    std::fprintf(stderr, "kvtpng32_host: cannot make folders under %s\n", work.c_str());
    return 1;
  }

  Line("module extension=" + std::string(module.PNGGetFileExtension()) +
       " version=" + std::to_string(module.PNGGetLibraryVersion()) + " " + Code(module));
  for (const Generated& file : GeneratedFiles()) {
    if (!WriteBytes(gen + "/" + file.name, file.bytes)) {
      std::fprintf(stderr, "kvtpng32_host: cannot write %s/%s\n", gen.c_str(), file.name.c_str());
      return 1;
    }
  }

  int files = 0;
  int blocks = 0;
  std::vector<std::string> folders;
  const char* suite = argc > 3 ? argv[3] : std::getenv("KVTPNG32_PNGSUITE");
#ifdef KVTPNG32_PNGSUITE_DEFAULT
  if (!suite) suite = KVTPNG32_PNGSUITE_DEFAULT;
#endif
  if (suite && *suite) folders.push_back(suite);
  folders.push_back(gen);
  for (const std::string& folder : folders) {
    std::vector<std::string> names = ListPngFiles(folder);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      blocks += RunFile(module, folder, name, out);
      ++files;
    }
  }
  RunThreadCounts(module, gen, out);
  RunParts(module, work);
  RunWriteFailures(module, work);
  Line("done files=" + std::to_string(files) + " blocks=" + std::to_string(blocks));
  return 0;
}
