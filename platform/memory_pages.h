// memory_pages.h: asking the system for the memory of pages about to be written.
//
// A new large block's pages get their memory at their first write, one fault a page.  A
// read that is about to store a batch of rows asks for the pages of those rows in one
// call instead, which costs less than their faults one by one (docs/performance.md, "The
// block's first touch").  Only the pages the caller is about to write are asked for, so
// that a file that claims a huge image but holds little data still costs only the pages
// its rows reach.
#ifndef KVTPNG32_PLATFORM_MEMORY_PAGES_H
#define KVTPNG32_PLATFORM_MEMORY_PAGES_H

#include <cstddef>

namespace kvt {

// Gives the pages that [begin, begin + bytes) touches their memory now, as writing them
// would, without changing a byte.  A hint: where the system cannot (Linux before 5.14,
// Windows), nothing happens, and the first writes fault as before.
void PreparePagesForWriting(void* begin, size_t bytes);

}  // namespace kvt

#endif
