// same_png.h: the one comparison of written PNG files, and of their inflated image data,
// in the gtest suites.
//
//   EXPECT_TRUE(SamePngFile(ModuleFileOf(block), LibpngFileOf(block), "libpng"));
//
// fails with where the files first differ (PngFileDifference): the chunk, its field and
// both bytes, and for image data the row and both filter types, "row 17: Paeth, libpng Sub".
#ifndef KVTPNG32_TESTS_SUPPORT_SAME_PNG_H
#define KVTPNG32_TESTS_SUPPORT_SAME_PNG_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "png_difference.h"

namespace kvt::test {

inline testing::AssertionResult SamePngFile(const std::vector<uint8_t>& actual,
                                            const std::vector<uint8_t>& expected,
                                            const std::string& name = "expected") {
  const std::string difference = PngFileDifference(actual, expected, name);
  if (difference.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the file differs at " << difference;
}

inline testing::AssertionResult SameImageData(const std::vector<uint8_t>& actual,
                                              const std::vector<uint8_t>& expected,
                                              size_t row_bytes,
                                              const std::string& name = "expected") {
  const std::string difference = ImageDataDifference(actual, expected, row_bytes, name);
  if (difference.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the image data differs at " << difference;
}

}  // namespace kvt::test

#endif
