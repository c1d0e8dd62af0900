/*
 * Calls an export and turns its handle into a `Returned`, freeing the block on the way.
 */
#include "block_bytes.h"

#include <cstring>

namespace kvt::test {
namespace {

Returned Take(HGLOBAL block) {
  Returned returned;
  // Read first, so that no later call comes between the export and its outcome.
  returned.outcome = PNGGetLastError();
  if (!block) return returned;
  returned.present = true;
  // Checked before GlobalLock below, which would add a lock of its own.
  returned.unlocked = (GlobalFlags(block) & GMEM_LOCKCOUNT) == 0;
  const SIZE_T size = GlobalSize(block);
  const void* bytes = GlobalLock(block);
  if (bytes) {
    returned.bytes.resize(size);
    std::memcpy(returned.bytes.data(), bytes, size);
    GlobalUnlock(block);
  }
  GlobalFree(block);
  return returned;
}

}  // namespace

Returned ReadBlock(const std::string& path) {
  return Take(PNGReadGraphicFile(path.c_str()));
}

Returned QueryBlock(const std::string& path) {
  return Take(PNGGetFileInformation(path.c_str()));
}

}  // namespace kvt::test
