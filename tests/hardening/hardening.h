// hardening.h: the hardening tests' sweep sets.
#ifndef KVTPNG32_TESTS_HARDENING_HARDENING_H
#define KVTPNG32_TESTS_HARDENING_HARDENING_H

#include <cstdint>
#include <string>
#include <vector>

#include "blocks.h"
#include "holdings.h"
#include "kvtpng32.h"
#include "png_builder.h"
#include "png_chunks.h"
#include "process.h"

namespace kvt::test {

// A PNG file to sweep and what a clean call makes of it.
struct SweepFile {
  std::string name;
  std::vector<uint8_t> bytes;
  WORD read_outcome;   // of PNGReadGraphicFile without faults
  WORD query_outcome;  // of PNGGetFileInformation without faults
};

// Every colour type and bit depth, plain and interlaced, with and without tRNS, bKGD and
// gAMA; then one file for each way a file fails (signature, header, CRC, truncation,
// missing IEND, unknown critical chunk, a size beyond the limits) and the chunks that are
// skipped.
std::vector<SweepFile> ReadSweepSet();

// A DIB block to write, as bytes.
struct SweepBlock {
  std::string name;
  std::vector<uint8_t> bytes;
};

// 1, 4, 8 and 24 bits at several widths, a 24-bit block with two RGBQUADs ahead of its
// pixels, and a block whose compressed data fills several IDAT chunks.
std::vector<SweepBlock> WriteSweepSet();

}  // namespace kvt::test

#endif
