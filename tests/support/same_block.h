// same_block.h: the one comparison of DIB blocks in the gtest suites.
//
//   EXPECT_TRUE(SameBlock(read.bytes, ExpectedBlock(image)));
//
// fails with where the blocks first differ (BlockDifference): the header field, the
// colour-table entry, or the image row, column and byte, with both values.
#ifndef KVTPNG32_TESTS_SUPPORT_SAME_BLOCK_H
#define KVTPNG32_TESTS_SUPPORT_SAME_BLOCK_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "blocks.h"

namespace kvt::test {

inline testing::AssertionResult SameBlock(const std::vector<uint8_t>& actual,
                                          const std::vector<uint8_t>& expected) {
  const std::string difference = BlockDifference(actual, expected);
  if (difference.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the block differs at " << difference;
}

}  // namespace kvt::test

#endif
