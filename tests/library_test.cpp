// The shared library as a host loads it: by name, with nothing but the exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kvtpng32.h"
#include "kvtpng32_exports.h"

namespace {

// Every export of the list, typed as the public headers declare it.
struct Exports {
#define KVTPNG32_FIELD(name) decltype(&::name) name;
  KVTPNG32_MODULE_EXPORTS(KVTPNG32_FIELD)
  KVTPNG32_MEMORY_EXPORTS(KVTPNG32_FIELD)
#undef KVTPNG32_FIELD
};

struct Library {
  Library() : handle(dlopen(KVTPNG32_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle) dlclose(handle);
  }
  void* Find(const char* name) const { return dlsym(handle, name); }
  // Finds every export of the list by name; names those it does not find.
  testing::AssertionResult FindAll(Exports* exports) const {
    if (!handle) return testing::AssertionFailure() << dlerror();
    std::string missing;
#define KVTPNG32_FIND(name)                                         \
  exports->name = reinterpret_cast<decltype(&::name)>(Find(#name)); \
  if (!exports->name) missing += " " #name;
    KVTPNG32_MODULE_EXPORTS(KVTPNG32_FIND)
    KVTPNG32_MEMORY_EXPORTS(KVTPNG32_FIND)
#undef KVTPNG32_FIND
    if (missing.empty()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "no export" << missing;
  }
  void* handle;
};

TEST(Library, LoadsAndAnswersThroughItsExports) {
  Library library;
  Exports exports{};
  ASSERT_TRUE(library.FindAll(&exports));
  for (DWORD reason :
       {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH}) {
    EXPECT_EQ(exports.DllEntryPoint(nullptr, reason, nullptr), TRUE) << "reason " << reason;
  }
  EXPECT_STREQ(exports.PNGGetFileExtension(), "PNG");
  EXPECT_EQ(exports.PNGGetLibraryVersion(), 0x0100);
  EXPECT_EQ(exports.PNGGetLastError(), KVTPNG32_NO_ERROR);
  EXPECT_EQ(exports.PNGGetFileInformation("/nonexistent/folder/file.png"), nullptr);
  EXPECT_NE(exports.PNGGetLastError(), KVTPNG32_NO_ERROR);
  EXPECT_EQ(exports.GlobalFree(nullptr), nullptr);
}

TEST(Library, HostUsesTheExportedGlobalMemory) {
  Library library;
  Exports exports{};
  ASSERT_TRUE(library.FindAll(&exports));

  HGLOBAL block = exports.GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 64);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(exports.GlobalSize(block), 64u);
  auto* bytes = static_cast<unsigned char*>(exports.GlobalLock(block));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes[63], 0);
  EXPECT_EQ(exports.GlobalFlags(block) & GMEM_LOCKCOUNT, 1u);
  EXPECT_EQ(exports.GlobalUnlock(block), 0);
  EXPECT_EQ(exports.GlobalFree(block), nullptr);
  // The handle is stale now: every call fails without touching the freed block.
  EXPECT_EQ(exports.GlobalLock(block), nullptr);
  EXPECT_EQ(exports.GlobalSize(block), 0u);
  EXPECT_EQ(exports.GlobalFlags(block), GMEM_INVALID_HANDLE);
  EXPECT_EQ(exports.GlobalFree(block), block);
  // Internal routines stay inside the library.
  EXPECT_EQ(library.Find("_ZN3kvt9CreateDibEttPKht"), nullptr);
}

}  // namespace
