// cases.h: the tables of PNG files that the read and the query are tried on, each with
// what both must make of it: the outcome tests, the allocation sweeps and the soak take
// their files from here.
#ifndef KVTPNG32_TESTS_SUPPORT_CASES_H
#define KVTPNG32_TESTS_SUPPORT_CASES_H

#include <cstdint>
#include <string>
#include <vector>

#include "kvtpng32.h"

namespace kvt::test {

struct FileCase {
  std::string name;
  std::vector<uint8_t> bytes;
  WORD read_outcome;
  WORD query_outcome;
  std::vector<uint8_t> block;         // the read's block when it succeeds, by the model
  std::vector<uint8_t> header_block;  // the query's block when it succeeds, by the model
};

// Valid files: every colour type and bit depth, plain and interlaced, with and without
// tRNS, bKGD and gAMA; larger images of six kinds; and text chunks that are skipped.
std::vector<FileCase> ImageCases();

// Files that fail: damaged, truncated and malformed in each region, unknown critical
// chunks on both sides of the image data, an indexed image without PLTE, a width beyond
// 65,535.  The query stops at the start of the image data: it refuses, as a memory error,
// what is damaged ahead of that and describes the file when the damage lies after.
std::vector<FileCase> DamagedFileCases();

}  // namespace kvt::test

#endif
