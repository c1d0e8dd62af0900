// PNGWriteGraphicFile: not yet built; the export exists with its final signature.
#include "kvtpng32.h"
#include "module.h"

extern "C" WORD WINAPI PNGWriteGraphicFile(const char* file_name, HGLOBAL block) {
  (void)file_name;
  (void)block;
  kvt::PngOperation operation{};
  operation.prepare = [](void*) { return kvt::UnsupportedFunction; };
  kvt::RunPngOperation(operation, nullptr);
  return 0;
}
