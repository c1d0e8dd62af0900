// PNGReadGraphicFile: not yet built; the export exists with its final signature.
#include "kvtpng32.h"
#include "module.h"

extern "C" HGLOBAL WINAPI PNGReadGraphicFile(const char* file_name) {
  (void)file_name;
  kvt::PngOperation operation{};
  operation.prepare = [](void*) { return kvt::UnsupportedFunction; };
  kvt::RunPngOperation(operation, nullptr);
  return nullptr;
}
