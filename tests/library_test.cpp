// The shared library as a host loads it: by name, with nothing but the exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "kvtpng32.h"

namespace {

struct Library {
  Library() : handle(dlopen(KVTPNG32_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle) dlclose(handle);
  }
  template <typename F>
  F Find(const char* name) const {
    return reinterpret_cast<F>(dlsym(handle, name));
  }
  void* handle;
};

TEST(Library, LoadsAndAnswersThroughItsExports) {
  Library library;
  ASSERT_NE(library.handle, nullptr) << dlerror();
  using Entry = BOOL (*)(HINSTANCE, DWORD, LPVOID);
  using Text = const char* (*)();
  using Word = WORD (*)();
  using Read = HGLOBAL (*)(const char*);
  using Free = HGLOBAL (*)(HGLOBAL);
  auto entry = library.Find<Entry>("DllEntryPoint");
  auto extension = library.Find<Text>("PNGGetFileExtension");
  auto version = library.Find<Word>("PNGGetLibraryVersion");
  auto last_error = library.Find<Word>("PNGGetLastError");
  auto info = library.Find<Read>("PNGGetFileInformation");
  auto global_free = library.Find<Free>("GlobalFree");
  ASSERT_TRUE(entry && extension && version && last_error && info && global_free);
  ASSERT_NE(library.Find<void*>("PNGReadGraphicFile"), nullptr);
  ASSERT_NE(library.Find<void*>("PNGWriteGraphicFile"), nullptr);
  for (DWORD reason :
       {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH}) {
    EXPECT_EQ(entry(nullptr, reason, nullptr), TRUE) << "reason " << reason;
  }
  EXPECT_STREQ(extension(), "PNG");
  EXPECT_EQ(version(), 0x0100);
  EXPECT_EQ(last_error(), KVTPNG32_NO_ERROR);
  EXPECT_EQ(info("/nonexistent/folder/file.png"), nullptr);
  EXPECT_NE(last_error(), KVTPNG32_NO_ERROR);
  EXPECT_EQ(global_free(nullptr), nullptr);
}

TEST(Library, HostUsesTheExportedGlobalMemory) {
  Library library;
  ASSERT_NE(library.handle, nullptr) << dlerror();
  auto alloc = library.Find<HGLOBAL (*)(UINT, SIZE_T)>("GlobalAlloc");
  auto lock = library.Find<LPVOID (*)(HGLOBAL)>("GlobalLock");
  auto unlock = library.Find<BOOL (*)(HGLOBAL)>("GlobalUnlock");
  auto global_free = library.Find<HGLOBAL (*)(HGLOBAL)>("GlobalFree");
  auto size = library.Find<SIZE_T (*)(HGLOBAL)>("GlobalSize");
  auto flags = library.Find<UINT (*)(HGLOBAL)>("GlobalFlags");
  ASSERT_TRUE(alloc && lock && unlock && global_free && size && flags);

  HGLOBAL block = alloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 64);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(size(block), 64u);
  auto* bytes = static_cast<unsigned char*>(lock(block));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes[63], 0);
  EXPECT_EQ(flags(block) & GMEM_LOCKCOUNT, 1u);
  EXPECT_EQ(unlock(block), 0);
  EXPECT_EQ(global_free(block), nullptr);
  // The handle is stale now: every call fails without touching the freed block.
  EXPECT_EQ(lock(block), nullptr);
  EXPECT_EQ(size(block), 0u);
  EXPECT_EQ(flags(block), GMEM_INVALID_HANDLE);
  EXPECT_EQ(global_free(block), block);
  // Internal routines stay inside the library.
  EXPECT_EQ(library.Find<void*>("_ZN3kvt9CreateDibEttPKht"), nullptr);
}

}  // namespace
