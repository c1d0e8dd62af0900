/*
 * Counts what the process holds at one moment, so that a test can call Now before and after an
 * operation and have HoldingsDifference name the counts that moved.
 */
#include "holdings.h"

#include "seams.h"
#include "test_files.h"

namespace kvt::test {

Holdings Now() {
  return Holdings{LiveHeapBlocks(), LiveGlobalBlocks(), OpenDescriptorCount()};
}

std::string HoldingsDifference(const Holdings& before, const Holdings& after) {
  std::string difference;
  // Falls are noted as well as rises; a descriptor count going from 5 to 4 reads "descriptors 5 ->
  // 4".
  auto note = [&difference](const char* what, int64_t from, int64_t to) {
    if (from == to) return;
    if (!difference.empty()) difference += ", ";
    difference += std::string(what) + " " + std::to_string(from) + " -> " + std::to_string(to);
  };
  note("libpng heap blocks", before.libpng_heap_blocks, after.libpng_heap_blocks);
  note("global blocks", static_cast<int64_t>(before.global_blocks),
       static_cast<int64_t>(after.global_blocks));
  note("descriptors", before.descriptors, after.descriptors);
  return difference;
}

std::ostream& operator<<(std::ostream& out, const Holdings& holdings) {
  return out << "{libpng heap blocks " << holdings.libpng_heap_blocks << ", global blocks "
             << holdings.global_blocks << ", descriptors " << holdings.descriptors << "}";
}

}  // namespace kvt::test
