// memory_pages.h on Windows: nothing.  Windows has no request that gives fresh committed
// pages their memory ahead of their first write, so they fault as they are written.
#include "memory_pages.h"

namespace kvt {

void PreparePagesForWriting(void*, size_t) {}

}  // namespace kvt
