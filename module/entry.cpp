// The library entry point and the constant queries.
#include "kvtpng32.h"

namespace kvt {
namespace {

// The handle the loader passed in; kept as the module's record of its instance.
HINSTANCE hInst = nullptr;

const char kFileExtension[] = "PNG";
constexpr WORD kLibraryVersion = 0x0100;

}  // namespace
}  // namespace kvt

extern "C" {

BOOL WINAPI DllEntryPoint(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reason;
  (void)reserved;
  kvt::hInst = instance;
  return TRUE;
}

const char* WINAPI PNGGetFileExtension(void) {
  return kvt::kFileExtension;
}

WORD WINAPI PNGGetLibraryVersion(void) {
  return kvt::kLibraryVersion;
}

}  // extern "C"
